// What each endless effect of the page costs in the real window and web view:
// the embedded page in the main view, connected, with statistics arriving
// every second from a scripted backend; one effect switched off at a time by
// a style sheet added to the page. Run it on a display with a window manager
// (bench/window_bench.sh does):
//   effects_cost [SECONDS]      (default 20 per variant)
// Prints, per variant, the CPU time of this process (the window) and of its
// children (web and network processes) per second of wall time.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_window.h"
#include "dispatcher.h"
#include "frontend_assets.h"
#include "gl_renderer.h"
#include "gpu_policy.h"
#include "shell.h"

namespace {

using namespace telmir;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs non-blocking iterations with a 1 ms sleep between checks; returns false once the limit
// passes with done() still false.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds span) {
    // Blocks between events like the client's own main loop; the timeout
    // ends it even when nothing else happens.
    bool over = false;
    // The flag lives in this frame. The loop below does not return until the source has fired and
    // removed itself, so the pointer is not used after the frame ends.
    g_timeout_add(
        static_cast<guint>(span.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
}

// Scripted answers of a signed-in, connected account.
CallOutcome answer(std::string_view name) {
    // A name not listed below still gets ok with a default result.
    CallOutcome o;
    o.ok = true;
    if (name == "Account") {
        o.result = Json{{"logged_in", true},
                        {"email", "user@example.com"},
                        {"active", true},
                        {"subscription_until", "2030-06-15T12:00:00Z"}};
    } else if (name == "Status") {
        o.result = Json{{"connected", true},
                        {"server_host", "srv.example.com"},
                        {"server_port", 443},
                        {"active_node", ""},
                        {"last_error", ""}};
    } else if (name == "Mode") {
        o.result = "tun";
    } else if (name == "SelectedNode") {
        o.result = "";
    } else if (name == "GetStats") {
        // The counter grows with each call, so every reply differs: the third call gives
        // speed_down 2621440 + 3 * 1024 = 2624512.
        static long long n = 0;
        ++n;
        o.result = Json{{"speed_down", 2621440 + n * 1024},
                        {"speed_up", 348160 + n * 512},
                        {"session_down", 1395864371 + n * 2621440},
                        {"session_up", 96468992 + n * 348160},
                        {"limit_bytes", 107374182400LL}};
    }
    return o;
}

// Breadth-first over /proc/<pid>/task/<tid>/children. The list grows while it is walked, so it is
// indexed, since push_back could invalidate iterators; ec keeps a task or process that has
// vanished from throwing.
std::vector<int> processTree(int root) {
    std::vector<int> all{root};
    for (size_t i = 0; i < all.size(); ++i) {
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(all[i]) + "/task", ec)) {
            std::ifstream children(task.path() / "children");
            int child = 0;
            while (children >> child) all.push_back(child);
        }
    }
    return all;
}

// Parsing starts after the last ')' because the command name in parentheses can hold spaces or
// parentheses; +2 skips ") ". Counting from the state field as 0, index 11 is utime and 12 is
// stime, in clock ticks. An unreadable file yields 0.
long long ticksOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> f; ++i) {
        if (i == 11) utime = std::stoll(f);
        if (i == 12) stime = std::stoll(f);
    }
    return utime + stime;
}

// Repaints of the web view as the window draws them.
struct Draws {
    long long frames = 0;
    long long pixels = 0;
} draws;

// Adds the area of each clip rectangle of this paint to the pixel total. Returning FALSE lets the
// default drawing go on.
gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_rectangle_list_t* rects = cairo_copy_clip_rectangle_list(cr);  // owned
    if (rects->status == CAIRO_STATUS_SUCCESS) {
        for (int i = 0; i < rects->num_rectangles; ++i)
            draws.pixels +=
                static_cast<long long>(rects->rectangles[i].width * rects->rectangles[i].height);
    }
    cairo_rectangle_list_destroy(rects);
    ++draws.frames;
    return FALSE;
}

struct Variant {
    const char* name;
    const char* css;
};

// The first entry adds no style, so it is the baseline for the others; each later entry stops one
// group of animations.
const Variant kVariants[] = {
    {"all effects", ""},
    {"without the scan-line drift", ".scanlines::before { animation: none !important; }"},
    {"without the flicker", "body { animation: none !important; }"},
    {"without drift and flicker", ".scanlines::before, body { animation: none !important; }"},
    {"without the glitch copies",
     ".logo::before, .logo::after, .state-text::before, .state-text::after "
     "{ animation: none !important; }"},
    {"without the subline blink", ".logo-sub span { animation: none !important; }"},
    {"without the dot pulse",
     ".dot.connected, .dot.connected::before, .dot.connected::after "
     "{ animation: none !important; }"},
    {"without any endless effect", "*, *::before, *::after { animation: none !important; }"},
};

}  // namespace

