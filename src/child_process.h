// A hidden child process owned by the client.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"

// An owned file descriptor, closed on destruction.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// The text of a system error number (errno / GetLastError) as an error value.
Error systemError(int code);

// How a child ended, for the log.
struct ExitReport {
    std::string status;      // "exit status 1", "killed by signal 9"
    int exitCode = -1;       // the exit status when it exited, else -1
    std::string outputTail;  // the last bytes it wrote to its standard output and error
};

class ChildProcess {
  public:
    // What is kept of a child's output: enough for its last lines.
    static constexpr size_t kOutputTail = 8192;

    virtual ~ChildProcess() = default;
    // Ends the process at once; no orderly shutdown. Idempotent, and never
    // signals another process that reused the id after this one was collected.
    virtual void terminate() = 0;
    // Asks the process to end in order (it may undo what it changed in the
    // system), gives it up to `grace`, then ends it at once. Returns when it
    // has ended; leaves the collecting to the one who waits.
    virtual void stop(std::chrono::milliseconds grace) = 0;
    // Blocks until the process has ended and collects it, reading its
    // output meanwhile so that it never blocks on a full pipe. Only one
    // caller (the exit watcher) may wait.
    virtual ExitReport wait() = 0;
    virtual int pid() const = 0;
};

// Starts `executable` with `args` (argv[1..]); no window/terminal, standard
// input on the null device, standard output and error kept by wait() (the
// last kOutputTail bytes: the cores say why they stop on either), the
// client's environment and working folder.
// The child dies with the client, for whatever reason the client ends.
Result<std::shared_ptr<ChildProcess>> startHidden(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& args);

// How a child is tied to the client's life. The kernel forgets a child's tie
// to its parent when the child runs a program with raised rights (file
// capabilities): such a program is started under a small guard process of
// the client's own rights, which holds the tie, forwards the request to end
// in order and ends the program with itself. Signals reach both through
// their process group.
enum class ChildTie { direct, guarded };

// How long a guard lets its program end in order once the client has gone.
inline constexpr std::chrono::milliseconds kGuardGrace{3000};

// Same, but runs the program already open as `executable` (a descriptor opened
// for reading or with O_PATH), so the program that runs is exactly the one
// that was opened, whatever happens to its path meanwhile. `argv0` is the
// name the program sees as argv[0].
Result<std::shared_ptr<ChildProcess>> startHidden(const OwnedFd& executable,
                                                  const std::filesystem::path& argv0,
                                                  const std::vector<std::string>& args,
                                                  ChildTie tie = ChildTie::direct);
