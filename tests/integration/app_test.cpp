// App against the in-process stand-in site and the stand-in cores.
#include "app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app_test_env.h"
#include "data_protection.h"
#include "data_protection_linux.h"
#include "devsite.h"
#include "persist.h"
#include "system_proxy.h"

using namespace telmir;

using namespace std::chrono_literals;
using apptest::AppTestEnv;
using apptest::LogCapture;
using SiteEndpoint = devsite::Endpoint;
namespace fs = std::filesystem;

namespace {

std::string demoEmail() {
    return std::string(devsite::Site::kDemoEmail);
}
std::string demoPassword() {
    return std::string(devsite::Site::kDemoPassword);
}

// A connection answer as the site sends it, for the edits a test needs.
Json connectionDoc() {
    Json ep1 = {{"uuid", "u-1"},    {"inbound_id", 1},         {"host", "198.51.100.7"},
                {"port", 443},      {"sni", "example.com"},    {"public_key", "pk"},
                {"short_id", "ab"}, {"fingerprint", "chrome"}, {"flow", "xtls-rprx-vision"},
                {"network", "tcp"}};
    Json ep2 = ep1;
    ep2["inbound_id"] = 3;
    ep2["host"] = "198.51.100.8";
    ep2["port"] = 8443;
    ep2["network"] = "grpc";
    ep2["service_name"] = "svc";
    ep2["flow"] = "";
    return {{"active", true},
            {"subscription_until", "2027-01-01"},
            {"uuid", "u-1"},
            {"host", "198.51.100.7"},
            {"port", 443},
            {"sni", "example.com"},
            {"public_key", "pk"},
            {"short_id", "ab"},
            {"fingerprint", "chrome"},
            {"flow", "xtls-rprx-vision"},
            {"security", "reality"},
            {"network", "tcp"},
            {"endpoints", Json::array({ep1, ep2})}};
}

devsite::Script answer(int status, std::string body, int times = 1) {
    devsite::Script s;
    s.status = status;
    s.body = std::move(body);
    s.times = times;
    return s;
}

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = &AppTestEnv::get();
        env_->resetState();
        auto port = site_.start();
        ASSERT_TRUE(port) << port.error();
        ::setenv("TELMIR_SITE_URL", site_.url().c_str(), 1);
        app_ = NewApp(3s);
    }
    void TearDown() override {
        if (app_) app_->shutdown(nullptr);
    }

    void signIn() {
        auto r = app_->Login(demoEmail(), demoPassword());
        ASSERT_TRUE(r) << r.error().text();
        site_.reset();
    }
    void scriptConnection(const Json& doc, int status = 200) {
        site_.script(SiteEndpoint::Connection, answer(status, doc.dump()));
    }
    // The record of the n-th core start, waiting for the process to write it.
    Json coreRecord(size_t n) {
        for (int i = 0; i < 200; ++i) {
            auto records = env_->coreRecords();
            if (records.size() > n) return records[n];
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no record of core start " << n;
        return nullptr;
    }

    AppTestEnv* env_ = nullptr;
    devsite::Site site_;
    std::shared_ptr<App> app_;
};

// ---- construction ----