int main(int argc, char** argv) {
    // Prints the GL renderer name and which path the GPU policy picks for it, then exits without
    // opening a window.
    if (argc == 2 && std::string_view(argv[1]) == "--renderer") {
        std::string name = glRendererName();
        std::printf("%s (%s)\n", name.empty() ? "none" : name.c_str(),
                    gpuPolicyForRenderer(name) == GpuPolicy::Never
                        ? "painted without the compositor"
                        : "composited by the engine");
        return 0;
    }
    // atoi yields 0 for text that is not a number, so a missing, bad or nonpositive value falls
    // back to 20 seconds per variant.
    int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (seconds <= 0) seconds = 20;
    // Overwrite is 0, so an offline setting already in the environment is kept.
    setenv("TELMIR_WEB_OFFLINE", "1", 0);
    Shell::prepareProcess();

    ShellConfig config;
    config.window = clientWindow();
    config.window.title = "TELMIR effects";
    config.assets = frontendAssets();
    config.operations = Dispatcher::operations();
    // Every call is answered at once, on the calling thread, from the scripted table.
    config.call = [](std::string name, Json, std::function<void(CallOutcome)> done) {
        done(answer(name));
    };
    auto shell = Shell::create(std::move(config));
    if (!shell) {
        std::fprintf(stderr, "effects_cost: %s\n", shell.error().text().c_str());
        return 1;
    }
    Shell& s = **shell;
    if (!pumpUntil([&] { return s.firstLoadFinishedForTesting(); }, 30s)) {
        std::fprintf(stderr, "effects_cost: the page never loaded\n");
        return 1;
    }
    // One more second of events after the first load, before the window is brought to the front.
    pumpFor(1000ms);
    // In front, as a user looking at it.
    if (std::system("xdotool search --onlyvisible --name '^TELMIR effects$' windowactivate --sync "
                    ">/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "effects_cost: cannot activate the window\n");
    }

    // A draw handler is attached to the child of each toplevel; the list is freed right after,
    // while the windows stay with GTK.
    GList* toplevels = gtk_window_list_toplevels();  // owned list, borrowed windows
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child != nullptr) g_signal_connect(child, "draw", G_CALLBACK(onDraw), nullptr);
    }
    g_list_free(toplevels);

    const long hz = sysconf(_SC_CLK_TCK);
    std::printf("effects_cost: main view, connected; CPU over %d s each, %% of a core\n", seconds);
    // Further variants from the command line: "name=css".
    std::vector<std::pair<std::string, std::string>> variants;
    for (const Variant& v : kVariants) variants.emplace_back(v.name, v.css);
    // Variants from argv[2] on, as name=css; argv[1] is the seconds, and an argument with no '='
    // is skipped.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq != std::string::npos) variants.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    }
    // Drops every built-in variant except the baseline, leaving the baseline and the command-line
    // ones.
    if (const char* only = std::getenv("EFFECTS_ONLY_EXTRA"); only && *only == '1')
        variants.erase(variants.begin() + 1, variants.begin() + std::size(kVariants));
    for (const auto& v : variants) {
        bool done = false;
        std::string animations;
        // Dumping as JSON turns the style text into a quoted string literal that the script can
        // embed as is.
        std::string css = Json(v.second).dump();
        // A sheet made in script: the page's security policy refuses style
        // elements.
        s.evaluateForTesting(
            "const sheet = new CSSStyleSheet(); sheet.replaceSync(" + css +
                "); document.adoptedStyleSheets = [sheet];"
                "await new Promise((r) => setTimeout(r, 1000));"
                "return document.getAnimations().map((a) => a.animationName + ' ' +"
                " a.playState).join(', ');",
            [&](Result<std::string> r) {
                done = true;
                animations = r ? *r : r.error().text();
            });
        // Waits up to 10 s for the script; on timeout the run goes on, and animations stays empty
        // unless the callback fires later.
        pumpUntil([&] { return done; }, 10s);
        pumpFor(2000ms);

        // The process tree is taken once, before the span; processes started during the span are
        // not counted.
        int self = getpid();
        auto tree = processTree(self);
        std::vector<long long> before;
        for (int p : tree) before.push_back(ticksOf(p));
        draws = {};
        auto t0 = Clock::now();
        pumpFor(std::chrono::seconds(seconds));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        long long ui = 0, rest = 0;
        for (size_t i = 0; i < tree.size(); ++i) {
            // A pid that ended or was reused can read lower than before; the drop is counted as 0.
            // Index 0 is this process, the window.
            long long d = ticksOf(tree[i]) - before[i];
            if (d < 0) d = 0;
            (i == 0 ? ui : rest) += d;
        }
        // Ticks divided by hz give CPU seconds; divided by wall and times 100 they give percent of
        // a core. Example: 250 ticks at hz 100 over 20 s is 12.5.
        auto pct = [&](long long t) { return 100.0 * double(t) / double(hz) / wall; };
        std::printf(
            "  %-30s %6.2f  (window %.2f, web and network processes %.2f); %.1f repaints/s, "
            "%.0f%% of the window each\n",
            v.first.c_str(), pct(ui + rest), pct(ui), pct(rest), double(draws.frames) / wall,
            draws.frames ? 100.0 * double(draws.pixels) / double(draws.frames) / (460.0 * 720.0)
                         : 0.0);
        if (std::getenv("EFFECTS_SHOW_ANIMATIONS")) std::printf("    %s\n", animations.c_str());
        std::fflush(stdout);
    }
    return 0;
}
