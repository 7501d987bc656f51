#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "platform_paths.h"

namespace telmir {

namespace fs = std::filesystem;

namespace {

// An environment variable holding an absolute path; unset, empty and
// relative values count as absent, as the XDG base directory rules say.
std::optional<fs::path> absoluteFromEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p.lexically_normal();
}

// $<xdgName>, else $HOME/<homeRelative>; fails "<context>: <reason>".
Result<fs::path> xdgBase(const char* xdgName, const char* homeRelative, std::string_view context) {
    if (auto dir = absoluteFromEnv(xdgName)) return *dir;
    if (auto home = absoluteFromEnv("HOME")) return (*home / homeRelative).lexically_normal();
    return failWrap(context, Error(std::string("neither $") + xdgName + " nor $HOME is defined"));
}

std::string errnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

}  // namespace

Result<fs::path> userConfigBase() {
    return xdgBase("XDG_CONFIG_HOME", ".config", "get user config dir");
}

Result<fs::path> userDataDir() {
    return xdgBase("XDG_DATA_HOME", ".local/share", "get user data dir");
}

Result<fs::path> privateTempDir() {
    // The session manager makes this folder for the user alone.
    if (auto runtime = absoluteFromEnv("XDG_RUNTIME_DIR")) return *runtime;

    fs::path base = absoluteFromEnv("TMPDIR").value_or(fs::path("/tmp"));
    const uid_t uid = geteuid();
    fs::path dir = base / ("telmir-" + std::to_string(uid));

    // The shared temporary folder is writable by everyone: someone else may
    // have put a folder, a link or a file here first, so trust only what
    // lstat shows to be ours and private.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return failWrap("private temp dir",
                        Error("mkdir " + dir.string() + ": " + errnoText(errno)));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return failWrap("private temp dir",
                        Error("lstat " + dir.string() + ": " + errnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail("private temp dir: " + dir.string() + " is not a directory");
    }
    if (st.st_uid != uid) {
        return fail("private temp dir: " + dir.string() + " is owned by another user");
    }
    if ((st.st_mode & 07777) != 0700) {
        return fail("private temp dir: " + dir.string() + " is not private (mode must be 0700)");
    }
    return dir;
}

fs::path executablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
}

const char* const kExecutableSuffix = "";
const char kPathSeparator = '/';

}  // namespace telmir
