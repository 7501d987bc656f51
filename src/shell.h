// The window shell: one window hosting the embedded page in a web view, with
// `App`'s operations bound to the page. The platform backend lives in
// shell_<platform>.cpp; this is all the entry point (and the window tests)
// see of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "call_outcome.h"
#include "errors.h"
#include "frontend_assets.h"
#include "json_util.h"

namespace telmir {

struct WindowSettings {
    std::string title;
    int width = 0;
    int height = 0;
    int minWidth = 0;
    int minHeight = 0;
    // Painted under the page until it draws.
    uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct ShellConfig {
    WindowSettings window;
    // The page's file tree; "index.html" is served at the root.
    std::span<const FrontendAsset> assets;
    // Names published as async functions on `window.App`.
    std::vector<std::string> operations;
    // Runs one page call; `done` may be called on any thread, at most once.
    std::function<void(std::string name, Json args, std::function<void(CallOutcome)> done)> call;
    // Called on the main thread once the web view exists and the page has
    // begun loading; whoever needs a task of its own starts it.
    std::function<void(void* ctx)> onStartup;
    // Called on the main thread after the window has been destroyed.
    std::function<void(void* ctx)> onShutdown;
};

class Shell {
  public:
    // Sets what the web engine reads from this process's environment; call
    // it before any thread starts, since setting the environment races with
    // every read of it.
    static void prepareProcess();

    // Creates the window (hidden) and the web view and begins loading the
    // page. Fails when there is no display or the web view cannot be made.
    static Result<std::unique_ptr<Shell>> create(ShellConfig config);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Calls onStartup, runs the main loop until the window is closed, then
    // calls onShutdown. Fails, without onShutdown, when the web view dies or
    // the page fails before its first load has finished.
    Result<void> run();

    // Brings the window to the front; may be called from any thread.
    void presentFromAnyThread();

    // The window as other programs' dialogs name their parent (an X11 window
    // id in decimal); empty where the display offers no such name.
    std::string parentHandle() const;

    // Test hooks: they drive the same window and web view.
    // Runs `body` as the body of an async function in the page's world and
    // hands back its result (which must be a string) or the failure's text.
    void evaluateForTesting(const std::string& body, std::function<void(Result<std::string>)> done);
    bool firstLoadFinishedForTesting() const;
    void closeForTesting();

  private:
    struct Impl;
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace telmir
