// telmir-headless as the window's stand-in: protocol, ordering, start-up and
// shut-down, against the in-process stand-in site and the stand-in cores.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_test_env.h"
#include "core_fixture.h"
#include "devsite.h"
#include "headless_process.h"
#include "persist.h"
#include "site_client.h"

using namespace telmir;

using namespace std::chrono_literals;
using apptest::AppTestEnv;
using apptest::desktopProxyMode;
using apptest::HeadlessProcess;
namespace fs = std::filesystem;

namespace {

// Each test resets the shared environment and starts a fresh local site. launch runs the headless
// binary with the child environment pointed at that site, or at siteURL if one is given. The
// child's stderr goes to a file under the environment root, so tests can read its log afterwards.
class HeadlessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = &AppTestEnv::get();
        env_->resetState();
        ASSERT_TRUE(site_.start());
    }

    void launch(HeadlessProcess& host, const std::string& siteURL = "") {
        // The binary path comes from the build-directory macro. On failure, errno explains why the
        // process could not start.
        ASSERT_TRUE(host.start(std::string(TELMIR_BUILD_DIR) + "/telmir-headless-nocores",
                               env_->childEnvironment(siteURL.empty() ? site_.url() : siteURL),
                               env_->root() / "headless.err"))
            << std::strerror(errno);
    }

    // Signed in with the demo account and connected in proxy mode.
    void launchConnectedInProxyMode(HeadlessProcess& host) {
        // An ASSERT in a helper only returns from the helper, so callers wrap this one in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        launch(host);
        ASSERT_EQ(host.roundTrip("Login", {"demo@telmir.example", "demo"})["ok"], true);
        ASSERT_EQ(host.roundTrip("SetMode", {"proxy"})["ok"], true);
        ASSERT_EQ(host.roundTrip("Connect")["result"]["connected"], true);
    }

    AppTestEnv* env_ = nullptr;
    devsite::Site site_;
};

// Each request line gets exactly one answer line, compared byte for byte. When the id is missing
// or not a number, the answer's id is null. Once the id is valid it is echoed even for later
// errors, including a fractional 1.5. A missing "args" counts as an empty array, while a non-array
// "args" is refused. Dispatcher and app errors come through unchanged.
TEST_F(HeadlessTest, AnswersEveryLineAndRejectsMalformedOnes) {
    HeadlessProcess host;
    launch(host);
    struct Case {
        std::string line;
        std::string answer;  // the exact line
    } cases[] = {
        {"not json", R"({"id":null,"ok":false,"error":"request is not valid JSON"})"},
        {"[1,2]", R"({"id":null,"ok":false,"error":"request must be a JSON object"})"},
        {R"({"call":"Mode","args":[]})",
         R"({"id":null,"ok":false,"error":"request needs a numeric \"id\""})"},
        {R"({"id":"7","call":"Mode"})",
         R"({"id":null,"ok":false,"error":"request needs a numeric \"id\""})"},
        {R"({"id":7})", R"({"id":7,"ok":false,"error":"request needs a string \"call\""})"},
        {R"({"id":8,"call":"Mode","args":{}})",
         R"({"id":8,"ok":false,"error":"\"args\" must be a JSON array"})"},
        {R"({"id":9,"call":"Login","args":["a"]})",
         R"({"id":9,"ok":false,"error":"App.Login: expected 2 arguments, got 1"})"},
        {R"({"id":10,"call":"shutdown","args":[]})",
         R"({"id":10,"ok":false,"error":"unknown operation: shutdown"})"},
        {R"({"id":11,"call":"Mode","args":[]})", R"({"id":11,"ok":true,"result":"tun"})"},
        {R"({"id":12,"call":"Mode"})", R"({"id":12,"ok":true,"result":"tun"})"},
        {R"({"id":13,"call":"Nodes","args":[]})", R"({"id":13,"ok":true,"result":null})"},
        {R"({"id":14,"call":"SetMode","args":["Tun"]})",
         R"({"id":14,"ok":false,"error":"неизвестный режим: Tun"})"},
        {R"({"id":1.5,"call":"SetNode","args":["x:1"]})", R"({"id":1.5,"ok":true,"result":null})"},
    };
    for (const Case& c : cases) {
        host.send(c.line);
        // Each answer must arrive within 10 s. A missing line stops the test before the next send.
        auto line = host.readLine(10s);
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(*line, c.answer) << c.line;
    }
    // Closing stdin is the end of input: the host should shut down and exit 0.
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
    const std::string err = host.stderrText();
    // The host logs the site URL it was given, so the check confirms it used this test's site.
    EXPECT_NE(err.find(" account site: " + site_.url() + "\n"), std::string::npos) << err;
}

