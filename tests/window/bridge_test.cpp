// The page binding through the real window and web view: a test page is
// served by the shell, and scripts run in it call `App` (the real dispatcher
// over a real App, plus a few scripted operations) and `Shell`.
// Runs under a virtual display (see window.cmake).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app.h"
#include "client_window.h"
#include "dispatcher.h"
#include "main_loop.h"
#include "shell.h"

using namespace telmir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Scripted operations next to App's own: TestEcho resolves with its
// arguments, TestFail rejects with its argument, TestDelay(ms, tag) resolves
// with tag after ms on a task of its own.
void scriptedCall(std::string_view name, const Json& args,
                  const std::function<void(CallOutcome)>& done) {
    CallOutcome o;
    if (name == "TestEcho") {
        o.ok = true;
        o.result = args;
        done(o);
    } else if (name == "TestFail") {
        o.error = args.empty() ? "" : args[0].get<std::string>();
        done(o);
    } else {
        int ms = args.at(0).get<int>();
        std::thread([ms, tag = args.at(1), done] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            CallOutcome late;
            late.ok = true;
            late.result = tag;
            done(late);
        }).detach();
    }
}

struct ShellHarness {
    std::shared_ptr<App> app;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<Shell> shell;
    std::atomic<int> shutdowns{0};

    void open() {
        app = NewApp();
        dispatcher = std::make_unique<Dispatcher>(app);
        ShellConfig config;
        config.window = clientWindow();
        config.assets = frontendAssets();
        config.operations = Dispatcher::operations();
        for (const char* extra : {"TestEcho", "TestFail", "TestDelay"})
            config.operations.emplace_back(extra);
        Dispatcher* d = dispatcher.get();
        config.call = [d](std::string name, Json args, std::function<void(CallOutcome)> done) {
            static const std::set<std::string, std::less<>> scripted{"TestEcho", "TestFail",
                                                                     "TestDelay"};
            if (scripted.contains(name)) {
                scriptedCall(name, args, done);
            } else {
                d->dispatch(std::move(name), std::move(args), std::move(done));
            }
        };
        config.onShutdown = [this](void*) { ++shutdowns; };
        auto created = Shell::create(std::move(config));
        ASSERT_TRUE(created.has_value()) << created.error().text();
        shell = std::move(*created);
        ASSERT_TRUE(pumpUntil([&] { return shell->firstLoadFinishedForTesting(); }))
            << "the page never loaded";
        // startup as the entry point has it run; the tests pump the loop
        // themselves instead of entering run().
        std::thread([a = app] { a->startup(nullptr); }).detach();
    }

    // Runs an async function body in the page; its result must be a string.
    Result<std::string> eval(const std::string& body, std::chrono::milliseconds limit = 15s) {
        // Shared: a script that outlives the limit still finishes into it.
        auto out = std::make_shared<std::optional<Result<std::string>>>();
        shell->evaluateForTesting(body, [out](Result<std::string> r) { *out = std::move(r); });
        if (!pumpUntil([&] { return out->has_value(); }, limit))
            return fail("the script never finished");
        return **out;
    }

    // Settles `expr` (a promise) and describes the outcome as JSON:
    // {"ok":true,"value":...} or {"ok":false,"type":typeof reason,"reason":...}.
    Json settle(const std::string& expr) {
        auto r = eval("try { const value = await (" + expr +
                      "); return JSON.stringify({ok: true, value: value === undefined ? "
                      "'undefined' : value}); }"
                      " catch (e) { return JSON.stringify({ok: false, type: typeof e, reason: "
                      "String(e)}); }");
        if (!r) return Json{{"script_error", r.error().text()}};
        return Json::parse(*r);
    }
};

class BridgeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::path home = fs::temp_directory_path() / ("telmir-bridge-" + std::to_string(getpid()));
        fs::create_directories(home / "config");
        fs::create_directories(home / "data");
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        // No browser is known here unless a test registers one.
        setenv("XDG_DATA_DIRS", (home / "nowhere").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (home / "nowhere").c_str(), 1);
        // A site that refuses at once: nothing here needs it to answer.
        setenv("TELMIR_SITE_URL", "http://127.0.0.1:1", 1);
        setenv("TELMIR_WEB_OFFLINE", "1", 1);
        home_ = home;
        h_ = new ShellHarness;
        h_->open();
    }
    static void TearDownTestSuite() {
        // The web view's processes end with ours; the App's tasks may still
        // run, so the harness is left to the process exit.
        fs::remove_all(home_);
    }
    static inline ShellHarness* h_ = nullptr;
    static inline fs::path home_;
};

