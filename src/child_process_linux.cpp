// Hidden child processes on Linux.
//
// Children are forked by one spawner thread that lives as long as the client:
// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, so
// forking from a short-lived task thread would kill the core with that task.
// The spawner is reached through a pipe and answers through a pipe of the
// request's own, so a caller holding its own lock never takes a second one.
//
// A program with file capabilities loses PR_SET_PDEATHSIG at its exec, so it
// runs under a guard: the forked child stays the client's own code, keeps
// the tie and ends the program when the client goes (see runGuard).
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "child_process.h"
#include "owned_fd_linux.h"

extern char** environ;

namespace telmir {

void ProgramFile::reset(Native handle) {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = handle;
}

Error systemError(int code) {
    return Error(std::system_category().message(code));
}

namespace {

struct SpawnRequest {
    int execFd = -1;
    char* const* argv = nullptr;
    int outputFd = -1;  // becomes the child's standard output and error; -1: the null device
    int replyFd = -1;   // receives one SpawnReply
    bool guarded = false;
};

struct SpawnReply {
    pid_t pid = -1;
    int error = 0;
};

// Marks every descriptor from 3 up close-on-exec without closing it, so the
// program descriptor stays usable by fexecve and vanishes with the exec.
void markAllCloexec() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit lim {};
    rlim_t max = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        lim.rlim_cur < max) {
        max = lim.rlim_cur;
    }
    for (rlim_t fd = 3; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

void writeErrno(int fd, int err) {
    while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
}

// Closes every descriptor from 3 up except `keepA` and `keepB`.
void closeAllBut(int keepA, int keepB) {
    int lo = std::min(keepA, keepB), hi = std::max(keepA, keepB);
    auto closeFrom = [](unsigned first, unsigned last) {
        if (first > last) return;
        if (::close_range(first, last, 0) == 0) return;
        unsigned top = std::min(last, 65535U);
        for (unsigned fd = first; fd <= top; ++fd) ::close(static_cast<int>(fd));
    };
    closeFrom(3, static_cast<unsigned>(lo) - 1);
    closeFrom(static_cast<unsigned>(lo) + 1, static_cast<unsigned>(hi) - 1);
    closeFrom(static_cast<unsigned>(hi) + 1, ~0U);
}

// Ends the calling process the way `status` says its program ended.
[[noreturn]] void endLike(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// The guard, in the forked child: a session leader whose standard streams are
// already in place. Starts the program as its own child and mirrors its end.
// A request to end (from the client's stop, or the parent-death signal when
// the client is gone) is passed on; after kGuardGrace the program is killed.
// SIGUSR1 is the client's "end it at once". Only async-signal-safe calls.
[[noreturn]] void runGuard(int execFd, char* const* argv, int errWrite, pid_t parent) {
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1}) {
        sigaddset(&watched, sig);
    }
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) < 0) {
        writeErrno(errWrite, errno);
        ::_exit(127);
    }
    if (::getppid() != parent) ::_exit(127);
    // Nothing of the client's stays open in the guard: no lock, socket or pipe
    // of the client's may outlive it here.
    closeAllBut(execFd, errWrite);

    pid_t guard = ::getpid();
    pid_t program = ::fork();
    if (program < 0) {
        writeErrno(errWrite, errno);
        ::_exit(127);
    }
    if (program == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        // Until the exec clears it: the program never outlives a guard that
        // died before it ran.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) err = errno;
        if (err == 0 && ::getppid() != guard) ::_exit(127);
        if (err == 0 && ::fcntl(execFd, F_SETFD, 0) < 0) err = errno;
        if (err == 0) {
            ::fexecve(execFd, argv, environ);
            err = errno;
        }
        writeErrno(errWrite, err);
        ::_exit(127);
    }
    // The start is reported once the program's copy of the error pipe closes
    // on its exec; the guard's copy and the program file go now.
    ::close(execFd);
    ::close(errWrite);
    // The client reads the output pipe until the program's end, not the guard's.
    ::dup2(0, 1);
    ::dup2(0, 2);

    bool ending = false;
    for (;;) {
        siginfo_t info{};
        int sig = ::sigwaitinfo(&watched, &info);
        if (sig < 0) continue;
        if (sig == SIGCHLD) {
            int status = 0;
            pid_t r = ::waitpid(program, &status, WNOHANG);
            if (r == program) endLike(status);
        } else if (sig == SIGALRM || sig == SIGUSR1) {
            ::kill(program, SIGKILL);
        } else if (!ending) {
            ending = true;
            ::kill(program, SIGTERM);
            ::alarm(static_cast<unsigned>((kGuardGrace.count() + 999) / 1000));
        }
    }
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void childAfterFork(const SpawnRequest& req, pid_t parent, int devNull, int errWrite) {
    // A client started with closed standard streams hands out 0-2 for its own
    // descriptors; move ours out of the way of the three dup2 below.
    if (errWrite < 3) errWrite = ::fcntl(errWrite, F_DUPFD_CLOEXEC, 3);
    int execFd = req.execFd < 3 ? ::fcntl(req.execFd, F_DUPFD_CLOEXEC, 3) : req.execFd;
    if (devNull < 3) devNull = ::fcntl(devNull, F_DUPFD_CLOEXEC, 3);
    int output = req.outputFd < 0 ? devNull : req.outputFd;
    if (output < 3) output = ::fcntl(output, F_DUPFD_CLOEXEC, 3);

    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int err = 0;
    if (::setsid() < 0) err = errno;
    for (int fd = 0; err == 0 && fd < 3; ++fd) {
        if (::dup2(fd == 0 ? devNull : output, fd) < 0) err = errno;
    }
    if (err == 0 && req.guarded) runGuard(execFd, req.argv, errWrite, parent);
    // Dies with the client; if the client is already gone, the signal was
    // missed, which getppid() reveals.
    if (err == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) err = errno;
    if (err == 0 && ::getppid() != parent) ::_exit(127);
    if (err == 0) {
        markAllCloexec();
        // A program that is a script is read by its interpreter through
        // /dev/fd/N: the checked descriptor has to outlive the exec.
        if (::fcntl(execFd, F_SETFD, 0) < 0) err = errno;
    }
    if (err == 0) {
        ::fexecve(execFd, req.argv, environ);
        err = errno;
    }
    writeErrno(errWrite, err);
    ::_exit(127);
}