// Account is held 1.5 s at the site. Status is sent 100 ms later and answers first, so answers
// leave as calls finish. Callers must match answers by id, not by order.
TEST_F(HeadlessTest, AnswersInTheOrderCallsFinish) {
    HeadlessProcess host;
    launch(host);
    ASSERT_EQ(host.roundTrip("Login", {"demo@telmir.example", "demo"})["ok"], true);
    devsite::Script slow;
    slow.body = R"({"active":true})";
    slow.delayMs = 1500;
    site_.script(devsite::Endpoint::Connection, slow);

    // call sends the request and returns its id without waiting for the answer.
    const int64_t slowId = host.call("Account");
    std::this_thread::sleep_for(100ms);  // let the slow call reach the site first
    const int64_t fastId = host.call("Status");
    auto first = host.nextAnswer();
    auto second = host.nextAnswer();
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["id"], fastId);
    EXPECT_EQ((*second)["id"], slowId);
    EXPECT_EQ((*second)["result"]["active"], true);
}

// After a proxy-mode Connect the desktop proxy is 'manual'. A GetStats held 800 ms is sent, then
// input closes. The host must still answer it before exiting. After exit the desktop proxy is
// 'none' and the one recorded core has ended.
TEST_F(HeadlessTest, EndOfInputWaitsForCallsInFlightThenShutsDown) {
    HeadlessProcess host;
    launch(host);
    ASSERT_EQ(host.roundTrip("Login", {"demo@telmir.example", "demo"})["ok"], true);
    ASSERT_EQ(host.roundTrip("SetMode", {"proxy"})["ok"], true);
    Json connected = host.roundTrip("Connect");
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    EXPECT_EQ(connected["result"],
              (Json{{"connected", true}, {"server_host", "198.51.100.7"}, {"server_port", 443}}));
    EXPECT_EQ(desktopProxyMode(), "'manual'");

    devsite::Script slow;
    slow.body = R"({"up":1,"down":2,"total":3})";
    slow.delayMs = 800;
    site_.script(devsite::Endpoint::Stats, slow);
    const int64_t statsId = host.call("GetStats");
    host.closeInput();
    auto last = host.nextAnswer();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["id"], statsId);
    // The scripted "down" of 2 comes back as "total_down".
    EXPECT_EQ((*last)["result"]["total_down"], 2);
    EXPECT_EQ(host.waitExit(), 0);

    EXPECT_EQ(desktopProxyMode(), "'none'");
    auto records = env_->coreRecords();
    ASSERT_EQ(records.size(), 1u);
    const int pid = records[0]["pid"].get<int>();
    bool gone = false;
    // Polls for up to 200 × 10 ms = 2 s. The core counts as gone when its /proc stat can no longer
    // be read, or when the state after the parenthesised command name is Z, meaning exited but not
    // yet reaped.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string s;
        std::getline(stat, s);
        gone = !stat || s.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "core " << pid << " still runs";
}

// Each case writes an unsealed session file and sets a manual loopback proxy before launch. The
// host must restore the session, as Account shows. The proxy on port 1081 is cleared as stale and
// logged; the same host on 8080 is left alone.
TEST_F(HeadlessTest, RestartRestoresTheSessionAndClearsOnlyOurStaleProxy) {
    // A real login through SiteClient supplies the token the session file will hold.
    SiteClient client(site_.url());
    auto login = client.Login("demo@telmir.example", "demo");
    ASSERT_TRUE(login) << login.error().text();
    struct Case {
        std::string host;
        int port;
        bool cleared;
    } cases[] = {{"127.0.0.1", 1081, true}, {"127.0.0.1", 8080, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        // A session file as an earlier version wrote it (plain JSON).
        fs::create_directories(env_->sessionFile().parent_path());
        // encodeAuthDocument writes the document unsealed, the plain JSON named just above.
        std::ofstream(env_->sessionFile())
            << encodeAuthDocument(authState{login->Token, login->Email});
        apptest::writeProxySettings("manual", c.host, c.port);

        HeadlessProcess host;
        launch(host);
        Json account = host.roundTrip("Account");
        EXPECT_EQ(account["result"], (Json{{"logged_in", true},
                                           {"email", "demo@telmir.example"},
                                           {"active", true},
                                           {"subscription_until", "2027-12-31T23:59:59Z"}}));
        EXPECT_EQ(desktopProxyMode(), c.cleared ? "'none'" : "'manual'");
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
        const std::string err = host.stderrText();
        EXPECT_NE(err.find(" restored session: email=demo@telmir.example\n"), std::string::npos)
            << err;
        // The stale-proxy message must appear exactly in the case where the proxy was cleared.
        EXPECT_EQ(err.find("clearing stale system proxy from previous run") != std::string::npos,
                  c.cleared)
            << err;
    }
}

}  // namespace

