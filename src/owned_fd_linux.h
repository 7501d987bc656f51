// An owned file descriptor, closed on destruction.
#pragma once

#include <unistd.h>

#include <utility>

#include "child_process.h"

namespace telmir {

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
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Handed on as the program to start.
    ProgramFile toProgram() { return ProgramFile(release()); }

  private:
    int fd_ = -1;
};

// The descriptor a program file holds.
inline int fdOf(const ProgramFile& file) {
    return static_cast<int>(file.native());
}

}  // namespace telmir