TEST(NewAppTest, SiteAddressFromEnvironmentOrBuild) {
    AppTestEnv::get();
    const std::string builtIn = builtInSiteURL();
    struct Case {
        const char* env;  // nullptr: unset
        std::string base;
        std::string logged;
    } cases[] = {
        {nullptr, builtIn, builtIn},
        {"", builtIn, builtIn},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9", "http://127.0.0.1:9/"},
        {"http://127.0.0.1:9//", "http://127.0.0.1:9", "http://127.0.0.1:9//"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"},
        // Credentials in the address are used, never logged.
        {"https://user:secret@127.0.0.1:9/x@y", "https://user:secret@127.0.0.1:9/x@y",
         "https://127.0.0.1:9/x@y"},
        {"https://a@b@127.0.0.1:9", "https://a@b@127.0.0.1:9", "https://127.0.0.1:9"},
    };
    for (const Case& c : cases) {
        if (c.env == nullptr) {
            ::unsetenv("TELMIR_SITE_URL");
        } else {
            ::setenv("TELMIR_SITE_URL", c.env, 1);
        }
        LogCapture log;
        auto app = NewApp();
        EXPECT_EQ(app->site().BaseURL(), c.base) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(log.messages(), std::vector<std::string>{"account site: " + c.logged});
        EXPECT_EQ(app->Mode(), "tun");
        EXPECT_EQ(app->SelectedNode(), "");
    }
}

// ---- account ----

TEST_F(AppTest, LoginStoresSessionAndReportsAccount) {
    auto r = app_->Login(demoEmail(), demoPassword());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(toJson(*r), (Json{{"logged_in", true},
                                {"email", demoEmail()},
                                {"active", true},
                                {"subscription_until", "2027-12-31T23:59:59Z"}}));
    auto saved = loadAuth();
    ASSERT_TRUE(saved && saved->has_value());
    EXPECT_EQ((*saved)->Email, demoEmail());
    EXPECT_FALSE((*saved)->Token.empty());

    AccountStatus account = app_->Account();
    EXPECT_EQ(toJson(account), (Json{{"logged_in", true},
                                     {"email", demoEmail()},
                                     {"active", true},
                                     {"subscription_until", "2027-12-31T23:59:59Z"}}));
}

TEST_F(AppTest, LoginFailuresKeepThePreviousSession) {
    signIn();
    struct Case {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {401, R"({"error":"Аккаунт заблокирован"})", "Аккаунт заблокирован"},
        {401, "not json", "неверный email или пароль"},
        {401, R"({"error":""})", "неверный email или пароль"},
        {200, R"({"token":"","email":"x@y"})", "сайт вернул пустой токен"},
        {200, R"({"token":"ab\r\nX-Injected: 1","email":"x@y"})", "сайт вернул пустой токен"},
        {200, R"({"token":"ab\n","email":"x@y"})", "сайт вернул пустой токен"},
        {500, R"({"token":"t"})", "вход не удался (HTTP 500)"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        site_.script(SiteEndpoint::Login, answer(c.status, c.body));
        auto r = app_->Login("other@telmir.example", "pw-never-logged");
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(app_->Account().Email, demoEmail()) << c.body;
        EXPECT_TRUE(log.has("sign-in failed: " + c.error));
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find("pw-never-logged"), std::string::npos) << line;
        }
    }
    auto saved = loadAuth();
    ASSERT_TRUE(saved && saved->has_value());
    EXPECT_EQ((*saved)->Email, demoEmail());
}

// What the page shows after a failed Connect is also in the log.
TEST_F(AppTest, ConnectFailuresAreLogged) {
    {
        LogCapture log;
        ASSERT_FALSE(app_->Connect());
        EXPECT_TRUE(log.has("connect failed: нужно войти в аккаунт"));
    }
    signIn();
    LogCapture log;
    site_.script(SiteEndpoint::Connection,
                 answer(200, R"({"active":true,"uuid":"u-1","host":""})"));
    ASSERT_FALSE(app_->Connect());
    EXPECT_TRUE(log.has("connect failed: сервис временно недоступен, попробуйте позже"));
}

TEST_F(AppTest, LoginKeepsTheSitesSpellingOfTheAddress) {
    site_.script(SiteEndpoint::Login,
                 answer(200, R"({"token":"tok-1","email":"Mixed@Telmir.Example","active":false})"));
    auto r = app_->Login("mixed@telmir.example", "pw");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(toJson(*r),
              (Json{{"logged_in", true}, {"email", "Mixed@Telmir.Example"}, {"active", false}}));
    site_.script(SiteEndpoint::Connection, answer(200, R"({"active":false})"));
    EXPECT_EQ(app_->Account().Email, "Mixed@Telmir.Example");
}