SpawnReply spawnNow(const SpawnRequest& req) {
    OwnedFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return {.error = errno};
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) < 0) return {.error = errno};
    OwnedFd errRead(pipeFds[0]), errWrite(pipeFds[1]);

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return {.error = errno};
    if (pid == 0) childAfterFork(req, parent, devNull.get(), errWrite.get());

    errWrite.reset();
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(errRead.get(), &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return {.pid = pid};  // the pipe closed on exec: the program runs
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {.error = n == static_cast<ssize_t>(sizeof childErr) ? childErr : EIO};
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool writeFull(int fd, const void* data, size_t size) {
    // Far below PIPE_BUF: one write or none.
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

class Spawner {
  public:
    static Spawner& instance() {
        // Never destroyed: the thread must outlive every child it forked.
        static Spawner* s = new Spawner;
        return *s;
    }

    SpawnReply spawn(int execFd, char* const* argv, int outputFd, bool guarded) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return {.error = errno};
        OwnedFd replyRead(fds[0]), replyWrite(fds[1]);
        // The request lives on this stack until the reply has been read; the
        // spawner touches it only before it writes the reply.
        SpawnRequest req{execFd, argv, outputFd, replyWrite.get(), guarded};
        SpawnRequest* p = &req;
        if (writeFd_ < 0) return {.error = EMFILE};
        if (!writeFull(writeFd_, &p, sizeof p)) return {.error = errno};
        SpawnReply reply;
        ssize_t n;
        do {
            n = ::read(replyRead.get(), &reply, sizeof reply);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof reply)) return {.error = EIO};
        return reply;
    }

  private:
    Spawner() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return;
        try {
            std::thread([fd = fds[0]] { run(fd); }).detach();
        } catch (const std::exception&) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        writeFd_ = fds[1];
    }

    static void run(int readFd) {
        // Signals are for the client's other threads; children start with an
        // empty mask again.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            SpawnRequest* req = nullptr;
            ssize_t n = ::read(readFd, &req, sizeof req);
            if (n < 0 && errno == EINTR) continue;
            if (n != static_cast<ssize_t>(sizeof req)) return;
            int replyFd = req->replyFd;
            SpawnReply reply = spawnNow(*req);
            writeFull(replyFd, &reply, sizeof reply);
        }
    }

    int writeFd_ = -1;  // -1 when the spawner could not be set up
};

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = ::sigabbrev_np(sig);
        return "killed by signal " + std::to_string(sig) +
               (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "ended with wait status " + std::to_string(status);
}

class LinuxChild final : public ChildProcess {
  public:
    LinuxChild(pid_t pid, OwnedFd pidfd, OwnedFd outputRead, bool guarded)
        : pid_(pid), pidfd_(std::move(pidfd)), output_(std::move(outputRead)), guarded_(guarded) {}

