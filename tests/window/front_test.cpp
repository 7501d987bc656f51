// What the shell tells the page of the window being in front of the user,
// through the real window under a window manager: the test page records
// every 'window-front' event, and the window is sent behind, minimised,
// moved between workspaces and covered as a user's desktop would do it.
// Runs under a virtual display with openbox (see window.cmake).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "client_window.h"
#include "main_loop.h"
#include "shell.h"

// Last: Xlib's macros (None, Bool) break the headers above.
#include <gdk/gdkx.h>

using namespace telmir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a shell command while this thread keeps the main loop turning.
int runWhilePumping(const std::string& cmd) {
    std::atomic<int> status{-1};
    std::thread runner([&] { status = std::system(cmd.c_str()); });
    pumpUntil([&] { return status.load() != -1; }, 20s);
    runner.join();
    return status.load();
}

std::string xidOf(GtkWidget* toplevel) {
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(toplevel)));
}

// An override-redirect window laid exactly over `target` (an X window of
// this process): it covers it without the window manager giving it focus.
GtkWidget* coverWindow(GdkWindow* target) {
    int x = 0, y = 0;
    gdk_window_get_origin(target, &x, &y);
    GtkWidget* cover = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(cover), x, y);
    gtk_widget_set_size_request(cover, gdk_window_get_width(target), gdk_window_get_height(target));
    gtk_widget_show(cover);
    return cover;
}

class FrontTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::path home = fs::temp_directory_path() / ("telmir-front-" + std::to_string(getpid()));
        fs::create_directories(home / "config");
        fs::create_directories(home / "data");
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("TELMIR_WEB_OFFLINE", "1", 1);
        home_ = home;

        // Another program's window, open before the client's, so that the
        // client's opens over it and takes the focus as a fresh start does.
        gtk_init(nullptr, nullptr);
        other_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(other_), "other window");
        gtk_window_set_default_size(GTK_WINDOW(other_), 200, 200);
        // Clear of the client's window, which opens centred over it.
        gtk_window_move(GTK_WINDOW(other_), 0, 0);
        gtk_widget_add_events(other_, GDK_VISIBILITY_NOTIFY_MASK);
        g_signal_connect(other_, "visibility-notify-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventVisibility* e, gpointer) -> gboolean {
                             otherFullyObscured_ = e->state == GDK_VISIBILITY_FULLY_OBSCURED;
                             return FALSE;
                         }),
                         nullptr);
        gtk_widget_show(other_);
        pumpUntil([] { return gtk_window_is_active(GTK_WINDOW(other_)); }, 5s);

        ShellConfig config;
        config.window = clientWindow();
        config.assets = frontendAssets();
        config.call = [](std::string, Json, std::function<void(CallOutcome)> done) {
            done(CallOutcome{});
        };
        auto created = Shell::create(std::move(config));
        ASSERT_TRUE(created.has_value()) << created.error().text();
        shell_ = created->release();
        ASSERT_TRUE(pumpUntil([] { return shell_->firstLoadFinishedForTesting(); }))
            << "the page never loaded";
        setenv("OURS", shell_->parentHandle().c_str(), 1);
        setenv("OTHER", xidOf(other_).c_str(), 1);
    }
    static void TearDownTestSuite() {
        // The web view's processes end with ours; the shell is left to the
        // process exit, as the entry point would end it.
        fs::remove_all(home_);
    }

    // Runs an async function body in the page; its result must be a string.
    static Result<std::string> eval(const std::string& body) {
        auto out = std::make_shared<std::optional<Result<std::string>>>();
        shell_->evaluateForTesting(body, [out](Result<std::string> r) { *out = std::move(r); });
        if (!pumpUntil([&] { return out->has_value(); }, 10s))
            return fail("the script never finished");
        return **out;
    }

    // The 'window-front' details the page got since the last call. A page
    // that cannot answer (while it reloads) has nothing to give yet.
    static Json takeFront() {
        auto r = eval(
            "const e = window.frontEvents ?? []; window.frontEvents = []; return "
            "JSON.stringify(e);");
        return r ? Json::parse(*r) : Json::array();
    }

    // Collects the page's events until the last one says `front`, then for a
    // while longer, so that a repeat of it would be seen too.
    static Json frontEventsUntil(bool front) {
        Json seen = Json::array();
        auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            for (auto& e : takeFront()) seen.push_back(e);
            if (!seen.empty() && seen.back() == front) break;
            pumpFor(20ms);
        }
        pumpFor(400ms);
        for (auto& e : takeFront()) seen.push_back(e);
        return seen;
    }

    // Activates the client's window, whatever the page is told of it.
    static void bringToFront() {
        ASSERT_EQ(runWhilePumping("xdotool windowactivate --sync $OURS"), 0);
        pumpFor(400ms);
        takeFront();
    }

    static inline Shell* shell_ = nullptr;
    static inline GtkWidget* other_ = nullptr;
    static inline bool otherFullyObscured_ = false;
    static inline fs::path home_;
};