TEST_F(AppTest, LoginSucceedsWhenTheSessionCannotBeSaved) {
    // A file where the configuration folder should be.
    fs::create_directories(env_->configHome());
    const fs::path dir = env_->configHome() / "TELMIR";
    fs::remove_all(dir);
    { std::ofstream(dir) << "x"; }
    LogCapture log;
    auto r = app_->Login(demoEmail(), demoPassword());
    fs::remove(dir);
    ASSERT_TRUE(r) << r.error().text();
    bool warned = false;
    for (const auto& m : log.messages()) warned |= m.starts_with("warning: save session: ");
    EXPECT_TRUE(warned);
    EXPECT_TRUE(app_->Account().LoggedIn);
}

// How a sign-in is remembered when the keyring would have to ask the user:
// never while Login runs, but at the page's next Account, and a failure is
// said once, by the answer of the call that tried.
TEST_F(AppTest, KeyringQuestionsWaitForAccountAndAFailureIsSaidOnce) {
    enum class Keyring { Fails, AsksThenGives, AsksThenFails };
    struct Case {
        const char* name;
        Keyring keyring;
        Json loginFlags;    // what Login's answer adds to the account
        Json accountFlags;  // what the next Account adds
        bool saved;
    } cases[] = {
        {"no keyring at all", Keyring::Fails, {{"not_remembered", true}}, Json::object(), false},
        {"the user creates one",
         Keyring::AsksThenGives,
         {{"remembering", true}},
         Json::object(),
         true},
        {"the user cancels",
         Keyring::AsksThenFails,
         {{"remembering", true}},
         {{"not_remembered", true}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_->resetState();
        int asked = 0;
        setProtectionKeyStoreForTesting([&](bool) -> Result<ProtectionKey> {
            if (c.keyring == Keyring::Fails) return fail("session key: connect: no bus");
            if (!keyQuestionsAllowed()) return failWrap("session key", errKeyNeedsUser());
            ++asked;
            if (c.keyring == Keyring::AsksThenFails) return fail("session key: store: dismissed");
            return AppTestEnv::fixedKey(true);
        });
        auto withFlags = [](Json base, const Json& flags) {
            for (const auto& [k, v] : flags.items()) base[k] = v;
            return base;
        };
        const Json signedIn = {{"logged_in", true},
                               {"email", demoEmail()},
                               {"active", true},
                               {"subscription_until", "2027-12-31T23:59:59Z"}};

        LogCapture log;
        auto r = app_->Login(demoEmail(), demoPassword());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(toJson(*r), withFlags(signedIn, c.loginFlags));
        EXPECT_EQ(asked, 0) << "asked during the sign-in";
        EXPECT_EQ(toJson(app_->Account()), withFlags(signedIn, c.accountFlags));
        EXPECT_EQ(toJson(app_->Account()), signedIn) << "said twice";
        EXPECT_EQ(asked, c.keyring == Keyring::Fails ? 0 : 1);

        auto stored = loadAuth();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->has_value(), c.saved);
        int warnings = 0;
        for (const auto& m : log.messages()) warnings += m.starts_with("warning: save session: ");
        EXPECT_EQ(warnings, c.saved ? 0 : 1);
    }
}

// A sign-out before the page's Account leaves nothing to remember.
TEST_F(AppTest, ADeferredSaveIsDroppedBySigningOut) {
    int asked = 0;
    setProtectionKeyStoreForTesting([&](bool) -> Result<ProtectionKey> {
        if (!keyQuestionsAllowed()) return failWrap("session key", errKeyNeedsUser());
        ++asked;
        return AppTestEnv::fixedKey(true);
    });
    auto r = app_->Login(demoEmail(), demoPassword());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Remembering);
    ASSERT_TRUE(app_->Logout());
    AccountStatus account = app_->Account();
    EXPECT_FALSE(account.LoggedIn);
    EXPECT_FALSE(account.NotRemembered);
    EXPECT_EQ(asked, 0);
    auto stored = loadAuth();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->has_value());
}

TEST_F(AppTest, AccountSignedOutAsksNothing) {
    EXPECT_EQ(toJson(app_->Account()), (Json{{"logged_in", false}, {"active", false}}));
    EXPECT_EQ(site_.counters().connection, 0);
}

