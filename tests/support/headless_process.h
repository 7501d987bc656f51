// telmir-headless as a child process: JSON lines over its standard input
// and output, standard error into a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json_util.h"

using namespace telmir;

namespace apptest {

// Owns one child: in_ writes to its standard input and out_ reads its standard output; readLine,
// nextAnswer and answerTo share buffer_ and pending_, so answers read while waiting for one id
// stay available for later waits.
class HeadlessProcess {
  public:
    HeadlessProcess() = default;
    HeadlessProcess(const HeadlessProcess&) = delete;
    HeadlessProcess& operator=(const HeadlessProcess&) = delete;
    ~HeadlessProcess() {
        // Closing input first gives the child end-of-file, but it is then killed with SIGKILL at
        // once and reaped, so no zombie outlives the object.
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Starts the binary with exactly `env`; false with errno on failure.
    bool start(const std::string& binary, const std::vector<std::string>& env,
               const std::filesystem::path& stderrFile) {
        stderrFile_ = stderrFile;
        int in[2], out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 onto descriptors 0 and
        // 1 makes copies without that flag, which the child does keep.
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Standard error goes straight to a file truncated at each start, which stderrText reads
        // back.
        posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The copies give posix_spawn the non-const char pointers it takes without touching the
        // caller's strings; envp ends with the null entry it requires.
        std::vector<std::string> envCopy = env;
        std::vector<char*> envp;
        for (auto& e : envCopy) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = binary;
        char* argv[] = {bin.data(), nullptr};
        int rc = ::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // On a failed spawn pid_ is -1, so signal, killHard and waitExit do nothing; errno carries
        // the code posix_spawn returned.
        if (rc != 0) {
            pid_ = -1;
            errno = rc;
            return false;
        }
        return true;
    }

    void send(std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        const char* p = text.data();
        size_t left = text.size();
        // Loops because a pipe write can be partial; a failed write, or input already closed,
        // drops the rest of the line silently.
        while (left > 0 && in_ >= 0) {
            ssize_t n = ::write(in_, p, left);
            if (n <= 0) return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

    // Sends a call; returns its id.
    int64_t call(std::string_view name, const Json& args = Json::array()) {
        // Ids start at 1 and rise by one per call, so each answer can be matched to its call.
        const int64_t id = nextId_++;
        send(Json{{"id", id}, {"call", name}, {"args", args}}.dump());
        return id;
    }

    // The next answer line, parsed (discarded JSON when it was not JSON).
    std::optional<Json> nextAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto line = readLine(timeout);
        if (!line) return std::nullopt;
        // The non-throwing parse turns a line that is not JSON into a discarded value instead of
        // an exception.
        return Json::parse(*line, nullptr, false);
    }

    // Waits for the answer to `id`, keeping others for later.
    std::optional<Json> answerTo(int64_t id,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // Answers set aside by earlier waits are checked first, in arrival order.
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if ((*it)["id"] == id) {
                Json found = std::move(*it);
                pending_.erase(it);
                return found;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // The remaining time is recomputed each pass, so the whole wait, not each line, is
            // bounded by timeout.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto answer = nextAnswer(left);
            if (!answer) return std::nullopt;
            // Lines that are not objects, or carry another id, are queued in pending_ for later
            // answerTo calls; nextAnswer never sees them again.
            if (answer->is_object() && (*answer)["id"] == id) return answer;
            pending_.push_back(std::move(*answer));
        }
    }

    Json roundTrip(std::string_view name, const Json& args = Json::array()) {
        auto a = answerTo(call(name, args));
        // A timeout or end of output yields a default, null Json.
        return a ? *a : Json();
    }

    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Lines split on newline only; a partial line stays in buffer_ until the rest arrives.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            // An interrupted poll retries with the time left recomputed above.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            // End-of-file or a read error ends the wait with no line, even when buffer_ holds a
            // partial one.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void closeInput() {
        // Setting in_ to -1 makes repeated calls harmless and stops later sends.
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // Sends `sig` to the host.
    bool signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

    // Ends the host at once, as a crash or `kill -9` would, and collects it.
    void killHard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // pid_ of -1 keeps the destructor and waitExit from signalling or waiting on an id already
        // reaped.
        pid_ = -1;
    }

    // Waits for the exit; the exit status, or -1 on a timeout or a signal.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            // WNOHANG checks every 5 ms instead of blocking, so the deadline can be kept.
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                // A death by signal also gives -1, the same as a timeout.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            ::usleep(5000);
        }
        // Also reached when the child never started or was already collected.
        return -1;
    }

    // Everything left on standard output after the process ended.
    std::string drainOutput() {
        // Buffered text from readLine comes first; the reads then run until end-of-file, which
        // blocks while the child still holds its output open.
        std::string rest = buffer_;
        buffer_.clear();
        char chunk[4096];
        while (out_ >= 0) {
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) break;
            rest.append(chunk, static_cast<size_t>(n));
        }
        return rest;
    }

    std::string stderrText() const {
        // Reads the whole file each time, so the text covers everything written since the last
        // start.
        std::ifstream in(stderrFile_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int64_t nextId_ = 1;
    std::string buffer_;
    // Answers read while waiting for another id; only answerTo takes them out.
    std::deque<Json> pending_;
    std::filesystem::path stderrFile_;
};

}  // namespace apptest
