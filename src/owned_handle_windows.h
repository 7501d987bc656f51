// Owned Windows handles, closed on destruction.
#pragma once

#include <windows.h>

#include <utility>

#include "child_process.h"

namespace telmir {

// A kernel object handle (file, process, job, event, pipe). Both null and
// INVALID_HANDLE_VALUE mean none.
class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : h_(h) {}
    OwnedHandle(OwnedHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        if (*this) ::CloseHandle(h_);
        h_ = h;
    }
    // Handed on as the program to start.
    ProgramFile toProgram() {
        HANDLE h = release();
        return ProgramFile(h == nullptr ? ProgramFile::kNone : reinterpret_cast<std::intptr_t>(h));
    }

  private:
    HANDLE h_ = nullptr;
};

// The file handle a program file holds.
inline HANDLE handleOf(const ProgramFile& file) {
    return reinterpret_cast<HANDLE>(file.native());
}

}  // namespace telmir
