#include "core_provision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "persist.h"
#include "platform_paths.h"

namespace fs = std::filesystem;

namespace {

// Creates `dir` and its missing parents with mode 0700; an existing folder is
// fine. Returns the system error.
Result<void> makeDirs(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(systemError(ENOTDIR));
    }
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto r = makeDirs(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError(err));
}

// Whether the rest of `fd` from offset 0 holds exactly `image`.
bool sameContent(int fd, std::span<const unsigned char> image) {
    constexpr size_t kChunk = 1 << 20;
    std::vector<unsigned char> buf(kChunk);
    size_t done = 0;
    while (done < image.size()) {
        size_t want = std::min(kChunk, image.size() - done);
        ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (std::memcmp(buf.data(), image.data() + done, static_cast<size_t>(n)) != 0) return false;
        done += static_cast<size_t>(n);
    }
    unsigned char extra;
    return ::pread(fd, &extra, 1, static_cast<off_t>(done)) == 0;
}

Result<void> writeFull(int fd, std::span<const unsigned char> data) {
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

// Opens the reused copy when it is the image byte for byte.
std::optional<CoreExecutable> reuseCopy(const fs::path& target,
                                        std::span<const unsigned char> image) {
    OwnedFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != image.size() || !sameContent(fd.get(), image)) {
        return std::nullopt;
    }
    // A copy whose mode lost the execute bit would only fail to start.
    if ((st.st_mode & 07777) != 0700) ::fchmod(fd.get(), 0700);
    return CoreExecutable{target, std::move(fd)};
}

Result<CoreExecutable> writeCopy(const fs::path& target, std::span<const unsigned char> image) {
    auto writeError = [&](int err) {
        return failWrap("write " + target.string(), systemError(err));
    };
    OwnedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
    if (!out) return writeError(errno);
    if (::fchmod(out.get(), 0700) != 0) return writeError(errno);
    if (auto w = writeFull(out.get(), image); !w) {
        return failWrap("write " + target.string(), w.error());
    }
    // Reopened for running; a program cannot be started while a descriptor
    // open for writing exists. The same inode proves it is the file written.
    OwnedFd run(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!run) return writeError(errno);
    struct stat written {
    }, opened{};
    if (::fstat(out.get(), &written) != 0 || ::fstat(run.get(), &opened) != 0) {
        return writeError(errno);
    }
    if (written.st_dev != opened.st_dev || written.st_ino != opened.st_ino) {
        return writeError(ESTALE);
    }
    if (::close(out.release()) != 0) return writeError(errno);
    return CoreExecutable{target, std::move(run)};
}

// A place that holds something other than a folder by that name. On Linux
// the file name and the sub-folder name are the same, so the folder the
// not-found message asks for must not be taken for the program itself.
std::optional<CoreExecutable> openCandidate(const fs::path& candidate) {
    OwnedFd fd(::open(candidate.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    return CoreExecutable{candidate, std::move(fd)};
}

std::optional<CoreExecutable> searchPath(const char* bareName) {
    const char* env = std::getenv("PATH");
    if (env == nullptr) return std::nullopt;
    std::string_view rest(env);
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Empty and relative entries would name the working folder: skipped.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / bareName;
            OwnedFd fd(::open(candidate.c_str(), O_PATH | O_CLOEXEC));
            struct stat st {};
            if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & 0111) != 0) {
                return CoreExecutable{candidate, std::move(fd)};
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

Result<CoreExecutable> extractEmbeddedOpen(const CoreProgram& program) {
    std::span<const unsigned char> image =
        program.image ? program.image() : std::span<const unsigned char>{};
    if (image.empty()) {
        return fail(std::string("no embedded ") + program.bareName + " image in this build");
    }
    auto dir = configDir();
    if (!dir) return failWrap("config dir", dir.error());
    if (auto r = makeDirs(*dir); !r) return failWrap("mkdir " + dir->string(), r.error());
    fs::path target = *dir / program.fileName;
    if (auto reused = reuseCopy(target, image)) return std::move(*reused);
    return writeCopy(target, image);
}

Result<fs::path> extractEmbedded(const CoreProgram& program) {
    auto exe = extractEmbeddedOpen(program);
    if (!exe) return fail(exe.error());
    return exe->path;
}

Result<CoreExecutable> locateCore(const CoreProgram& program, const fs::path& clientExecutable) {
    // An extraction error only means: look elsewhere.
    if (auto extracted = extractEmbeddedOpen(program); extracted && !extracted->path.empty()) {
        return std::move(*extracted);
    }
    if (!clientExecutable.empty()) {
        fs::path dir = clientExecutable.parent_path();
        if (auto c = openCandidate(dir / program.fileName)) return std::move(*c);
        if (auto c = openCandidate(dir / program.subFolder / program.fileName))
            return std::move(*c);
    }
    std::error_code ec;
    fs::path work = fs::current_path(ec);
    if (ec) work.clear();
    if (auto c = openCandidate(work / program.fileName)) return std::move(*c);
    if (auto c = openCandidate(work / program.subFolder / program.fileName)) return std::move(*c);
    if (auto c = searchPath(program.bareName)) return std::move(*c);
    return fail(program.notFoundMessage(work.string()));
}

Result<CoreExecutable> locateCore(const CoreProgram& program) {
    return locateCore(program, executablePath());
}

Result<fs::path> findCore(const CoreProgram& program) {
    auto exe = locateCore(program);
    if (!exe) return fail(exe.error());
    return exe->path;
}