TEST_F(BridgeTest, PublishesOneAsyncFunctionPerOperationAndShellOpenURL) {
    auto r = h_->eval(R"(
        const names = Object.keys(App).sort();
        const allFunctions = names.every((n) => typeof App[n] === 'function');
        const returnsPromise = App.Mode() instanceof Promise;
        return JSON.stringify({names, allFunctions, returnsPromise, frozen: Object.isFrozen(App),
                               shell: Object.keys(Shell), openURL: typeof Shell.openURL});)");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    Json got = Json::parse(*r);
    Json expected = Json::array();
    for (const auto& op : Dispatcher::operations()) expected.push_back(op);
    for (const char* extra : {"TestDelay", "TestEcho", "TestFail"}) expected.push_back(extra);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got["names"], expected);
    EXPECT_EQ(got["allFunctions"], true);
    EXPECT_EQ(got["returnsPromise"], true);
    EXPECT_EQ(got["frozen"], true);
    EXPECT_EQ(got["shell"], Json::array({"openURL"}));
    EXPECT_EQ(got["openURL"], "function");
}

TEST_F(BridgeTest, PageFromOwnOriginRunsAndInlineScriptIsBlocked) {
    auto r = h_->eval(
        "return JSON.stringify([location.href, window.moduleRan === true, window.inlineScriptRan "
        "=== "
        "true]);");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Json::parse(*r), Json::parse(R"(["telmir://app/", true, false])"));
}

TEST_F(BridgeTest, CallsSettleAsTheContractSays) {
    struct Case {
        const char* call;
        Json expected;
    };
    const Case cases[] = {
        // Results decoded from JSON.
        {"App.Mode()", {{"ok", true}, {"value", "tun"}}},
        {"App.TestEcho('a', 'б', '')", {{"ok", true}, {"value", {"a", "б", ""}}}},
        // Operations without a result, and an absent list, give null.
        {"App.SetNode('')", {{"ok", true}, {"value", nullptr}}},
        {"App.Nodes()", {{"ok", true}, {"value", nullptr}}},
        // Failures reject with the plain text.
        {"App.TestFail('сессия истекла — войдите снова')",
         {{"ok", false}, {"type", "string"}, {"reason", "сессия истекла — войдите снова"}}},
        // Argument checks: the operation does not run.
        {"App.SetMode()",
         {{"ok", false},
          {"type", "string"},
          {"reason", "App.SetMode: expected 1 argument, got 0"}}},
        {"App.Login('a@b.c')",
         {{"ok", false}, {"type", "string"}, {"reason", "App.Login: expected 2 arguments, got 1"}}},
        {"App.Mode('extra')",
         {{"ok", false}, {"type", "string"}, {"reason", "App.Mode: expected 0 arguments, got 1"}}},
        {"App.SetMode(5)",
         {{"ok", false},
          {"type", "string"},
          {"reason", "App.SetMode: argument 1 must be a string"}}},
        {"App.SetMode(undefined)",
         {{"ok", false},
          {"type", "string"},
          {"reason", "App.SetMode: argument 1 must be a string"}}},
        {"App.Login({}, 'x')",
         {{"ok", false}, {"type", "string"}, {"reason", "App.Login: argument 1 must be a string"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(h_->settle(c.call), c.expected);
    }
    // A message that does not carry the binding's key (as from any script
    // but the shell's own) runs nothing.
    for (const char* forged : {R"({"name":"SetMode","args":["proxy"]})",
                               R"({"key":"0","name":"SetMode","args":["proxy"]})"}) {
        SCOPED_TRACE(forged);
        EXPECT_EQ(h_->settle(std::string("window.webkit.messageHandlers.telmir.postMessage('") +
                             forged + "')"),
                  (Json{{"ok", true}, {"value", R"({"error":"call refused","ok":false})"}}));
    }
    EXPECT_EQ(h_->settle("App.Mode()"), (Json{{"ok", true}, {"value", "tun"}}));
    // Arguments that JSON cannot carry are refused in the page, as text.
    Json bigint = h_->settle("App.SetMode(1n)");
    EXPECT_EQ(bigint["ok"], false);
    EXPECT_EQ(bigint["type"], "string");
    // The refused SetMode calls changed nothing.
    EXPECT_EQ(h_->settle("App.Mode()"), (Json{{"ok", true}, {"value", "tun"}}));
}

TEST_F(BridgeTest, OverlappingCallsSettleInTheOrderTheyFinish) {
    auto r = h_->eval(R"(
        const order = [];
        const track = (p) => p.then((v) => { order.push(v); return v; });
        const values = await Promise.all([track(App.TestDelay(600, 'slow')), track(App.TestDelay(50, 'fast')),
                                          track(App.Mode()), track(App.TestDelay(300, 'middle'))]);
        return JSON.stringify({order, values});)");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    Json got = Json::parse(*r);
    EXPECT_EQ(got["values"], Json::parse(R"(["slow", "fast", "tun", "middle"])"));
    EXPECT_EQ(got["order"], Json::parse(R"(["tun", "fast", "middle", "slow"])"));
}

TEST_F(BridgeTest, HugeArgumentsAreCarried) {
    auto r = h_->eval(R"(
        const big = 'x'.repeat(1 << 20);
        const echoed = await App.TestEcho(big);
        await App.SetNode(big);
        return JSON.stringify([echoed[0].length, await App.SelectedNode() === big]);)");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Json::parse(*r), Json::parse("[1048576, true]"));
    h_->settle("App.SetNode('')");
}

TEST_F(BridgeTest, NavigationAwayAndNewWindowsAreRefused) {
    // A listener that would see any attempt to load from another origin.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string other = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

    auto r = h_->eval("window.survivor = 42; const popup = window.open('" + other +
                      "'); location.href = '" + other + "'; return String(popup);");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, "null");
    pumpFor(1500ms);
    auto after = h_->eval("return JSON.stringify([location.href, window.survivor]);");
    ASSERT_TRUE(after.has_value()) << after.error().text();
    EXPECT_EQ(Json::parse(*after), Json::parse(R"(["telmir://app/", 42])"));
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the other origin was contacted";
    close(listener);

    // Another file of our own origin is allowed to load (and is then left).
    EXPECT_EQ(h_->settle("App.Mode()"), (Json{{"ok", true}, {"value", "tun"}}));
}

TEST_F(BridgeTest, OpenURLAcceptsOnlyWebAddressesAndReportsAMissingBrowser) {
    struct Case {
        const char* call;
        const char* reason;  // prefix of the rejection
    };
    const Case refused[] = {
        {"Shell.openURL('file:///etc/passwd')",
         "Shell.openURL: only http and https addresses can be opened"},
        {"Shell.openURL('javascript:alert(1)')",
         "Shell.openURL: only http and https addresses can be opened"},
        {"Shell.openURL('https://')", "Shell.openURL: only http and https addresses can be opened"},
        {"Shell.openURL(7)", "Shell.openURL: argument 1 must be a string"},
        {"Shell.openURL()", "Shell.openURL: expected 1 argument, got 0"},
        // Well-formed, but no browser is registered in this environment.
        {"Shell.openURL('https://telmir.example/')", "open in browser: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.call);
        Json got = h_->settle(c.call);
        EXPECT_EQ(got["ok"], false);
        EXPECT_EQ(got["type"], "string");
        EXPECT_TRUE(got["reason"].get<std::string>().starts_with(c.reason)) << got.dump();
    }
}

// A stand-in browser that records the addresses it is given, registered as
// the default for http and https while it lives.
class StandInBrowser {
  public:
    explicit StandInBrowser(const fs::path& home) : home_(home), record_(home / "opened.txt") {
        fs::path apps = home / "data" / "applications";
        fs::create_directories(apps);
        fs::path browser = home / "browser.sh";
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string()
                               << "'\n";
        fs::permissions(browser, fs::perms::owner_all);
        std::ofstream(apps / "stand-in-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << browser.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(home / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n"
               "x-scheme-handler/http=stand-in-browser.desktop\n";
    }
    ~StandInBrowser() {
        fs::remove(home_ / "data" / "applications" / "stand-in-browser.desktop");
        fs::remove(home_ / "config" / "mimeapps.list");
        fs::remove(record_);
    }
    // Addresses opened so far, waiting up to `limit` for at least `count`.
    std::vector<std::string> opened(size_t count, std::chrono::milliseconds limit) {
        std::vector<std::string> lines;
        pumpUntil(
            [&] {
                lines.clear();
                std::ifstream in(record_);
                for (std::string line; std::getline(in, line);) lines.push_back(line);
                return lines.size() >= count;
            },
            limit);
        return lines;
    }

  private:
    fs::path home_;
    fs::path record_;
};

TEST_F(BridgeTest, OpenURLHandsTheAddressToTheDefaultBrowser) {
    StandInBrowser browser(home_);
    EXPECT_EQ(h_->settle("Shell.openURL('https://telmir.example/pay?plan=1&x=a%20b')"),
              (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(browser.opened(1, 5s),
              std::vector<std::string>{"https://telmir.example/pay?plan=1&x=a%20b"});
}

// Runs a shell command while this thread keeps the main loop turning.
int runWhilePumping(const std::string& cmd) {
    std::atomic<int> status{-1};
    std::thread runner([&] { status = std::system(cmd.c_str()); });
    pumpUntil([&] { return status.load() != -1; }, 20s);
    runner.join();
    return status.load();
}

std::string ourWindow() {
    return "$(xdotool search --onlyvisible --pid " + std::to_string(getpid()) +
           " --name '^TELMIR$' | head -n1)";
}

// Keys typed on the display (as a user would) reach the page, F2 to F4 too.
TEST_F(BridgeTest, FunctionKeysReachThePage) {
    ASSERT_EQ(runWhilePumping(
                  "w=" + ourWindow() +
                  "; xdotool mousemove --window \"$w\" 200 200 click 1 && xdotool key F2 F3 F4 a"),
              0);
    pumpFor(500ms);
    auto r = h_->eval("return JSON.stringify(window.keysSeen);");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Json::parse(*r), Json::parse(R"(["F2", "F3", "F4", "a"])"));
}

// Each time the window gets the focus back the page sees one focus event.
TEST_F(BridgeTest, EachActivationGivesThePageOneFocusEvent) {
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(other), "other window");
    gtk_window_set_default_size(GTK_WINDOW(other), 100, 100);
    gtk_widget_show(other);
    pumpFor(300ms);
    ASSERT_TRUE(h_->eval("window.focusEvents = 0; return '';").has_value());
    const int activations = 3;
    for (int i = 0; i < activations; ++i) {
        ASSERT_EQ(runWhilePumping("xdotool windowfocus --sync \"$(xdotool search --name '^other "
                                  "window$' | head -n1)\""),
                  0);
        pumpFor(400ms);
        ASSERT_EQ(runWhilePumping("xdotool windowfocus --sync \"" + ourWindow() + "\""), 0);
        pumpFor(400ms);
    }
    auto r = h_->eval("return String(window.focusEvents);");
    gtk_widget_destroy(other);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, std::to_string(activations));
}

// A web link the user clicks opens in the browser; one the script follows by
// itself opens nothing; the page stays either way.
TEST_F(BridgeTest, ClickedWebLinksOpenInTheBrowserOnly) {
    StandInBrowser browser(home_);
    ASSERT_TRUE(
        h_->eval("location.href = 'https://telmir.example/by-script'; return '';").has_value());
    pumpFor(500ms);
    ASSERT_EQ(
        runWhilePumping("w=" + ourWindow() + "; xdotool mousemove --window \"$w\" 40 40 click 1"),
        0);
    EXPECT_EQ(browser.opened(1, 5s), std::vector<std::string>{"https://telmir.example/from-link"});
    pumpFor(500ms);
    EXPECT_EQ(browser.opened(2, 0ms).size(), 1u);
    auto r = h_->eval("return location.href;");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, "telmir://app/");
}

// Runs last in this file: it closes the window with a call still in flight.
TEST_F(BridgeTest, ZAnswerAfterTheWindowClosedIsDropped) {
    h_->eval("App.TestDelay(400, 'late'); return 'sent';");
    h_->shell->closeForTesting();
    pumpFor(1000ms);
    auto r = h_->eval("return 'x';");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "the window is closed");
}

}  // namespace