    void terminate() override {
        // A guard kills its program and then ends like it.
        int sig = guarded_ ? SIGUSR1 : SIGKILL;
        if (pidfd_) {
            // Refers to this process only; after it was collected the call
            // fails with ESRCH instead of reaching a reused id.
            pidfdSendSignal(pidfd_.get(), sig);
        } else if (!collected_.load(std::memory_order_acquire)) {
            ::kill(pid_, sig);
        }
    }

    void stop(std::chrono::milliseconds grace) override {
        if (collected_.load(std::memory_order_acquire)) return;
        if (pidfd_) {
            pidfdSendSignal(pidfd_.get(), SIGTERM);
        } else {
            ::kill(pid_, SIGTERM);
        }
        auto until = std::chrono::steady_clock::now() + grace;
        while (!ended() && std::chrono::steady_clock::now() < until) {
            if (pidfd_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                pollfd fd{pidfd_.get(), POLLIN, 0};
                ::poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        terminate();
    }

    ExitReport wait() override {
        if (collected_.load(std::memory_order_acquire)) return {};
        std::string tail;
        int status = 0;
        for (;;) {
            // The pidfd says when the child has ended even if something it
            // started still holds the pipe; without one, look every 200 ms.
            pollfd fds[2];
            nfds_t n = 0;
            if (pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
            if (output_) fds[n++] = {output_.get(), POLLIN, 0};
            int ready = ::poll(fds, n, pidfd_ ? -1 : 200);
            if (ready < 0 && errno != EINTR) break;
            if (output_) drain(tail);
            siginfo_t info{};
            int r;
            do {
                r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            } while (r < 0 && errno == EINTR);
            if (r < 0) break;
            if (info.si_pid == pid_) {
                // A guard killed on its own leaves its program behind, with its
                // rights: the group id is still this unreaped child's, so the
                // signal reaches nothing else.
                if (guarded_) ::kill(-pid_, SIGKILL);
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                if (output_) drain(tail);
                collected_.store(true, std::memory_order_release);
                return report(status, std::move(tail));
            }
        }
        // poll or waitid failed: collect without reading.
        if (guarded_) ::kill(-pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        collected_.store(true, std::memory_order_release);
        return report(status, std::move(tail));
    }

    int pid() const override { return pid_; }

  private:
    static ExitReport report(int status, std::string tail) {
        return {describeStatus(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                std::move(tail)};
    }

    // Has ended, whether or not collected yet; collects nothing.
    bool ended() const {
        if (collected_.load(std::memory_order_acquire)) return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            return errno == ECHILD;
        }
        return info.si_pid == pid_;
    }

    // Reads what is there without blocking; keeps the last kOutputTail bytes.
    void drain(std::string& tail) {
        char buf[4096];
        for (;;) {
            ssize_t got = ::read(output_.get(), buf, sizeof buf);
            if (got > 0) {
                tail.append(buf, static_cast<size_t>(got));
                if (tail.size() > kOutputTail) tail.erase(0, tail.size() - kOutputTail);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got == 0) output_.reset();  // every writer has closed it
            return;
        }
    }

    const pid_t pid_;
    OwnedFd pidfd_;       // empty on kernels without pidfd_open (before 5.3)
    OwnedFd output_;      // read end of the child's standard output and error, non-blocking
    const bool guarded_;  // pid_ is a guard whose process group holds the program
    std::atomic<bool> collected_{false};
};

}  // namespace

Result<std::shared_ptr<ChildProcess>> startHidden(const ProgramFile& executable,
                                                  const std::filesystem::path& argv0,
                                                  const std::vector<std::string>& args,
                                                  ChildTie tie) {
    std::vector<std::string> strings;
    strings.reserve(args.size() + 1);
    strings.push_back(argv0.string());
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Both ends close-on-exec: the child gets the write end as its fd 1 and 2 only.
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC | O_NONBLOCK) < 0) return fail(systemError(errno));
    OwnedFd outRead(outPipe[0]), outWrite(outPipe[1]);
    // The child's end blocks like any standard stream would.
    ::fcntl(outWrite.get(), F_SETFL, 0);

    const bool guarded = tie == ChildTie::guarded;
    SpawnReply reply =
        Spawner::instance().spawn(fdOf(executable), argv.data(), outWrite.get(), guarded);
    outWrite.reset();  // else the pipe never reports its end
    if (reply.error != 0) return fail(systemError(reply.error));

    // Still our uncollected child (only its watcher collects it): the id
    // cannot have been reused yet.
    OwnedFd pidfd(pidfdOpen(reply.pid));
    return std::make_shared<LinuxChild>(reply.pid, std::move(pidfd), std::move(outRead), guarded);
}

Result<std::shared_ptr<ChildProcess>> startHidden(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& args) {
    OwnedFd fd(::open(executable.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return fail(systemError(errno));
    return startHidden(fd.toProgram(), executable, args);
}

}  // namespace telmir
