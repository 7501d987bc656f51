/*
 * Opens folders and files through descriptors, one component at a time with O_NOFOLLOW, so every
 * check applies to the very object that was opened and not to a name that could be swapped later.
 * Each result is a TrustedOpen: trusted with an open descriptor, untrusted with a "<path>: <why>"
 * text, or the default missing when a component does not exist. sameContent then compares an
 * opened file byte for byte with an expected image.
 */
#include "trusted_files_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace telmir {

namespace fs = std::filesystem;

namespace {

TrustedOpen untrusted(const fs::path& path, const std::string& why) {
    TrustedOpen out;
    out.trust = PathTrust::untrusted;
    out.problem = path.string() + ": " + why;
    return out;
}

// The owner and mode rules shared by folders and files.
std::string ownershipProblem(const struct stat& st, uid_t owner) {
    // An empty text means the owner and mode pass; callers test only for emptiness.
    if (st.st_uid != owner) return owner == 0 ? "владелец не root" : "чужой владелец";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "доступна на запись не только владельцу";
    return {};
}

}  // namespace

TrustedOpen openTrustedDir(const fs::path& path, uid_t owner, const fs::path& from) {
    if (!path.is_absolute() || !from.is_absolute()) return untrusted(path, "путь не абсолютный");
    const fs::path rest = path.lexically_relative(from);
    // For example, "/etc" from "/var" gives "../etc" and is refused, while `path` equal to `from`
    // gives "." and checks `from` alone.
    if (rest.empty() || *rest.begin() == "..") return untrusted(path, "вне " + from.string());
    fs::path shown = from;
    OwnedFd dir(::open(from.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return untrusted(shown, systemError(errno).text());
    // Each pass checks the folder already open before descending, so `from` is checked first and
    // `path` itself on the last pass, just before the break.
    for (auto it = rest.begin();; ++it) {
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) return untrusted(shown, systemError(errno).text());
        if (std::string why = ownershipProblem(st, owner); !why.empty()) {
            return untrusted(shown, why);
        }
        while (it != rest.end() && (it->empty() || *it == ".")) ++it;
        if (it == rest.end()) break;
        // A ".." would step back above a folder already checked.
        if (*it == "..") return untrusted(path, "путь с ..");
        shown /= *it;
        OwnedFd next(
            ::openat(dir.get(), it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            int err = errno;
            // A default TrustedOpen is `missing` with no problem text.
            if (err == ENOENT) return {};
            // O_NOFOLLOW fails with ELOOP on a link; fstatat only picks the wording.
            if (err == ELOOP || err == ENOTDIR) {
                struct stat lst {};
                bool link = ::fstatat(dir.get(), it->c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(lst.st_mode);
                return untrusted(shown, link ? "символическая ссылка" : "не папка");
            }
            return untrusted(shown, systemError(err).text());
        }
        // Moving `next` in closes the parent; the next pass fstats the new folder.
        dir = std::move(next);
    }
    TrustedOpen out;
    out.trust = PathTrust::trusted;
    out.fd = std::move(dir);
    return out;
}

TrustedOpen openTrustedFile(int dir, const std::string& name, const fs::path& shown, uid_t owner) {
    // O_NONBLOCK: a FIFO planted under the name must not hang the caller.
    OwnedFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (err == ENOENT) return {};
        if (err == ELOOP) return untrusted(shown, "символическая ссылка");
        return untrusted(shown, systemError(err).text());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return untrusted(shown, systemError(errno).text());
    if (!S_ISREG(st.st_mode)) return untrusted(shown, "не обычный файл");
    if (std::string why = ownershipProblem(st, owner); !why.empty()) return untrusted(shown, why);
    TrustedOpen out;
    out.trust = PathTrust::trusted;
    out.fd = std::move(fd);
    return out;
}

bool sameContent(int fd, std::span<const unsigned char> image) {
    constexpr size_t kChunk = 1 << 20;
    // Reads at most 1 MiB at a time, so a 3 MiB image takes three reads; an empty image skips the
    // loop.
    std::vector<unsigned char> buf(std::min(kChunk, image.size()));
    size_t done = 0;
    while (done < image.size()) {
        size_t want = std::min(kChunk, image.size() - done);
        ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes read means the file is shorter than the image.
        if (n <= 0) return false;
        if (std::memcmp(buf.data(), image.data() + done, static_cast<size_t>(n)) != 0) return false;
        done += static_cast<size_t>(n);
    }
    unsigned char extra;
    // Reading one byte past the image must return 0, or the file is longer.
    return ::pread(fd, &extra, 1, static_cast<off_t>(done)) == 0;
}

}  // namespace telmir
