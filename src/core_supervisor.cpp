#include "core_supervisor.h"

#include <exception>
#include <mutex>
#include <thread>

#include "core_files.h"
#include "log.h"
#include "platform_paths.h"

namespace telmir {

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

// One line of a core's output made fit for the log: no terminal colour
// codes, the account's ids masked. logLine escapes what control characters
// are left, so a line can never forge another.
std::string logSafe(std::string_view raw, const std::vector<std::string>& secrets) {
    std::string line;
    for (size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == 0x1b && i + 1 < raw.size() && raw[i + 1] == '[') {
            size_t end = i + 2;
            while (end < raw.size() && !(raw[end] >= 0x40 && raw[end] <= 0x7e)) ++end;
            i = end;
            continue;
        }
        line += static_cast<char>(c);
    }
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t at = line.find(secret); at != std::string::npos;
             at = line.find(secret, at + 3)) {
            line.replace(at, secret.size(), "***");
        }
    }
    return line;
}

// The core's own reason, which its exit message alone does not give.
void logCoreEnd(const char* name, const ExitReport& report,
                const std::vector<std::string>& secrets) {
    logLine(std::string(name) + " stopped by itself: " + report.status);
    std::string_view tail = report.outputTail;
    // A tail cut at the front starts inside a line: drop that piece.
    if (tail.size() >= ChildProcess::kOutputTail) {
        size_t nl = tail.find('\n');
        tail = nl == std::string_view::npos ? std::string_view{} : tail.substr(nl + 1);
    }
    std::vector<std::string_view> lines;
    while (!tail.empty()) {
        size_t nl = tail.find('\n');
        std::string_view line = tail.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        tail.remove_prefix(nl + 1);
    }
    constexpr size_t kLastLines = 10;
    size_t from = lines.size() > kLastLines ? lines.size() - kLastLines : 0;
    for (size_t i = from; i < lines.size(); ++i) {
        logLine(std::string(name) + ": " + logSafe(lines[i], secrets));
    }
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

Result<void> CoreSupervisor::start(const std::function<Json()>& buildConfig,
                                   std::vector<std::string> secrets) {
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
    auto started = startHidden(exe->file, exe->path, args,
                               exe->raisedRights ? ChildTie::guarded : ChildTie::direct);
    if (!started) {
        s.cancel();
        logLine(std::string(traits_.startError) + ": " + started.error().text());
        return failWrap(traits_.startError, started.error());
    }
    std::shared_ptr<ChildProcess> process = *started;
    context->process = process;

    // The watcher needs the lock held here before it can look at the state,
    // so it may start before the state names its process.
    try {
        std::thread([state = state_, process, message = std::string(traits_.exitMessage),
                     name = traits_.name, secrets = std::move(secrets)] {
            ExitReport report = process->wait();
            bool unexpected = false;
            {
                std::lock_guard lock(state->mu);
                if (state->cmd == process) {
                    state->connected = false;
                    state->lastError = message;
                    unexpected = true;
                }
            }
            if (unexpected) logCoreEnd(name, report, secrets);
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
    if (s.cmd && traits_.stopGrace.count() > 0) s.cmd->stop(traits_.stopGrace);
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

}  // namespace telmir
