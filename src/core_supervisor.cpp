#include "core_supervisor.h"

#include <exception>
#include <mutex>
#include <thread>

#include "core_files.h"
#include "platform_paths.h"

namespace fs = std::filesystem;

namespace {

// Cancelling terminates the process started in this context, if any. Used
// only under the supervisor's lock.
struct RunContext {
    std::shared_ptr<ChildProcess> process;

    void cancel() {
        if (process) process->terminate();
    }
};

std::string withPath(const char* format, const fs::path& path) {
    std::string text(format);
    if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, path.string());
    return text;
}

}  // namespace

struct CoreSupervisor::State {
    std::mutex mu;
    std::shared_ptr<ChildProcess> cmd;
    std::function<void()> cancel;
    fs::path confPath;
    bool connected = false;
    std::string lastError;
};

CoreSupervisor::CoreSupervisor(CoreTraits traits)
    : traits_(std::move(traits)), state_(std::make_shared<State>()) {}

CoreSupervisor::~CoreSupervisor() {
    Stop();
}

Result<void> CoreSupervisor::start(const std::function<Json()>& buildConfig) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    if (s.connected) return fail("already connected");

    std::string text;
    try {
        text = dumpIndented(buildConfig());
    } catch (const std::exception& e) {
        return failWrap(traits_.encodeError, Error(e.what()));
    }

    auto tempDir = privateTempDir();
    fs::path conf = tempDir ? *tempDir / traits_.configFileName : fs::path(traits_.configFileName);
    if (!tempDir) return failWrap(withPath(traits_.writeError, conf), tempDir.error());
    // The file holds the account's user id: owner-only, and never written
    // through a link planted under its name.
    if (auto w = writePrivateFile(conf, text); !w) {
        return failWrap(withPath(traits_.writeError, conf), w.error());
    }
    s.confPath = conf;

    auto exe = traits_.findExecutable();
    if (!exe) return fail(exe.error());

    auto context = std::make_shared<RunContext>();
    s.cancel = [context] { context->cancel(); };

    std::vector<std::string> args = traits_.argsBeforeConfig;
    args.push_back(conf.string());
    auto started = startHidden(exe->fd, exe->path, args);
    if (!started) {
        s.cancel();
        return failWrap(traits_.startError, started.error());
    }
    std::shared_ptr<ChildProcess> process = *started;
    context->process = process;

    // The watcher needs the lock held here before it can look at the state,
    // so it may start before the state names its process.
    try {
        std::thread([state = state_, process, message = std::string(traits_.exitMessage)] {
            process->wait();
            std::lock_guard lock(state->mu);
            if (state->cmd == process) {
                state->connected = false;
                state->lastError = message;
            }
        }).detach();
    } catch (const std::exception& e) {
        s.cancel();
        process->wait();
        return failWrap(traits_.startError, Error(e.what()));
    }

    s.cmd = std::move(process);
    s.connected = true;
    s.lastError.clear();
    return {};
}

Result<void> CoreSupervisor::Stop() {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    if (!s.connected) return {};
    if (s.cancel) s.cancel();
    if (s.cmd) s.cmd->terminate();
    s.cmd.reset();
    s.cancel = nullptr;
    s.connected = false;
    if (!s.confPath.empty()) {
        removeFile(s.confPath);
        s.confPath.clear();
    }
    return {};
}

bool CoreSupervisor::IsConnected() {
    std::lock_guard lock(state_->mu);
    return state_->connected;
}

std::string CoreSupervisor::LastError() {
    std::lock_guard lock(state_->mu);
    return state_->lastError;
}