TEST_F(AppTest, AccountWithTheSiteInTrouble) {
    signIn();
    {
        SCOPED_TRACE("503 whose body says active");
        scriptConnection(connectionDoc(), 503);
        AccountStatus a = app_->Account();
        EXPECT_EQ(toJson(a), (Json{{"logged_in", true},
                                   {"email", demoEmail()},
                                   {"active", false},
                                   {"last_error", "сервис временно недоступен"}}));
    }
    {
        SCOPED_TRACE("site down");
        site_.stop();
        AccountStatus a = app_->Account();
        EXPECT_TRUE(a.LoggedIn);
        EXPECT_EQ(a.Email, demoEmail());
        EXPECT_FALSE(a.Active);
        EXPECT_TRUE(a.LastError.starts_with("сайт недоступен: ")) << a.LastError;
    }
    EXPECT_TRUE(fs::exists(env_->sessionFile()));
}

TEST_F(AppTest, AccountWithARefusedTokenForgetsTheSession) {
    signIn();
    ASSERT_TRUE(fs::exists(env_->sessionFile()));
    site_.script(SiteEndpoint::Connection, answer(401, R"({"error":"unauthorized"})"));
    EXPECT_EQ(toJson(app_->Account()), (Json{{"logged_in", false}, {"active", false}}));
    EXPECT_FALSE(fs::exists(env_->sessionFile()));
    EXPECT_EQ(toJson(app_->Account()), (Json{{"logged_in", false}, {"active", false}}));
    EXPECT_EQ(site_.counters().connection, 1);
}

TEST_F(AppTest, ForgetSessionSparesANewerSignIn) {
    signIn();
    const std::string stale = "token-the-site-refused";
    app_->forgetSession(stale);
    EXPECT_TRUE(app_->Account().LoggedIn);
    EXPECT_TRUE(fs::exists(env_->sessionFile()));
}

TEST_F(AppTest, LogoutStopsTheCoreClearsProxyAndSession) {
    signIn();
    ASSERT_TRUE(app_->SetMode("proxy"));
    auto c = app_->Connect();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(apptest::readProxySettings().mode, "manual");

    ASSERT_TRUE(app_->Logout());
    EXPECT_FALSE(app_->Status().Connected);
    EXPECT_EQ(apptest::readProxySettings().mode, "none");
    EXPECT_FALSE(fs::exists(env_->sessionFile()));
    EXPECT_FALSE(app_->Account().LoggedIn);
    EXPECT_EQ(app_->Mode(), "proxy");

    // Signed out already: still succeeds.
    EXPECT_TRUE(app_->Logout());
}

// ---- connection ----

TEST_F(AppTest, ConnectRefusals) {
    auto r = app_->Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "нужно войти в аккаунт");
    EXPECT_EQ(site_.counters().connection, 0);

    signIn();
    Json inactive = connectionDoc();
    inactive["active"] = false;
    inactive["uuid"] = "";
    Json noUUID = connectionDoc();
    noUUID.erase("uuid");
    Json noHost = connectionDoc();
    noHost["host"] = "";
    // The host in the message comes from the build, whatever TELMIR_SITE_URL says.
    const std::string builtIn = builtInSiteURL();
    std::string builtInHost = builtIn.substr(builtIn.find("://") + 3);
    builtInHost = builtInHost.substr(0, builtInHost.find_first_of(":/"));
    struct Case {
        Json doc;
        int status;
        std::string error;
    } cases[] = {
        {inactive, 200, "подписка неактивна — оформите на " + builtInHost},
        {noUUID, 200, "сервис временно недоступен, попробуйте позже"},
        {noHost, 200, "сервис временно недоступен, попробуйте позже"},
        {connectionDoc(), 502, "ошибка сайта (HTTP 502)"},
        {connectionDoc(), 503, "сервис временно недоступен"},
    };
    for (const Case& c : cases) {
        scriptConnection(c.doc, c.status);
        auto res = app_->Connect();
        ASSERT_FALSE(res) << c.error;
        EXPECT_EQ(res.error().text(), c.error);
        EXPECT_TRUE(app_->Account().LoggedIn);
    }
    EXPECT_FALSE(app_->Status().Connected);
    EXPECT_TRUE(env_->coreRecords().empty());
}

