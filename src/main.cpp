// Entry point of the window client: the backend object, then the window
// shell with the embedded page bound to it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app.h"
#include "client_window.h"
#include "command_line.h"
#include "data_protection.h"
#include "dispatcher.h"
#include "frontend_assets.h"
#include "instance.h"
#include "log.h"
#include "shell.h"
#include "singbox.h"
#include "tunnel_rights.h"

using namespace telmir;

namespace {

// Ends the process without running destructors: page calls still in flight
// use the backend on their own tasks and end with the process.
[[noreturn]] void exitNow() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

// The window a later start asks to see; set once it exists.
std::atomic<Shell*> shownShell{nullptr};

}  // namespace

constexpr const char* kHelp = R"(
The TELMIR client: one window; sign in with your account on the service's
site, choose tunnel or proxy mode, connect.

Options:
  --version            print the version and exit
  --help               print this text and exit
  --authorize-tunnel   (run as root by pkexec, when tunnel mode first asks)
                       let the calling user's tunnel mode run sing-box with
                       network rights

Environment:
  TELMIR_PKEXEC       the authorisation prompt (default: /usr/bin/pkexec)
  TELMIR_SITE_URL     the service site's address (default: the built-in one)
  TELMIR_WEB_CONSOLE  1: the page's console messages go to standard error
  DISPLAY             the X display to open the window on

The log goes to standard error.
)";

int main(int argc, char** argv) {
    // Before anything that needs a display or the user's files.
    auto command = readCommandLine({argv + 1, argv + argc}, "telmir", kHelp);
    if (command.authorizeTunnel) std::_Exit(authorizeTunnel(singboxProgram()));
    if (!command.run) std::_Exit(reportCommandLine(command));
    Shell::prepareProcess();
    // A second start shows the first client's window instead of running a
    // second client beside it.
    auto instance = InstanceLock::acquire([] {
        if (Shell* shell = shownShell.load()) shell->presentFromAnyThread();
    });
    if (!instance) {
        if (instance.error().text() == InstanceLock::kAnotherClient) {
            InstanceLock::askRunningToRaise();
            std::fprintf(stderr,
                         "TELMIR is already running: its window was brought to the front\n");
            exitNow();
        }
        logLine("warning: single-instance lock: " + instance.error().text());
    }

    std::shared_ptr<App> app = NewApp();
    // The page's first calls may come before startup has restored the session.
    app->expectStartup();
    // Lives until the process ends, like every task that uses it.
    auto* dispatcher = new Dispatcher(app);

    ShellConfig config;
    config.window = clientWindow();
    config.assets = frontendAssets();
    config.operations = Dispatcher::operations();
    config.call = [dispatcher](std::string name, Json args, std::function<void(CallOutcome)> done) {
        dispatcher->dispatch(std::move(name), std::move(args), std::move(done));
    };
    config.onStartup = [app](void* ctx) {
        std::thread([app, ctx] { app->startup(ctx); }).detach();
    };
    config.onShutdown = [app](void* ctx) { app->shutdown(ctx); };

    auto shell = Shell::create(std::move(config));
    if (!shell) {
        std::fprintf(stderr, "Error: %s\n", shell.error().text().c_str());
        exitNow();
    }
    shownShell.store(shell->get());
    // The keyring's questions (its password, or creating one) sit on this
    // window instead of floating as a window of nobody's.
    setKeyQuestionParent((*shell)->parentHandle());
    if (auto ran = (*shell)->run(); !ran) {
        std::fprintf(stderr, "Error: %s\n", ran.error().text().c_str());
    }
    exitNow();
}
