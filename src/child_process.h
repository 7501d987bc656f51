// A hidden child process owned by the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"

namespace telmir {

// A program file held open from the moment it was checked or found:
// starting it runs exactly that file, whatever happens to its path meanwhile.
// The platform's handle (a descriptor on Linux, a HANDLE on Windows), closed
// on destruction.
class ProgramFile {
  public:
    using Native = std::intptr_t;
    static constexpr Native kNone = -1;

    ProgramFile() = default;
    explicit ProgramFile(Native handle) : handle_(handle) {}
    ProgramFile(ProgramFile&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}
    ProgramFile& operator=(ProgramFile&& o) noexcept {
        if (this != &o) reset(std::exchange(o.handle_, kNone));
        return *this;
    }
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;
    ~ProgramFile() { reset(); }

    Native native() const { return handle_; }
    explicit operator bool() const { return handle_ != kNone; }
    void reset(Native handle = kNone);

  private:
    Native handle_ = kNone;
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

// Same, but runs the program already open as `executable`, so the program
// that runs is exactly the one that was opened, whatever happens to its path
// meanwhile. `argv0` is the name the program sees as argv[0].
Result<std::shared_ptr<ChildProcess>> startHidden(const ProgramFile& executable,
                                                  const std::filesystem::path& argv0,
                                                  const std::vector<std::string>& args,
                                                  ChildTie tie = ChildTie::direct);

}  // namespace telmir