TEST_F(AppTest, ConnectWithARefusedTokenSignsOut) {
    signIn();
    site_.script(SiteEndpoint::Connection, answer(401, "{}"));
    auto r = app_->Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "сессия истекла — войдите снова");
    EXPECT_FALSE(fs::exists(env_->sessionFile()));
    EXPECT_EQ(toJson(app_->Account()), (Json{{"logged_in", false}, {"active", false}}));
}

TEST_F(AppTest, ConnectInProxyModeSetsTheSystemProxy) {
    signIn();
    app_->SetNode("198.51.100.8:8443");  // ignored in proxy mode
    ASSERT_TRUE(app_->SetMode("proxy"));
    Json doc = connectionDoc();
    doc["short_id"] = "";
    scriptConnection(doc);
    auto r = app_->Connect();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(toJson(*r),
              (Json{{"connected", true}, {"server_host", "198.51.100.7"}, {"server_port", 443}}));
    auto proxy = apptest::readProxySettings();
    EXPECT_EQ(proxy.mode, "manual");
    EXPECT_EQ(proxy.httpHost, "127.0.0.1");
    EXPECT_EQ(proxy.httpPort, 1081);
    EXPECT_EQ(proxy.httpsHost, "127.0.0.1");
    EXPECT_EQ(proxy.httpsPort, 1081);
    EXPECT_TRUE(isOurProxySet("127.0.0.1:1081"));

    Json rec = coreRecord(0);
    ASSERT_TRUE(rec.is_object());
    EXPECT_TRUE(rec["argv"][0].get<std::string>().ends_with("xray"));
    EXPECT_EQ(rec["argv"][1], "-c");
    // The top-level server, and one empty short id.
    EXPECT_NE(rec["config"].dump().find("198.51.100.7"), std::string::npos);
    EXPECT_EQ(rec["config"].dump().find("198.51.100.8"), std::string::npos);

    auto again = app_->Connect();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "start xray: already connected");

    ASSERT_TRUE(app_->Disconnect());
    EXPECT_EQ(toJson(app_->Status()),
              (Json{{"connected", false}, {"server_host", "198.51.100.7"}, {"server_port", 443}}));
    proxy = apptest::readProxySettings();
    EXPECT_EQ(proxy.mode, "none");  // as it was before the connect
    EXPECT_EQ(proxy.httpHost, "");
    EXPECT_EQ(proxy.httpPort, 8080);
}

TEST_F(AppTest, ConnectInTunnelModeChoosesNodes) {
    signIn();
    Json doc = connectionDoc();
    // A duplicate of the second node: a pin selects the first of them.
    Json dup = doc["endpoints"][1];
    dup["inbound_id"] = 9;
    doc["endpoints"].push_back(dup);
    struct Case {
        std::string pin;
        std::string label;
        size_t outbounds;  // server endpoints the core got
    } cases[] = {
        {"", "АВТО", 3},
        {"198.51.100.8:8443", "gRPC (#3)", 1},
        {"198.51.100.9:1", "АВТО", 3},
        {"198.51.100.7:443", "Reality (#1)", 1},
    };
    size_t starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        app_->SetNode(c.pin);
        scriptConnection(doc);
        auto r = app_->Connect();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(toJson(*r), (Json{{"connected", true},
                                    {"server_host", "198.51.100.7"},
                                    {"server_port", 443},
                                    {"active_node", c.label}}));
        Json rec = coreRecord(starts++);
        EXPECT_TRUE(rec["argv"][0].get<std::string>().ends_with("sing-box"));
        size_t servers = 0;
        for (const Json& out : rec["config"]["outbounds"]) servers += out["type"] == "vless";
        EXPECT_EQ(servers, c.outbounds);
        EXPECT_EQ(apptest::readProxySettings().mode, "none");  // tunnel mode leaves it
        ASSERT_TRUE(app_->Disconnect());
    }
}

