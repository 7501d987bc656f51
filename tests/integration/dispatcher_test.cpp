// The page-call contract: names, argument checks, result JSON, one task per call.
#include "dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app_test_env.h"
#include "devsite.h"

using namespace telmir;

using namespace std::chrono_literals;
using SiteEndpoint = devsite::Endpoint;

namespace {

class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears whatever an earlier test left in the shared test environment, so each test starts
        // from the app's defaults.
        apptest::AppTestEnv::get().resetState();
        // The site must be running before its URL is exported. An ASSERT failing in SetUp ends the
        // test before the body runs.
        ASSERT_TRUE(site_.start());
        ::setenv("TELMIR_SITE_URL", site_.url().c_str(), 1);
        // TELMIR_SITE_URL is set just above, before NewApp builds the app, so the app sees this
        // test's site.
        app_ = NewApp(5s);
    }
    // TearDown dereferences app_ without a check, so a test that resets app_ has to leave a fresh
    // app in it first.
    void TearDown() override { app_->shutdown(nullptr); }

    devsite::Site site_;
    std::shared_ptr<App> app_;
};

// The list must match exactly, order included. Any other name is refused with an error that quotes
// it verbatim. Names that exist elsewhere (startup, shutdown), a case variant ("account"), the
// empty string and "Login " with a trailing space are all refused, which shows the lookup is
// exact.
TEST_F(DispatcherTest, TheTwelveOperationsAndNothingElse) {
    EXPECT_EQ(Dispatcher::operations(),
              (std::vector<std::string>{"Account", "Login", "Logout", "Connect", "Disconnect",
                                        "Status", "Mode", "SetMode", "Nodes", "SelectedNode",
                                        "SetNode", "GetStats"}));
    Dispatcher d(app_);
    for (const char* name : {"startup", "shutdown", "forgetSession", "account", "", "Login "}) {
        CallOutcome out = d.invoke(name, Json::array());
        EXPECT_FALSE(out.ok) << name;
        EXPECT_EQ(out.error, std::string("unknown operation: ") + name);
    }
}

// Every case breaks the argument check: the count, an element's type, or args not being an array.
// The message names the operation as "App.<name>" and says "argument" or "arguments" to match the
// expected count. The checks after the loop show none of these calls reached the app.
TEST_F(DispatcherTest, RejectsBadArgumentsWithoutRunning) {
    Dispatcher d(app_);
    struct Case {
        const char* name;
        Json args;
        std::string error;
    } cases[] = {
        {"Login", Json::array({"a@b"}), "App.Login: expected 2 arguments, got 1"},
        {"Login", Json::array({"a@b", "pw", "x"}), "App.Login: expected 2 arguments, got 3"},
        {"Login", Json::array({"a@b", 5}), "App.Login: argument 2 must be a string"},
        {"Login", Json::array({nullptr, "pw"}), "App.Login: argument 1 must be a string"},
        {"Login", Json::object(), "App.Login: arguments must be a JSON array"},
        {"SetMode", Json::array(), "App.SetMode: expected 1 argument, got 0"},
        {"SetMode", Json::array({Json::array({"proxy"})}),
         "App.SetMode: argument 1 must be a string"},
        {"SetNode", Json::array({true}), "App.SetNode: argument 1 must be a string"},
        {"Account", Json::array({""}), "App.Account: expected 0 arguments, got 1"},
        {"Connect", Json::array({1}), "App.Connect: expected 0 arguments, got 1"},
    };
    for (const Case& c : cases) {
        CallOutcome out = d.invoke(c.name, c.args);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, c.error);
        // A refused call carries only the error; result stays null.
        EXPECT_TRUE(out.result.is_null());
    }
    // None of them ran.
    EXPECT_EQ(site_.counters().login, 0);
    EXPECT_EQ(site_.counters().connection, 0);
    // Mode is still "tun" and no node is selected, so the refused SetMode and SetNode calls
    // changed nothing.
    EXPECT_EQ(app_->Mode(), "tun");
    EXPECT_EQ(app_->SelectedNode(), "");
}

