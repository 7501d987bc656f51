// kioslaverc is edited in place, line by line: every other group, key and
// comment stays as the user (or KDE) wrote it, and the file is replaced
// atomically. KDE's own tool would need KDE's libraries; the format is plain.
#include "kioslaverc_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "json_util.h"
#include "log.h"
#include "platform_paths.h"

// The current environment, handed to the dbus-send child.
extern char** environ;

namespace telmir {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = "[Proxy Settings]";
// readValues seeds each of these keys, so a Values map holds exactly them and at() never throws on
// them.
constexpr const char* kKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"};
// 1 MiB; a larger kioslaverc or record is refused, not read.
constexpr size_t kMaxFile = 1 << 20;

// A key's value; nullopt when the key is absent.
using Values = std::map<std::string, std::optional<std::string>>;

Result<fs::path> rcPath() {
    auto base = userConfigBase();
    if (!base) return fail(base.error());
    return *base / "kioslaverc";
}

Result<fs::path> recordPath() {
    auto base = userConfigBase();
    if (!base) return fail(base.error());
    return *base / "TELMIR" / "kioslaverc-before.json";
}

// Reads a small regular file, never through a link; a missing file is empty.
Result<std::string> readSmall(const fs::path& path, bool& exists) {
    exists = false;
    // O_NOFOLLOW makes a link at the path fail to open rather than be read; O_NONBLOCK keeps a
    // FIFO from blocking the open, and fstat then rejects it as not regular.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as empty, with exists left false.
        if (errno == ENOENT) return std::string();
        return fail("open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    std::string text;
    bool ok =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxFile;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        // One read must return the whole size; a short read fails.
        ok = ::read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    ::close(fd);
    if (!ok) return fail("read " + path.string() + ": not a small regular file");
    exists = true;
    return text;
}

Result<void> writeAtomically(const fs::path& path, const std::string& text, mode_t mode) {
    fs::path tmp = path;
    // The temporary file sits beside the target, so the rename replaces the target in one step on
    // the same file system.
    tmp += ".telmir-tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail("write " + path.string() + ": " + std::strerror(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    // Close runs even after a failed write, and its own error also counts.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved before unlink can change errno.
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("write " + path.string() + ": " + std::strerror(err));
    }
    return {};
}

std::string trim(std::string s) {
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    // CR is trimmed too, so CRLF lines compare the same; an all-blank line becomes empty.
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

Values readValues(const std::string& text) {
    Values v;
    for (const char* k : kKeys) v[k] = std::nullopt;
    std::istringstream in(text);
    bool inGroup = false;
    for (std::string line; std::getline(in, line);) {
        std::string t = trim(line);
        if (t.starts_with('[')) {
            // Any header ends the previous group; only an exact "[Proxy Settings]" after trimming
            // starts ours.
            inGroup = t == kGroup;
            continue;
        }
        if (!inGroup) continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(t.substr(0, eq));
        if (v.contains(key)) v[key] = trim(t.substr(eq + 1));
    }
    return v;
}

// The text with the group's keys set to `v` (absent: removed); everything
// else as it was.
std::string withValues(const std::string& text, const Values& v) {
    std::istringstream in(text);
    std::string out;
    bool inGroup = false, sawGroup = false;
    auto emit = [&] {
        for (const auto& [key, value] : v) {
            // Present values are written in map order, NoProxyFor, ProxyType, httpProxy,
            // httpsProxy, since uppercase letters sort before lowercase; absent ones are left out,
            // which removes them.
            if (value) out += key + "=" + *value + "\n";
        }
    };
    for (std::string line; std::getline(in, line);) {
        std::string t = trim(line);
        if (t.starts_with('[')) {
            if (inGroup) emit();
            inGroup = t == kGroup;
            if (inGroup) sawGroup = true;
            out += line + "\n";
            continue;
        }
        if (inGroup) {
            size_t eq = t.find('=');
            // Managed key lines inside the group are dropped here and written again by emit; all
            // other lines are kept byte for byte, each ending in a newline.
            if (eq != std::string::npos && v.contains(trim(t.substr(0, eq)))) continue;
        }
        out += line + "\n";
    }
    if (inGroup) emit();
    // A file without the group gets it appended, after a blank line when the file had text.
    if (!sawGroup) {
        if (!out.empty() && out.back() != '\n') out += "\n";
        if (!out.empty()) out += "\n";
        out += std::string(kGroup) + "\n";
        emit();
    }
    return out;
}

std::string proxyValue(const std::string& host, int port) {
    return "http://" + host + " " + std::to_string(port);
}

bool pointsAt(const Values& v, const std::string& host, int port) {
    auto http = v.at("httpProxy");
    // Only ProxyType and httpProxy are checked; httpProxy may use the space form written here or
    // the host:port form.
    return v.at("ProxyType") == std::optional<std::string>("1") && http &&
           (*http == proxyValue(host, port) ||
            *http == "http://" + host + ":" + std::to_string(port));
}

// Asks running KDE programs to read the proxy setting again; bounded, and a
// missing bus tool only means they see it at their next start.
Result<void> announce() {
    const char* argv[] = {"dbus-send",
                          "--session",
                          "--type=signal",
                          "/KIO/Scheduler",
                          "org.kde.KIO.Scheduler.reparseSlaveConfiguration",
                          "string:",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns its error code instead of setting errno, hence
    // strerror(rc).
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return fail(std::string("tell KDE programs to reload: dbus-send: ") + std::strerror(rc));
    int status = 0;
    // Polls 200 times at 10 ms, about two seconds, before giving up.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            return fail("tell KDE programs to reload: dbus-send failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return fail("tell KDE programs to reload: dbus-send did not answer");
}

Result<void> writeValues(const fs::path& rc, const std::string& text, const Values& v) {
    std::error_code ec;
    // Errors are ignored here; a missing folder then fails the open in writeAtomically.
    fs::create_directories(rc.parent_path(), ec);
    // A freshly created temporary file gets mode 0600, and the rename gives kioslaverc that mode.
    if (auto w = writeAtomically(rc, withValues(text, v), 0600); !w) return fail(w.error());
    // Written is done: programs that miss the news read it at their start.
    if (auto told = announce(); !told) logLine("warning: " + told.error().text());
    return {};
}

}  // namespace

bool kdeDesktop() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop == nullptr) return false;
    // Entries are colon-separated; wrapping the list in colons matches whole entries, so
    // "ubuntu:KDE" matches and "KDE-x" does not.
    std::string list = std::string(":") + desktop + ":";
    return list.find(":KDE:") != std::string::npos;
}