TEST_F(AppTest, ConnectWithOddEndpointsInTunnelMode) {
    signIn();
    Json doc = connectionDoc();
    doc["endpoints"] = Json::array({
        {{"uuid", "u"}, {"host", ""}, {"port", 443}, {"inbound_id", 1}},
        {{"uuid", "u"}, {"host", "2001:db8::1"}, {"port", 443}, {"inbound_id", 2}},
        {{"uuid", "u"}, {"host", "2001:db8::1"}, {"port", 443}, {"inbound_id", 3}},
    });
    for (const char* pin : {"2001:db8::1:443", ":443", ""}) {
        SCOPED_TRACE(pin);
        app_->SetNode(pin);
        scriptConnection(doc);
        auto r = app_->Connect();
        // Whatever the core makes of it: an answer, and a status that agrees.
        if (r) {
            EXPECT_EQ(r->ActiveNode, std::string(pin) == "2001:db8::1:443" ? "Reality (#2)"
                                     : std::string(pin) == ":443"          ? "Reality (#1)"
                                                                           : "АВТО");
        } else {
            EXPECT_TRUE(r.error().text().starts_with("start sing-box (TUN): ")) << r.error().text();
        }
        ASSERT_TRUE(app_->Disconnect());
        EXPECT_FALSE(app_->Status().Connected);
    }
}

TEST_F(AppTest, ConnectFailingToStartTheCoreKeepsTheLabel) {
    signIn();
    app_->SetNode("198.51.100.8:8443");
    ASSERT_TRUE(app_->Connect());
    auto again = app_->Connect();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "start sing-box (TUN): already connected");
    EXPECT_EQ(app_->Status().ActiveNode, "gRPC (#2)");
}

TEST_F(AppTest, CoreThatExitsShowsInStatus) {
    signIn();
    ::setenv("FAKECORE_EXIT_AFTER_MS", "50", 1);
    ASSERT_TRUE(app_->Connect());
    ::unsetenv("FAKECORE_EXIT_AFTER_MS");
    ConnectionStatus s;
    for (int i = 0; i < 300; ++i) {
        s = app_->Status();
        if (!s.Connected) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(s.Connected);
    EXPECT_EQ(s.LastError, "sing-box process exited unexpectedly");
    // The mode can change again once the core is gone.
    EXPECT_TRUE(app_->SetMode("proxy"));
}

TEST_F(AppTest, SetModeRules) {
    struct Case {
        std::string mode;
        std::string error;  // empty: succeeds
    } idle[] = {
        {"TUN", "неизвестный режим: TUN"},
        {"", "неизвестный режим: "},
        {"proxy ", "неизвестный режим: proxy "},
        {"proxy", ""},
        {"proxy", ""},
        {"tun", ""},
    };
    for (const Case& c : idle) {
        auto r = app_->SetMode(c.mode);
        EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.mode;
    }
    signIn();
    ASSERT_TRUE(app_->Connect());
    for (const Case& c :
         std::initializer_list<Case>{{"proxy", "сначала отключитесь, потом меняйте режим"},
                                     {"tun", "сначала отключитесь, потом меняйте режим"},
                                     {"Proxy", "неизвестный режим: Proxy"}}) {
        auto r = app_->SetMode(c.mode);
        EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.mode;
    }
    EXPECT_EQ(app_->Mode(), "tun");
}

// The user's own proxy is theirs; one left pointing at the client is not.
TEST_F(AppTest, DisconnectInTunnelModeSwitchesOffOnlyTheClientsProxy) {
    struct Case {
        const char* host;
        int port;
        const char* mode;
    } cases[] = {{"10.0.0.1", 3128, "manual"}, {"127.0.0.1", 1081, "none"}};
    for (const Case& c : cases) {
        apptest::writeProxySettings("manual", c.host, c.port);
        ASSERT_TRUE(app_->Disconnect());
        EXPECT_EQ(apptest::readProxySettings().mode, c.mode) << c.host;
    }
}

// ---- nodes ----

TEST_F(AppTest, NodesListsTheEndpoints) {
    auto none = app_->Nodes();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(site_.counters().connection, 0);

    signIn();
    Json doc = connectionDoc();
    doc["endpoints"][1]["network"] = "GRPC";
    doc["endpoints"].push_back(
        {{"host", "2001:db8::1"}, {"port", 443}, {"inbound_id", 4}, {"network", ""}});
    doc["endpoints"].push_back({{"host", ""}, {"port", 0}, {"inbound_id", 0}});
    scriptConnection(doc);
    auto nodes = app_->Nodes();
    ASSERT_TRUE(nodes) << nodes.error().text();
    ASSERT_TRUE(nodes->has_value());
    Json list = Json::array();
    for (const NodeInfo& n : **nodes) list.push_back(toJson(n));
    EXPECT_EQ(list,
              (Json::array({
                  {{"key", "198.51.100.7:443"}, {"label", "Reality (#1)"}, {"network", "tcp"}},
                  {{"key", "198.51.100.8:8443"}, {"label", "Reality (#3)"}, {"network", "GRPC"}},
                  {{"key", "2001:db8::1:443"}, {"label", "Reality (#4)"}, {"network", ""}},
                  {{"key", ":0"}, {"label", "Reality (#0)"}, {"network", ""}},
              })));

    Json bare = connectionDoc();
    bare.erase("endpoints");
    scriptConnection(bare);
    nodes = app_->Nodes();
    ASSERT_TRUE(nodes && nodes->has_value());
    EXPECT_TRUE((*nodes)->empty());
}

TEST_F(AppTest, NodesWithARefusedTokenSignsOut) {
    signIn();
    site_.script(SiteEndpoint::Connection, answer(401, "{}"));
    auto nodes = app_->Nodes();
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error().text(), "unauthorized");
    EXPECT_FALSE(app_->Account().LoggedIn);
    EXPECT_FALSE(fs::exists(env_->sessionFile()));
}