// Runs first: it reads what the page was told since it loaded.
TEST_F(FrontTest, AFreshPageLearnsTheWindowIsInFrontOnceItIsShownAndActive) {
    Json seen = frontEventsUntil(true);
    // The first load ends just before the window is shown: the page may hear
    // first that it is not in front yet, never anything twice.
    EXPECT_TRUE(seen == Json::array({true}) || seen == Json::array({false, true})) << seen.dump();
}

// Each step is one change of the desktop; the page hears of it exactly once.
TEST_F(FrontTest, EachChangeOfTheWindowsPlaceIsToldOnce) {
    ASSERT_EQ(takeFront(), Json::array()) << "the page was told something before any change";
    struct Step {
        const char* what;
        const char* command;  // $OURS and $OTHER are the two windows' X ids
        bool front;
    };
    const Step steps[] = {
        {"another window activated", "xdotool windowactivate --sync $OTHER", false},
        {"the client activated again", "xdotool windowactivate --sync $OURS", true},
        {"minimised", "xdotool windowminimize --sync $OURS", false},
        {"restored and activated", "xdotool windowactivate --sync $OURS", true},
        {"another workspace shown", "xdotool set_desktop 1", false},
        {"its workspace shown again",
         "xdotool set_desktop 0 && xdotool windowactivate --sync $OURS", true},
        {"moved to another workspace", "xdotool set_desktop_for_window $OURS 2", false},
        {"moved back and activated",
         "xdotool set_desktop_for_window $OURS 0 && xdotool windowactivate --sync $OURS", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(runWhilePumping(step.command), 0);
        EXPECT_EQ(frontEventsUntil(step.front), Json::array({step.front}));
    }
}

TEST_F(FrontTest, AWindowLaidOverTheClientWithoutTheFocusSendsItBehind) {
    // Whether this display reports a fully covered window at all, on a window
    // of the test's own.
    otherFullyObscured_ = false;
    GtkWidget* probe = coverWindow(gtk_widget_get_window(other_));
    bool reported = pumpUntil([] { return otherFullyObscured_; }, 3s);
    gtk_widget_destroy(probe);
    if (!reported) GTEST_SKIP() << "this display does not report a fully covered window";
    bringToFront();

    GdkWindow* ours = gdk_x11_window_lookup_for_display(gdk_display_get_default(),
                                                        std::stoul(shell_->parentHandle()));
    ASSERT_NE(ours, nullptr);
    GtkWidget* cover = coverWindow(ours);
    EXPECT_EQ(frontEventsUntil(false), Json::array({false}));
    gtk_widget_destroy(cover);
    EXPECT_EQ(frontEventsUntil(true), Json::array({true}));
}

// A reloaded page (as after the web process ended) is told where the window
// stands, once.
TEST_F(FrontTest, AReloadedPageIsToldOnce) {
    bringToFront();
    ASSERT_TRUE(eval("window.frontEvents = undefined; location.reload(); return '';").has_value());
    EXPECT_EQ(frontEventsUntil(true), Json::array({true}));
}

}  // namespace