Result<void> kdeSetProxy(const std::string& host, int port) {
    auto rc = rcPath();
    if (!rc) return failWrap("set KDE proxy", rc.error());
    bool exists = false;
    auto text = readSmall(*rc, exists);
    if (!text) return failWrap("set KDE proxy", text.error());
    Values now = readValues(*text);
    // Already pointing here means the values are ours, so the existing record is kept instead of
    // being replaced by them.
    if (!pointsAt(now, host, port)) {
        auto record = recordPath();
        if (!record) return failWrap("set KDE proxy", record.error());
        Json doc = Json::object();
        for (const auto& [key, value] : now) doc[key] = value ? Json(*value) : Json(nullptr);
        std::error_code ec;
        fs::create_directories(record->parent_path(), ec);
        // The record is written before kioslaverc, so a failed record leaves kioslaverc untouched.
        if (auto w = writeAtomically(*record, doc.dump() + "\n", 0600); !w) {
            return failWrap("set KDE proxy", w.error());
        }
    }
    Values ours = now;
    ours["ProxyType"] = "1";
    ours["httpProxy"] = proxyValue(host, port);
    ours["httpsProxy"] = proxyValue(host, port);
    ours["NoProxyFor"] = "localhost,127.0.0.0/8,::1";
    // Built from the text as read, so every other line of the file survives.
    if (auto w = writeValues(*rc, *text, ours); !w) return failWrap("set KDE proxy", w.error());
    return {};
}

bool kdePointsAt(const std::string& host, int port) {
    auto rc = rcPath();
    if (!rc) return false;
    bool exists = false;
    auto text = readSmall(*rc, exists);
    return text && pointsAt(readValues(*text), host, port);
}

Result<void> kdeUnsetProxy(const std::string& host, int port) {
    auto rc = rcPath();
    auto record = recordPath();
    if (!rc || !record) return fail("clear KDE proxy: no configuration folder");
    bool exists = false;
    auto text = readSmall(*rc, exists);
    if (!text) return failWrap("clear KDE proxy", text.error());
    Values now = readValues(*text);

    bool recorded = false;
    auto saved = readSmall(*record, recorded);
    ::unlink(record->c_str());
    std::optional<Values> before;
    if (saved && recorded) {
        // Parsed without exceptions: bad text yields a discarded value, which is not an object.
        Json doc = Json::parse(*saved, nullptr, false);
        if (doc.is_object()) {
            Values v;
            bool ok = true;
            for (const char* key : kKeys) {
                auto it = doc.find(key);
                // Each of the four keys must be present as a string or null; one bad entry voids
                // the whole record.
                if (it == doc.end() || !(it->is_null() || it->is_string())) {
                    ok = false;
                    break;
                }
                v[key] = it->is_null() ? std::nullopt : std::optional(it->get<std::string>());
            }
            if (ok) before = std::move(v);
        }
    }
    // The record is gone by now even when nothing is restored.
    if (!pointsAt(now, host, port)) return {};  // the user's own setting
    Values next = before ? *before : now;
    // Without a record only ProxyType changes, to "0"; the host values stay in the file.
    if (!before) next["ProxyType"] = "0";
    if (auto w = writeValues(*rc, *text, next); !w) return failWrap("clear KDE proxy", w.error());
    return {};
}

}  // namespace telmir