TEST_F(AppTest, PinSurvivesSignOutAndSignIn) {
    app_->SetNode("198.51.100.8:8443");
    signIn();
    ASSERT_TRUE(app_->Logout());
    signIn();
    EXPECT_EQ(app_->SelectedNode(), "198.51.100.8:8443");
}

// ---- traffic ----

class StatsTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        app_->setClockForTesting([this] { return now_.load(); });
    }
    void advance(std::chrono::nanoseconds d) { now_ = now_.load() + d; }
    LiveStats sample(int64_t up, int64_t down, int64_t total = 0) {
        site_.script(SiteEndpoint::Stats,
                     answer(200, Json{{"up", up}, {"down", down}, {"total", total}}.dump()));
        auto r = app_->GetStats();
        EXPECT_TRUE(r && r->has_value()) << (r ? "no record" : r.error().text());
        return r && r->has_value() ? **r : LiveStats{};
    }

    std::atomic<std::chrono::steady_clock::time_point> now_{
        std::chrono::steady_clock::time_point(1000s)};
};

TEST_F(StatsTest, SpeedsAndSessionFigures) {
    signIn();
    LiveStats first = sample(100, 1000, 5000);
    EXPECT_EQ(toJson(first), (Json{{"speed_down", 0},
                                   {"speed_up", 0},
                                   {"session_down", 0},
                                   {"session_up", 0},
                                   {"total_down", 1000},
                                   {"total_up", 100},
                                   {"limit_bytes", 5000}}));
    struct Step {
        std::chrono::nanoseconds after;
        int64_t up, down;
        int64_t speedUp, speedDown, sessionUp, sessionDown;
    } steps[] = {
        {2500ms, 100, 1999, 0, 399, 0, 999},    // 999 bytes in 2.5 s
        {50ms, 200, 2999, 0, 0, 100, 1999},     // too soon: no speed
        {100ms, 300, 3999, 0, 0, 200, 2999},    // exactly 0.1 s: still none
        {1s, 400, 4999, 100, 1000, 300, 3999},  // measured from the call before
        {1s, 50, 500, 0, 0, 0, 0},              // counters reset below the baseline
        {1s, 150, 700, 100, 200, 50, 0},
    };
    for (const Step& s : steps) {
        advance(s.after);
        LiveStats st = sample(s.up, s.down, 5000);
        SCOPED_TRACE(toJson(st).dump());
        EXPECT_EQ(st.SpeedUp, s.speedUp);
        EXPECT_EQ(st.SpeedDown, s.speedDown);
        EXPECT_EQ(st.SessionUp, s.sessionUp);
        EXPECT_EQ(st.SessionDown, s.sessionDown);
        EXPECT_EQ(st.TotalUp, s.up);
        EXPECT_EQ(st.TotalDown, s.down);
        EXPECT_EQ(st.LimitBytes, 5000);
    }
}

