// The lock is flock() on a file in the private runtime folder; the request to
// raise the window is one byte over a Unix socket beside it, accepted only
// from the same user.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "instance.h"
#include "owned_fd_linux.h"
#include "platform_paths.h"

namespace telmir {

namespace fs = std::filesystem;

namespace {

std::optional<sockaddr_un> socketAddress(const fs::path& dir) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / "telmir.sock").string();
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

class LinuxInstanceLock final : public InstanceLock {
  public:
    LinuxInstanceLock(OwnedFd lock, OwnedFd listener, fs::path socketPath)
        : lock_(std::move(lock)),
          listener_(std::move(listener)),
          socketPath_(std::move(socketPath)) {}

    ~LinuxInstanceLock() override {
        if (listener_) ::unlink(socketPath_.c_str());
        // The accepting thread ends with the process; it owns a copy of
        // nothing here but the descriptor number, which shutdown closes.
        if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    }

    void serve(std::function<void()> onRaise) {
        int fd = listener_.get();
        std::thread([fd, onRaise = std::move(onRaise)] {
            for (;;) {
                int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                OwnedFd conn(peer);
                ucred cred{};
                socklen_t len = sizeof cred;
                char byte = 0;
                if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                    cred.uid == ::geteuid() && ::read(peer, &byte, 1) == 1 && byte == 'R') {
                    onRaise();
                }
            }
        }).detach();
    }

  private:
    OwnedFd lock_;
    OwnedFd listener_;
    fs::path socketPath_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(std::function<void()> onRaise) {
    auto dir = privateTempDir();
    if (!dir) return fail(dir.error());
    const fs::path lockPath = *dir / "telmir.lock";
    OwnedFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return failWrap("open " + lockPath.string(), systemError(errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(kAnotherClient);
        return failWrap("lock " + lockPath.string(), systemError(errno));
    }
    OwnedFd listener;
    auto addr = socketAddress(*dir);
    if (onRaise && addr) {
        // Whoever held the lock before us is gone: so is its socket.
        ::unlink(addr->sun_path);
        listener = OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener ||
            ::bind(listener.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
            ::listen(listener.get(), 4) != 0) {
            listener.reset();  // the window just cannot be raised from outside
        }
    }
    auto held = std::make_unique<LinuxInstanceLock>(std::move(lock), std::move(listener),
                                                    addr ? fs::path(addr->sun_path) : fs::path());
    if (onRaise) {
        try {
            held->serve(std::move(onRaise));
        } catch (const std::exception&) {
            // as without a socket
        }
    }
    return held;
}

bool InstanceLock::askRunningToRaise() {
    auto dir = privateTempDir();
    if (!dir) return false;
    auto addr = socketAddress(*dir);
    if (!addr) return false;
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
        return false;
    }
    const char byte = 'R';
    return ::write(fd.get(), &byte, 1) == 1;
}

}  // namespace telmir