namespace {

// A user's own proxy survives a connect, a crash of the client and the next
// start, which gives it back.
TEST_F(HeadlessTest, TheUsersProxyComesBackAfterACrash) {
    // The user's own proxy is set first. Connect replaces its host with loopback. killHard gives
    // the host no shutdown, so loopback stays in place. The next start alone must restore the
    // user's mode, host and port.
    apptest::writeProxySettings("manual", "proxy.corp.example", 3128);
    {
        HeadlessProcess host;
        ASSERT_NO_FATAL_FAILURE(launchConnectedInProxyMode(host));
        EXPECT_EQ(desktopProxyMode("org.gnome.system.proxy.http host"), "'127.0.0.1'");
        host.killHard();
    }
    EXPECT_EQ(desktopProxyMode("org.gnome.system.proxy.http host"), "'127.0.0.1'")
        << "a crash undoes nothing";
    HeadlessProcess next;
    launch(next);
    (void)next.roundTrip("Mode");  // start-up has run once a call is answered
    next.closeInput();
    EXPECT_EQ(next.waitExit(), 0);
    EXPECT_EQ(desktopProxyMode(), "'manual'");
    EXPECT_EQ(desktopProxyMode("org.gnome.system.proxy.http host"), "'proxy.corp.example'");
    EXPECT_EQ(desktopProxyMode("org.gnome.system.proxy.http port"), "3128");
}

}  // namespace

namespace {

// A stop signal runs the shutdown: the core stops and the user's own proxy
// setting comes back, then the host exits 0.
TEST_F(HeadlessTest, StopSignalsRunTheShutdown) {
    // Each signal gets a fresh environment, a user proxy and a connected host. The host must exit
    // 0 after the signal, the user's proxy host must be back, and the recorded core must end.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        env_->resetState();
        apptest::writeProxySettings("manual", "proxy.corp.example", 3128);
        HeadlessProcess host;
        ASSERT_NO_FATAL_FAILURE(launchConnectedInProxyMode(host));
        auto records = env_->coreRecords();
        ASSERT_EQ(records.size(), 1u);
        // The core's pid is read before the signal, while its record is known to exist.
        const int core = records[0]["pid"].get<int>();

        ASSERT_TRUE(host.signal(sig));
        EXPECT_EQ(host.waitExit(), 0);
        EXPECT_EQ(desktopProxyMode("org.gnome.system.proxy.http host"), "'proxy.corp.example'");
        EXPECT_TRUE(coretest::waitFor([&] { return coretest::processEnded(core); }))
            << "core " << core << " still runs";
    }
}

}  // namespace

namespace {

// A stop signal while a Connect waits for the site: whatever the order, no
// core and no proxy setting outlive the host.
TEST_F(HeadlessTest, StopSignalDuringConnectLeavesNothingBehind) {
    // The signal comes delayMs / 2 + 20 ms after Connect: 20 ms with no delay, 170 ms into a 300
    // ms delay. So it can arrive either around the reply or while the site is still holding it.
    // Either way, the proxy must be 'none' and every recorded core must end.
    for (int delayMs : {0, 300}) {
        SCOPED_TRACE(delayMs);
        env_->resetState();
        HeadlessProcess host;
        launch(host);
        ASSERT_EQ(host.roundTrip("Login", {"demo@telmir.example", "demo"})["ok"], true);
        ASSERT_EQ(host.roundTrip("SetMode", {"proxy"})["ok"], true);
        site_.reset();
        devsite::Script slow;
        slow.delayMs = delayMs;
        slow.body = R"({"active":true,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
                    R"("host":"198.51.100.7","port":443,"network":"tcp","security":"reality"})";
        site_.script(devsite::Endpoint::Connection, slow);
        host.call("Connect");
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs / 2 + 20));
        ASSERT_TRUE(host.signal(SIGTERM));
        EXPECT_EQ(host.waitExit(), 0);
        EXPECT_EQ(desktopProxyMode(), "'none'");
        // There may be no records at all if the signal landed before any core started.
        for (const Json& r : env_->coreRecords()) {
            const int pid = r["pid"].get<int>();
            EXPECT_TRUE(coretest::waitFor([&] { return coretest::processEnded(pid); }))
                << "core " << pid << " outlived the host";
        }
    }
}

}  // namespace

namespace {

// Arguments nested far deeper than any operation takes are refused as a bad
// request; the host goes on answering.
TEST_F(HeadlessTest, DeeplyNestedArgumentsAreABadRequest) {
    // Depths 100000 and 9 are refused as a bad request without the host failing. Depth 2 is
    // accepted and reaches Mode's own argument check, so the limit lies between 3 and 9. The final
    // round trip shows the host still answers after the refusals.
    HeadlessProcess host;
    launch(host);
    struct Case {
        size_t depth;
        bool refused;
    } cases[] = {{100000, true}, {9, true}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        // Depth n gives n '[' followed by n ']'. For example, depth 2 is "[[]]", an array holding
        // one empty array, which is one argument.
        const std::string args = std::string(c.depth, '[') + std::string(c.depth, ']');
        host.send(R"({"id":7,"call":"Mode","args":)" + args + "}");
        auto answer = host.nextAnswer();
        ASSERT_TRUE(answer) << "no answer: " << host.stderrText();
        if (c.refused) {
            EXPECT_EQ((*answer)["ok"], false);
            EXPECT_EQ((*answer)["error"], "bad request: \"args\" nested too deeply");
        } else {
            EXPECT_EQ((*answer)["error"], "App.Mode: expected 0 arguments, got 1")
                << answer->dump();
        }
    }
    EXPECT_EQ(host.roundTrip("Mode")["result"], "tun");
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

}  // namespace