TEST_F(StatsTest, NothingToShow) {
    auto out = app_->GetStats();
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->has_value());
    EXPECT_EQ(site_.counters().stats, 0);

    signIn();
    site_.script(SiteEndpoint::Stats, answer(401, "{}"));
    out = app_->GetStats();
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->has_value());
    EXPECT_TRUE(fs::exists(env_->sessionFile()));  // a refused token is not forgotten here

    site_.script(SiteEndpoint::Stats, answer(403, "{}"));
    out = app_->GetStats();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "stats: HTTP 403");
}

TEST_F(StatsTest, BaselineSurvivesReconnectAndSignIn) {
    signIn();
    sample(10, 10);
    ASSERT_TRUE(app_->Logout());
    signIn();
    advance(1s);
    LiveStats st = sample(30, 50);
    EXPECT_EQ(st.SessionUp, 20);
    EXPECT_EQ(st.SessionDown, 40);
}

// ---- start-up and shut-down ----

TEST_F(AppTest, RestartRestoresSessionAndClearsOnlyOurStaleProxy) {
    signIn();
    struct Case {
        std::string mode, host;
        int port;
        bool cleared;
    } cases[] = {
        {"manual", "127.0.0.1", 1081, true},  {"manual", "127.0.0.1", 1080, false},
        {"manual", "localhost", 1081, false}, {"none", "127.0.0.1", 1081, false},
        {"auto", "127.0.0.1", 1081, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.host + ":" + std::to_string(c.port));
        apptest::writeProxySettings(c.mode, c.host, c.port);
        LogCapture log;
        auto next = NewApp(3s);
        next->startup(nullptr);
        EXPECT_TRUE(log.has("restored session: email=" + demoEmail()));
        EXPECT_EQ(log.has("clearing stale system proxy from previous run"), c.cleared);
        auto proxy = apptest::readProxySettings();
        EXPECT_EQ(proxy.mode, c.cleared ? "none" : c.mode);
        EXPECT_EQ(proxy.httpHost, c.host);
        EXPECT_EQ(proxy.httpPort, c.port);
        EXPECT_EQ(toJson(next->Account())["email"], demoEmail());
    }
}

TEST_F(AppTest, StartupWithoutASavedSession) {
    LogCapture log;
    app_->startup(nullptr);
    for (const auto& m : log.messages()) EXPECT_FALSE(m.starts_with("restored session"));
    EXPECT_FALSE(app_->Account().LoggedIn);
}

TEST_F(AppTest, SessionReadersWaitForTheRestore) {
    signIn();
    auto next = NewApp(3s);
    next->expectStartup();
    auto account = std::async(std::launch::async, [&] { return next->Account(); });
    EXPECT_EQ(account.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(next->Mode(), "tun");  // operations that do not read the session go on
    next->startup(nullptr);
    EXPECT_TRUE(account.get().LoggedIn);
}

TEST_F(AppTest, ShutdownStopsTheCoreAndClearsTheProxy) {
    signIn();
    ASSERT_TRUE(app_->SetMode("proxy"));
    ASSERT_TRUE(app_->Connect());
    Json rec = coreRecord(0);
    const int pid = rec["pid"].get<int>();
    app_->shutdown(nullptr);
    EXPECT_FALSE(app_->Status().Connected);
    EXPECT_EQ(apptest::readProxySettings().mode, "none");
    // The core process is gone (or a zombie on its way out).
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string s;
        std::getline(stat, s);
        gone = !stat || s.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
