// The desktop proxy setting in a private GSettings key file.
#include "system_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app_test_env.h"
#include "core_fixture.h"
#include "scoped_env.h"

using namespace telmir;

// Declared so that the parent test below can copy this process's environment for the child.
extern char** environ;

namespace {

class SystemProxyTest : public ::testing::Test {
  protected:
    // Each test starts from a fresh test environment, so the proxy mode reads "none" unless the
    // test writes a setting first.
    void SetUp() override { apptest::AppTestEnv::get().resetState(); }
};

TEST_F(SystemProxyTest, SetPointsHTTPAndHTTPSAtTheServer) {
    apptest::writeProxySettings("manual", "proxy.corp.example", 3128);
    ASSERT_TRUE(setSystemProxy(localHTTPProxyAddress()));
    auto p = apptest::readProxySettings();
    EXPECT_EQ(p.mode, "manual");
    EXPECT_EQ(p.httpHost, "127.0.0.1");
    EXPECT_EQ(p.httpPort, 1081);
    EXPECT_EQ(p.httpsHost, "127.0.0.1");
    EXPECT_EQ(p.httpsPort, 1081);
    EXPECT_EQ(p.ignoreHosts, (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));
    EXPECT_TRUE(isOurProxySet("127.0.0.1:1081"));
}

// The user's own setting, as a corporate network would have it.
void writeCorporateProxy() {
    apptest::writeProxySettings("manual", "proxy.corp.example", 3128);
    // Gives HTTPS a host and port that differ from HTTP, and gives a non-default ignore list. A
    // restore can then be checked field by field. g_settings_sync flushes the writes before the
    // code under test reads them back.
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* https = g_settings_new("org.gnome.system.proxy.https");
    const gchar* const ignore[] = {"*.corp.example", "10.0.0.0/8", nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", ignore);
    g_settings_set_string(https, "host", "tls-proxy.corp.example");
    g_settings_set_int(https, "port", 3129);
    g_settings_sync();
    g_object_unref(proxy);
    g_object_unref(https);
}

// The file where setSystemProxy records the setting it replaced. unsetSystemProxy reads it to
// restore that setting.
std::filesystem::path recordFile() {
    return apptest::AppTestEnv::get().configHome() / "TELMIR" / "proxy-before.json";
}

TEST_F(SystemProxyTest, UnsetGivesBackWhatSetReplaced) {
    struct Case {
        const char* name;
        std::function<void()> before;           // the user's setting before the connect
        std::function<void()> meanwhile;        // between connect and disconnect
        std::string mode, httpHost, httpsHost;  // afterwards
        int httpPort, httpsPort;
        std::vector<std::string> ignore;
    };
    const std::vector<std::string> corpIgnore{"*.corp.example", "10.0.0.0/8"};
    const std::vector<std::string> defaultIgnore{"localhost", "127.0.0.0/8", "::1"};
    // A record that is not JSON, that has an unknown mode, or that is a symlink is not trusted:
    // the clear only switches the mode to "none" and leaves the client's hosts in place. If the
    // user changed the HTTP setting meanwhile, that value is kept and the stored setting is not
    // put back.
    const Case cases[] = {
        {"a corporate proxy comes back", writeCorporateProxy, [] {}, "manual", "proxy.corp.example",
         "tls-proxy.corp.example", 3128, 3129, corpIgnore},
        {"no proxy stays no proxy", [] {}, [] {}, "none", "", "", 8080, 0, defaultIgnore},
        {"the user's change meanwhile is left alone", writeCorporateProxy,
         [] { apptest::writeProxySettings("manual", "other.example", 8080); }, "manual",
         "other.example", "127.0.0.1", 8080, 1081, defaultIgnore},
        {"a record that is not JSON: switched off", writeCorporateProxy,
         [] { std::ofstream(recordFile()) << "{\"server\": \"127.0.0.1:10"; }, "none", "127.0.0.1",
         "127.0.0.1", 1081, 1081, defaultIgnore},
        {"a foreign record: switched off", writeCorporateProxy,
         [] { std::ofstream(recordFile()) << R"({"server":"127.0.0.1:1081","mode":"evil"})"; },
         "none", "127.0.0.1", "127.0.0.1", 1081, 1081, defaultIgnore},
        {"a record that is a link: switched off", writeCorporateProxy,
         [] {
             std::filesystem::rename(recordFile(), recordFile().string() + ".real");
             std::filesystem::create_symlink(recordFile().string() + ".real", recordFile());
         },
         "none", "127.0.0.1", "127.0.0.1", 1081, 1081, defaultIgnore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::AppTestEnv::get().resetState();
        std::error_code ec;
        // Leftovers from the previous case, including the symlink target, are removed. The
        // error_code overload makes a missing file a no-op.
        std::filesystem::remove(recordFile(), ec);
        std::filesystem::remove(recordFile().string() + ".real", ec);
        c.before();
        ASSERT_TRUE(setSystemProxy(localHTTPProxyAddress()));
        // Masking with perms::all drops the file-type bits. The record must be readable and
        // writable by its owner only.
        EXPECT_EQ(std::filesystem::status(recordFile()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        c.meanwhile();
        ASSERT_TRUE(unsetSystemProxy());
        auto p = apptest::readProxySettings();
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.httpHost, c.httpHost);
        EXPECT_EQ(p.httpPort, c.httpPort);
        EXPECT_EQ(p.httpsHost, c.httpsHost);
        EXPECT_EQ(p.httpsPort, c.httpsPort);
        EXPECT_EQ(p.ignoreHosts, c.ignore);
        // symlink_status is used so that a dangling link also counts as a leftover record.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(recordFile())))
            << "the record outlived the clear";
    }
}

// A second connect after a crash finds the desktop pointing at the client:
// the record of the crashed run, which holds the user's setting, stays.
TEST_F(SystemProxyTest, ConnectAfterACrashKeepsTheUsersSetting) {
    writeCorporateProxy();
    ASSERT_TRUE(setSystemProxy(localHTTPProxyAddress()));
    // The second set finds the client's own proxy already active, so it keeps the first record,
    // which holds the corporate setting.
    ASSERT_TRUE(setSystemProxy(localHTTPProxyAddress()));  // the next run's connect
    ASSERT_TRUE(unsetSystemProxy());
    auto p = apptest::readProxySettings();
    EXPECT_EQ(p.mode, "manual");
    EXPECT_EQ(p.httpHost, "proxy.corp.example");
}

// Without a record (tunnel mode never sets the proxy) a clear switches off
// only a setting that points at the client.
TEST_F(SystemProxyTest, UnsetWithoutARecordLeavesAnotherProxyAlone) {
    struct Case {
        const char* host;
        int port;
        const char* mode;  // afterwards
    } cases[] = {{"proxy.corp.example", 3128, "manual"}, {"127.0.0.1", 1081, "none"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        apptest::writeProxySettings("manual", c.host, c.port);
        ASSERT_TRUE(unsetSystemProxy());
        EXPECT_EQ(apptest::readProxySettings().mode, c.mode);
    }
}

// On KDE Plasma its own file is pointed and given back too; the rest of the
// file stays as it was.
TEST_F(SystemProxyTest, KdeGetsItsOwnSettingAndItComesBack) {
    // With KDE as the desktop, setSystemProxy also writes kioslaverc under the test config home.
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
    const auto rc = apptest::AppTestEnv::get().configHome() / "kioslaverc";
    const std::string theirs =
        "# written by KDE\n[Cache]\nMaxCacheSize=5120\n\n[Proxy Settings]\n"
        "ProxyType=1\nhttpProxy=http://proxy.corp.example 3128\nReversedException=false\n";
    struct Case {
        const char* name;
        std::string before;
        std::function<void()> meanwhile;
        std::string after;
    } cases[] = {
        {"the user's proxy comes back", theirs, [] {}, theirs},
        {"no file: no proxy keys again", "", [] {}, "[Proxy Settings]\n"},
        {"changed meanwhile: left alone", theirs,
         [&] { std::ofstream(rc) << "[Proxy Settings]\nProxyType=0\n"; },
         "[Proxy Settings]\nProxyType=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove(rc, ec);
        // An empty `before` means the file is absent when the proxy is set.
        if (!c.before.empty()) std::ofstream(rc) << c.before;
        ASSERT_TRUE(setSystemProxy(localHTTPProxyAddress()));
        const std::string set = coretest::readFile(rc);
        EXPECT_NE(set.find("ProxyType=1\n"), std::string::npos) << set;
        EXPECT_NE(set.find("httpProxy=http://127.0.0.1 1081\n"), std::string::npos) << set;
        EXPECT_NE(set.find("httpsProxy=http://127.0.0.1 1081\n"), std::string::npos) << set;
        if (!c.before.empty()) {
            // The comment line, the other group and the other key in the proxy group survive the
            // write.
            EXPECT_NE(set.find("# written by KDE\n[Cache]\nMaxCacheSize=5120\n"),
                      std::string::npos);
            EXPECT_NE(set.find("ReversedException=false"), std::string::npos);
        }
        EXPECT_TRUE(isOurProxySet(localHTTPProxyAddress()));
        c.meanwhile();
        ASSERT_TRUE(unsetSystemProxy());
        std::string after = coretest::readFile(rc);
        // Key order within the group is the writer's.
        auto sorted = [](std::string t) {
            std::vector<std::string> lines;
            std::istringstream in(t);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            std::sort(lines.begin(), lines.end());
            return lines;
        };
        EXPECT_EQ(sorted(after), sorted(c.after)) << after;
    }
}

TEST_F(SystemProxyTest, IsOurProxySetComparesModeHostAndPort) {
    struct Case {
        const char* mode;
        const char* host;
        int port;
        const char* asked;
        bool ours;
    } cases[] = {
        {"manual", "127.0.0.1", 1081, "127.0.0.1:1081", true},
        {"manual", "127.0.0.1", 1080, "127.0.0.1:1081", false},
        {"manual", "127.0.0.1 ", 1081, "127.0.0.1:1081", false},
        {"manual", "LOCALHOST", 1081, "localhost:1081", false},
        {"none", "127.0.0.1", 1081, "127.0.0.1:1081", false},
        {"auto", "127.0.0.1", 1081, "127.0.0.1:1081", false},
        {"manual", "127.0.0.1", 1081, "127.0.0.1", false},
        {"manual", "127.0.0.1", 1081, "127.0.0.1:1081x", false},
    };
    for (const Case& c : cases) {
        apptest::writeProxySettings(c.mode, c.host, c.port);
        EXPECT_EQ(isOurProxySet(c.asked), c.ours)
            << c.mode << " " << c.host << ":" << c.port << " asked " << c.asked;
    }
}

TEST_F(SystemProxyTest, SetRefusesAnAddressWithoutAPortAndWritesNothing) {
    // Each address lacks a host or a port, has a port above 65535, or has a non-numeric port. All
    // are refused with a "set ProxyServer" error, and the mode stays at its reset value of "none".
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":1081", "127.0.0.1:99999", "h:1x"}) {
        auto r = setSystemProxy(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().text().starts_with("set ProxyServer: ")) << r.error().text();
        EXPECT_EQ(apptest::readProxySettings().mode, "none");
    }
}

TEST_F(SystemProxyTest, OverlappingCallsFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // The parity of i + t makes neighbouring threads issue set and unset calls against
                // each other in turn. Every call must succeed, and a final unset must leave the
                // mode at "none".
                if ((i + t) % 2 == 0) {
                    EXPECT_TRUE(setSystemProxy(localHTTPProxyAddress()));
                } else {
                    EXPECT_TRUE(unsetSystemProxy());
                }
                (void)isOurProxySet(localHTTPProxyAddress());
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(unsetSystemProxy());
    EXPECT_EQ(apptest::readProxySettings().mode, "none");
}

// Runs in a child process whose GSettings knows no proxy schema (GLib picks
// its schema folders once per process).
TEST(SystemProxyNoSchema, FailsWithTheTextsInsteadOfAborting) {
    // Skipped unless the parent test has started this process with the schema-free environment.
    if (std::getenv("TELMIR_TEST_NO_SCHEMA_CHILD") == nullptr) {
        GTEST_SKIP() << "runs inside SystemProxyNoSchemaParent";
    }
    auto set = setSystemProxy("127.0.0.1:1081");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(),
              "open proxy registry key: GSettings schema org.gnome.system.proxy is not installed");
    auto unset = unsetSystemProxy();
    ASSERT_FALSE(unset);
    // unsetSystemProxy fails with the same text as setSystemProxy, and isOurProxySet reports false
    // instead of aborting.
    EXPECT_EQ(unset.error().text(), set.error().text());
    EXPECT_FALSE(isOurProxySet("127.0.0.1:1081"));
}

TEST(SystemProxyNoSchemaParent, RunsTheChild) {
    if (std::getenv("TELMIR_TEST_NO_SCHEMA_CHILD") != nullptr) GTEST_SKIP();
    const std::string empty = (apptest::AppTestEnv::get().root() / "no-schemas").string();
    std::filesystem::create_directories(empty);
    const std::string out = (apptest::AppTestEnv::get().root() / "no-schema.out").string();

    // Copies the environment without the three variables that locate GSettings schemas. The child
    // can then see only the empty folder.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (entry.starts_with("XDG_DATA_DIRS=") || entry.starts_with("XDG_DATA_HOME=") ||
            entry.starts_with("GSETTINGS_SCHEMA_DIR=")) {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("XDG_DATA_DIRS=" + empty);
    env.push_back("XDG_DATA_HOME=" + empty);
    env.push_back("TELMIR_TEST_NO_SCHEMA_CHILD=1");
    // envp holds pointers into the strings in `env`, so `env` must not change from here until the
    // spawn is done.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=SystemProxyNoSchema.FailsWithTheTextsInsteadOfAborting";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes to a 0600 file, and fd 2 is then duplicated from fd 1 so that stderr
    // lands in the same file.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(WIFEXITED(status)) << text.str();
    EXPECT_EQ(WEXITSTATUS(status), 0) << text.str();
    // The child must exit with status 0, and its output must report that the one filtered test
    // passed, not that it was skipped.
    EXPECT_NE(text.str().find("[  PASSED  ] 1 test"), std::string::npos) << text.str();
}

}  // namespace