// The cases share one app and run in order, so later cases see earlier effects. SelectedNode
// returns what SetNode stored just before it. Nodes is null before Login and a two-entry list
// after it. Connect fails while logged out. Calls that return nothing give a null result with ok
// true. The app's own error text passes through unchanged, and "TUN" is refused, so mode names are
// case-sensitive.
TEST_F(DispatcherTest, ResultsAsJson) {
    Dispatcher d(app_);
    struct Case {
        const char* name;
        Json args;
        bool ok;
        Json result;
        std::string error;
    } cases[] = {
        {"Account", Json::array(), true, {{"logged_in", false}, {"active", false}}, ""},
        {"Nodes", Json::array(), true, nullptr, ""},
        {"GetStats", Json::array(), true, nullptr, ""},
        {"Mode", Json::array(), true, "tun", ""},
        {"SetMode", Json::array({"proxy"}), true, nullptr, ""},
        {"SetMode", Json::array({"TUN"}), false, nullptr, "неизвестный режим: TUN"},
        {"SetNode", Json::array({"198.51.100.7:443"}), true, nullptr, ""},
        {"SelectedNode", Json::array(), true, "198.51.100.7:443", ""},
        {"Connect", Json::array(), false, nullptr, "нужно войти в аккаунт"},
        {"Disconnect", Json::array(), true, nullptr, ""},
        {"Status", Json::array(), true, {{"connected", false}}, ""},
        {"Logout", Json::array(), true, nullptr, ""},
        {"Login",
         Json::array({"demo@telmir.example", "demo"}),
         true,
         {{"logged_in", true},
          {"email", "demo@telmir.example"},
          {"active", true},
          {"subscription_until", "2027-12-31T23:59:59Z"}},
         ""},
        {"Nodes", Json::array(), true,
         Json::array({{{"key", "198.51.100.7:443"}, {"label", "Reality (#1)"}, {"network", "tcp"}},
                      {{"key", "198.51.100.8:8443"}, {"label", "gRPC (#2)"}, {"network", "grpc"}}}),
         ""},
    };
    for (const Case& c : cases) {
        CallOutcome out = d.invoke(c.name, c.args);
        // The name and error text are printed beside a mismatch to show which case failed and why.
        EXPECT_EQ(out.ok, c.ok) << c.name << " " << out.error;
        EXPECT_EQ(out.result, c.result) << c.name;
        EXPECT_EQ(out.error, c.error) << c.name;
    }
}

// Account's site request is held for 3 s. Mode, dispatched right after it, must still answer
// within 1 s, and the whole wait must stay under 2 s, so dispatch does not queue calls behind one
// another.
TEST_F(DispatcherTest, ASlowCallDelaysNoOther) {
    // Login runs before the delay is scripted, so only the calls dispatched later meet it.
    ASSERT_TRUE(app_->Login("demo@telmir.example", "demo"));
    devsite::Script slow;
    slow.body = "{}";
    slow.delayMs = 3000;
    site_.script(SiteEndpoint::Connection, slow);

    Dispatcher d(app_);
    std::promise<CallOutcome> slowDone, fastDone;
    auto start = std::chrono::steady_clock::now();
    // dispatch returns at once and hands the outcome to the callback when the call finishes. The
    // promises carry each outcome back to the test thread.
    d.dispatch("Account", Json::array(), [&](CallOutcome o) { slowDone.set_value(o); });
    d.dispatch("Mode", Json::array(), [&](CallOutcome o) { fastDone.set_value(o); });
    auto fast = fastDone.get_future();
    ASSERT_EQ(fast.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(fast.get().result, "tun");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The callbacks hold references to the local promises. waitIdle keeps those promises alive
    // until every callback has run.
    d.waitIdle();
    EXPECT_TRUE(slowDone.get_future().get().ok);
}

// Each round sends four calls, each held 700 ms, and they must all finish in under 2 s. Run one at
// a time they would take 2.8 s; with two at once they take about 1.4 s. So at least two run side
// by side. The second round checks the same with workers that are already idle.
TEST_F(DispatcherTest, SlowCallsRunSideBySide) {
    ASSERT_TRUE(app_->Login("demo@telmir.example", "demo"));
    Dispatcher d(app_);
    for (int round = 0; round < 2; ++round) {  // the second round reuses idle workers
        devsite::Script slow;
        slow.body = R"({"active":true})";
        slow.delayMs = 700;
        slow.times = 4;
        // The script is set again each round, with times equal to the round's four calls.
        site_.script(SiteEndpoint::Connection, slow);
        std::atomic<int> active{0};
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i) {
            d.dispatch("Account", Json::array(), [&](CallOutcome o) {
                // Counting only ok results whose "active" is true shows each call got the scripted
                // body.
                if (o.ok && o.result["active"] == true) ++active;
            });
        }
        d.waitIdle();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "round " << round;
        EXPECT_EQ(active.load(), 4);
    }
}

