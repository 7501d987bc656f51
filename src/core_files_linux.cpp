#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core_files.h"
#include "owned_fd_linux.h"
#include "trusted_files_linux.h"

namespace telmir {

namespace fs = std::filesystem;

namespace {

Result<void> writeFull(int fd, std::span<const char> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError(errno));
        }
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

std::span<const char> asChars(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<void> makePrivateDirs(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(systemError(ENOTDIR));
    }
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto r = makePrivateDirs(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError(err));
}

namespace {

// A file this run has compared with an image, as the kernel identifies it.
// Any write to it changes its change time, which no one can set back, so a
// copy that still matches all of this still holds what was compared.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, int64_t, long, int64_t, long, const void*>;

FileIdentity identityOf(const struct stat& st, std::span<const unsigned char> image) {
    return {st.st_dev,          st.st_ino,         st.st_size,         st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, image.data()};
}

std::mutex verifiedMu;
std::map<std::string, FileIdentity> verified;  // by path

}  // namespace

std::optional<CoreExecutable> openMatchingCopy(const fs::path& path,
                                               std::span<const unsigned char> image) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != image.size()) {
        return std::nullopt;
    }
    // Comparing tens of megabytes costs more than the core's own start: once
    // per run and file is enough while the file stays untouched.
    const FileIdentity identity = identityOf(st, image);
    bool known = false;
    {
        std::lock_guard lock(verifiedMu);
        auto it = verified.find(path.string());
        known = it != verified.end() && it->second == identity;
    }
    if (!known) {
        if (!sameContent(fd.get(), image)) return std::nullopt;
        // Timestamps move in coarse steps: a file changed within the last
        // second could change again without its times showing it.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const int64_t ageNs = (int64_t{now.tv_sec} - st.st_ctim.tv_sec) * 1'000'000'000 +
                              (now.tv_nsec - st.st_ctim.tv_nsec);
        if (ageNs > 1'000'000'000) {
            std::lock_guard lock(verifiedMu);
            verified[path.string()] = identity;
        }
    }
    // A copy whose mode lost the execute bit would only fail to start.
    if ((st.st_mode & 07777) != 0700) {
        ::fchmod(fd.get(), 0700);
        // The change time moved: compare again next time.
        std::lock_guard lock(verifiedMu);
        verified.erase(path.string());
    }
    return CoreExecutable{path, fd.toProgram()};
}

Result<CoreExecutable> writeExecutableCopy(const fs::path& path,
                                           std::span<const unsigned char> image) {
    OwnedFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
    if (!out) return fail(systemError(errno));
    if (::fchmod(out.get(), 0700) != 0) return fail(systemError(errno));
    if (auto w = writeFull(out.get(), asChars(image)); !w) return fail(w.error());
    // Reopened for running: a program cannot be started while a descriptor
    // open for writing exists. The same inode proves it is the file written.
    OwnedFd run(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!run) return fail(systemError(errno));
    struct stat written {
    }, opened{};
    if (::fstat(out.get(), &written) != 0 || ::fstat(run.get(), &opened) != 0) {
        return fail(systemError(errno));
    }
    if (written.st_dev != opened.st_dev || written.st_ino != opened.st_ino) {
        return fail(systemError(ESTALE));
    }
    if (::close(out.release()) != 0) return fail(systemError(errno));
    return CoreExecutable{path, run.toProgram()};
}

std::optional<CoreExecutable> openCandidate(const fs::path& path) {
    OwnedFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    return CoreExecutable{path, fd.toProgram()};
}

std::optional<CoreExecutable> searchExecutablePath(const char* bareName) {
    const char* env = std::getenv("PATH");
    if (env == nullptr) return std::nullopt;
    std::string_view rest(env);
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Empty and relative entries would name the working folder.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / bareName;
            OwnedFd fd(::open(candidate.c_str(), O_PATH | O_CLOEXEC));
            struct stat st {};
            if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & 0111) != 0) {
                return CoreExecutable{candidate, fd.toProgram()};
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

Result<void> writePrivateFile(const fs::path& path, std::string_view text) {
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(systemError(errno));
    if (::fchmod(fd.get(), 0600) != 0) return fail(systemError(errno));
    if (auto w = writeFull(fd.get(), text); !w) return w;
    if (::close(fd.release()) != 0) return fail(systemError(errno));
    return {};
}

void removeFile(const fs::path& path) {
    ::unlink(path.c_str());
}

}  // namespace telmir
