#include "persist.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "data_protection.h"
#include "json_util.h"
#include "platform_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "TELMIR";
constexpr const char* kFileName = "session.json";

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
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// Holds text that may carry the token and wipes it when done.
struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// A session file is a few hundred bytes; anything much larger is not one
// (and reading it whole would cost the start-up its memory and time).
constexpr size_t kMaxSessionBytes = 64 * 1024;

// The session folder itself, never through a link planted in its place.
Fd openFolder(const fs::path& dir) {
    return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The session file: its content; nullopt for a file too large to be one; or
// the errno of the failure. Only a regular file is read, without waiting on
// whatever else sits under the name (a FIFO would block the open for ever)
// and without following a link.
std::expected<std::optional<std::string>, int> readSession(const fs::path& dir) {
    Fd folder = openFolder(dir);
    if (folder.get() < 0) return std::unexpected(errno);
    Fd fd(::openat(folder.get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    if (static_cast<uint64_t>(st.st_size) > kMaxSessionBytes) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > kMaxSessionBytes) return std::nullopt;  // grew while read
    }
    return out;
}

// mkdir -p where every folder made gets `mode`; existing ones are left alone.
Result<void> makeFolders(const fs::path& dir, mode_t mode) {
    fs::path partial;
    for (const fs::path& part : dir) {
        partial /= part;
        struct stat st {};
        if (::stat(partial.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return fail(errnoText(ENOTDIR));
        }
        // EEXIST: made by someone else just now; the next stat checks it.
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return fail(errnoText(errno));
    }
    return {};
}

// Writes a new file beside the old one, syncs it and renames it over the
// old one: a full disk or a crash leaves the previous session whole. No link
// is followed, neither for the folder nor for the file.
Result<void> writeSessionFile(const fs::path& dir, std::string_view data) {
    const fs::path path = dir / kFileName;
    Fd folder = openFolder(dir);
    if (folder.get() < 0) return fail("open " + dir.string() + ": " + errnoText(errno));
    struct stat existing {};
    if (::fstatat(folder.get(), kFileName, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(existing.st_mode)) {
        return fail("open " + path.string() + ": " + errnoText(ELOOP));
    }
    const std::string tmpName = std::string(kFileName) + ".tmp";
    Fd fd(::openat(folder.get(), tmpName.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("open " + (dir / tmpName).string() + ": " + errnoText(errno));
    auto failed = [&](const char* step) {
        int err = errno;
        ::unlinkat(folder.get(), tmpName.c_str(), 0);
        return fail(std::string(step) + " " + path.string() + ": " + errnoText(err));
    };
    // A leftover file keeps its bits on open; tighten them before the secret
    // goes in.
    if (::fchmod(fd.get(), 0600) != 0) return failed("chmod");
    while (!data.empty()) {
        ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed("write");
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return failed("write");
    if (fd.close() != 0) return failed("close");
    if (::renameat(folder.get(), tmpName.c_str(), folder.get(), kFileName) != 0) {
        return failed("rename");
    }
    ::fsync(folder.get());
    return {};
}

std::string quoted(const std::string& s) {
    // Invalid UTF-8 becomes U+FFFD so the document stays readable JSON.
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<fs::path> configDir() {
    auto base = userConfigBase();
    if (!base) return std::unexpected(base.error());
    return (*base / kFolderName).lexically_normal();
}

fs::path sessionPath() {
    auto dir = configDir();
    if (!dir) return {};
    return *dir / kFileName;
}

std::string encodeAuthDocument(const authState& state) {
    // Written by hand: the keys go in this order, not sorted.
    return "{\n  \"token\": " + quoted(state.Token) + ",\n  \"email\": " + quoted(state.Email) +
           "\n}";
}

std::optional<authState> decodeAuthDocument(std::string_view document) {
    Json doc = Json::parse(document, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    authState state;
    if (!decodeString(doc, "token", state.Token) || !decodeString(doc, "email", state.Email)) {
        return std::nullopt;
    }
    if (state.Token.empty()) return std::nullopt;
    return state;
}

Result<std::optional<authState>> loadAuth() {
    const fs::path path = sessionPath();
    if (path.empty()) return std::nullopt;
    auto content = readSession(path.parent_path());
    if (!content) {
        if (content.error() == ENOENT) return std::nullopt;
        if (content.error() == EINVAL) {
            return failWrap("read " + path.string(), Error("not a regular file"));
        }
        return failWrap("read " + path.string(), Error(errnoText(content.error())));
    }
    if (!content->has_value()) return std::nullopt;
    Wiped raw{std::move(**content)};
    if (!isProtectedData(raw.text)) return decodeAuthDocument(raw.text);
    auto plain = unprotectData(raw.text);
    if (!plain) return std::nullopt;
    Wiped document{std::move(*plain)};
    return decodeAuthDocument(document.text);
}

Result<void> saveAuth(const authState& state) {
    auto dir = configDir();
    if (!dir) return std::unexpected(dir.error());
    if (auto made = makeFolders(*dir, 0700); !made) {
        return failWrap("mkdir " + dir->string(), made.error());
    }
    Wiped document{encodeAuthDocument(state)};
    auto sealed = protectData(document.text);
    if (!sealed) return std::unexpected(sealed.error());
    if (auto written = writeSessionFile(*dir, *sealed); !written) {
        return failWrap("write session", written.error());
    }
    return {};
}

Result<void> clearAuth() {
    const fs::path path = sessionPath();
    if (path.empty()) return {};
    Fd folder = openFolder(path.parent_path());
    if (folder.get() < 0) {
        if (errno == ENOENT) return {};
        return fail("remove " + path.string() + ": " + errnoText(errno));
    }
    if (::unlinkat(folder.get(), kFileName, 0) == 0 || errno == ENOENT) return {};
    return fail("remove " + path.string() + ": " + errnoText(errno));
}