// On Linux, /proc/self/task has one entry per thread of this process, so the count is the live
// thread total.
size_t threadsOfThisProcess() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// A flood of calls waiting on a silent site queues on a bounded set of
// workers instead of making a thread each; every call is still answered.
TEST_F(DispatcherTest, AFloodOfCallsQueuesOnBoundedWorkers) {
    ASSERT_TRUE(app_->Login("demo@telmir.example", "demo"));
    devsite::Script slow;
    slow.body = R"({"active":true})";
    slow.delayMs = 200;
    slow.times = -1;
    site_.script(SiteEndpoint::Connection, slow);
    Dispatcher d(app_);
    // The baseline is taken after the Dispatcher is built, so any threads it starts up front are
    // already counted.
    const size_t before = threadsOfThisProcess();
    constexpr int kCalls = 150;
    std::atomic<int> answered{0};
    size_t most = 0;
    for (int i = 0; i < kCalls; ++i) {
        d.dispatch("Account", Json::array(), [&](CallOutcome o) {
            if (o.ok) ++answered;
        });
        // The peak is sampled after every dispatch. That is while most of the 150 calls, each held
        // 200 ms, are still pending.
        most = std::max(most, threadsOfThisProcess());
    }
    d.waitIdle();
    EXPECT_EQ(answered.load(), kCalls);
    // A thread per call would pass the baseline by up to 150. The bound of 24 leaves room for a
    // fixed pool only.
    EXPECT_LE(most, before + 24) << "one thread per call";
}

// The Dispatcher is destroyed while its call is still pending, and the test drops its own
// reference to the app. The pending call must keep the app alive until it finishes, and then let
// go of it.
TEST_F(DispatcherTest, CallsInFlightKeepTheAppAlive) {
    ASSERT_TRUE(app_->Login("demo@telmir.example", "demo"));
    devsite::Script slow;
    slow.body = "{}";
    slow.delayMs = 300;
    site_.script(SiteEndpoint::Connection, slow);

    std::promise<CallOutcome> done;
    {
        // The inner scope destroys the Dispatcher right after dispatch, so the call outlives the
        // object that started it.
        Dispatcher d(app_);
        d.dispatch("Account", Json::array(), [&](CallOutcome o) { done.set_value(o); });
    }
    std::weak_ptr<App> weak = app_;
    // With the test's reference gone, weak can only stay live through some other owner.
    app_.reset();
    EXPECT_FALSE(weak.expired());
    auto out = done.get_future().get();
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.result["logged_in"], true);
    // Polls for up to 100 × 10 ms = 1 s for the task to release the app once its callback has run.
    for (int i = 0; i < 100 && !weak.expired(); ++i) {  // the task lets go after `done`
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(weak.expired());
    // TearDown calls app_->shutdown, so app_ must not be left empty.
    app_ = NewApp(1s);  // for TearDown
}

}  // namespace
