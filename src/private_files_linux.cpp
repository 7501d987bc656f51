/*
 * Keeps small private files on Linux through a descriptor for their folder, so each open, stat,
 * rename and unlink is resolved against that folder. Reads take only regular files under a size
 * cap; writes go to a "<name>.tmp" sibling that is synced and renamed over the target.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "private_files.h"

namespace telmir {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Closes the descriptor on every way out.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the result (a delayed write error shows here).
    int close() {
        // Setting -1 keeps the destructor from closing the number again.
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// The folder itself, never through a link planted in its place.
Fd openFolder(const fs::path& dir) {
    // O_DIRECTORY makes the open fail if the path is not a folder.
    return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::error_code codeOf(int err) {
    return std::error_code(err, std::generic_category());
}

}  // namespace

// Only a regular file is read, without waiting on whatever else sits under
// the name (a FIFO would block the open for ever) and without following a link.
std::expected<std::optional<std::string>, std::error_code> readPrivateFile(const fs::path& dir,
                                                                           const char* name,
                                                                           size_t maxBytes) {
    Fd folder = openFolder(dir);
    if (folder.get() < 0) return std::unexpected(codeOf(errno));
    // A link under the name fails here with ELOOP, returned as it is, not as invalid_argument.
    Fd fd(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(codeOf(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(codeOf(errno));
    // A folder reports is_a_directory; a FIFO, socket or device, invalid_argument.
    if (S_ISDIR(st.st_mode)) return std::unexpected(codeOf(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(codeOf(EINVAL));
    // Checked before reading: with a cap of 65536, a 70000-byte file yields nullopt at once.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(codeOf(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > maxBytes) return std::nullopt;  // grew while read
    }
    return out;
}

Result<void> replacePrivateFile(const fs::path& dir, const char* name, std::string_view data) {
    const fs::path path = dir / name;
    Fd folder = openFolder(dir);
    if (folder.get() < 0) return fail("open " + dir.string() + ": " + errnoText(errno));
    struct stat existing {};
    // Only a link is refused; a missing target is fine, as the rename creates it.
    if (::fstatat(folder.get(), name, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(existing.st_mode)) {
        return fail("open " + path.string() + ": " + errnoText(ELOOP));
    }
    // Same folder as the target, so the rename replaces it in one step.
    const std::string tmpName = std::string(name) + ".tmp";
    Fd fd(::openat(folder.get(), tmpName.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("open " + (dir / tmpName).string() + ": " + errnoText(errno));
    auto failed = [&](const char* step) {
        // errno is saved before unlinkat can change it.
        int err = errno;
        ::unlinkat(folder.get(), tmpName.c_str(), 0);
        return fail(std::string(step) + " " + path.string() + ": " + errnoText(err));
    };
    // A leftover file keeps its bits on open; tighten them before the secret
    // goes in.
    if (::fchmod(fd.get(), 0600) != 0) return failed("chmod");
    // write may take fewer bytes than asked; the loop resumes where it stopped.
    while (!data.empty()) {
        ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed("write");
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    // A failed sync counts as a write failure and removes the temporary.
    if (::fsync(fd.get()) != 0) return failed("write");
    // Closed here so its result is checked; the destructor then skips it.
    if (fd.close() != 0) return failed("close");
    if (::renameat(folder.get(), tmpName.c_str(), folder.get(), name) != 0) {
        return failed("rename");
    }
    ::fsync(folder.get());
    return {};
}

Result<void> removePrivateFile(const fs::path& dir, const char* name) {
    const fs::path path = dir / name;
    Fd folder = openFolder(dir);
    if (folder.get() < 0) {
        // No folder means no file, which is no error.
        if (errno == ENOENT) return {};
        return fail("remove " + path.string() + ": " + errnoText(errno));
    }
    // A name already gone counts as removed.
    if (::unlinkat(folder.get(), name, 0) == 0 || errno == ENOENT) return {};
    return fail("remove " + path.string() + ": " + errnoText(errno));
}

// Only size() bytes are cleared, not spare capacity.
void wipeSecret(std::string& text) {
    ::explicit_bzero(text.data(), text.size());
}

}  // namespace telmir
