// The desktop's per-user proxy in GSettings (org.gnome.system.proxy), which
// GNOME and browsers that follow the system proxy read.
//
// The error texts keep the names other platforms use for the same steps:
// "open proxy registry key" (settings not available), "set ProxyEnable"
// (mode), "set ProxyServer" (HTTP/HTTPS host and port), "set ProxyOverride"
// (ignore-hosts), "clear ProxyEnable" (mode "none").
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json_util.h"
#include "kioslaverc_linux.h"
#include "log.h"
#include "platform_paths.h"
#include "system_proxy.h"

namespace telmir {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHTTPSchema = "org.gnome.system.proxy.http";
constexpr const char* kHTTPSSchema = "org.gnome.system.proxy.https";

// Not every GSettings backend takes writes from several threads at once
// (the key-file backend double-frees), so every settings call runs on one
// thread of its own, in order. Callers hold no lock while they wait.
class SettingsThread {
  public:
    static SettingsThread& instance() {
        // Never destroyed: a call may still arrive while the process exits.
        static auto* thread = new SettingsThread();
        return *thread;
    }

    template <class F>
    auto run(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto answer = task.get_future();
        {
            std::lock_guard lock(mu_);
            queue_.emplace_back(std::move(task));
        }
        ready_.notify_one();
        return answer.get();
    }

  private:
    SettingsThread() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            std::move_only_function<void()> next;
            {
                std::unique_lock lock(mu_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            next();
        }
    }

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> queue_;
};

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};

bool schemaInstalled(const char* id) {
    // GSettings aborts the process on an unknown schema, so ask first.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (schema == nullptr) return false;
    g_settings_schema_unref(schema);
    return true;
}

Result<SettingsPtr> openSettings(const char* id) {
    if (!schemaInstalled(id)) {
        return fail(Error::wrap("open proxy registry key", Error(std::string("GSettings schema ") +
                                                                 id + " is not installed")));
    }
    return SettingsPtr(g_settings_new(id));
}

struct ProxySettings {
    SettingsPtr proxy, http, https;
};

Result<ProxySettings> openAll() {
    ProxySettings s;
    for (auto [id, slot] : {std::pair{kProxySchema, &s.proxy}, std::pair{kHTTPSchema, &s.http},
                            std::pair{kHTTPSSchema, &s.https}}) {
        auto opened = openSettings(id);
        if (!opened) return fail(opened.error());
        *slot = std::move(*opened);
    }
    return s;
}

Error notWritable(const char* schema, const char* key) {
    return Error(std::string("key ") + key + " of " + schema + " is not writable");
}

struct HostPort {
    std::string host;
    int port = 0;
};

std::optional<HostPort> splitServer(const std::string& server) {
    auto colon = server.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = server.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    int port = 0;
    const char* first = server.data() + colon + 1;
    const char* last = server.data() + server.size();
    auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || end != last || first == last || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return HostPort{std::move(host), port};
}

// ---- the record of what the client replaced ----

constexpr const char* kRecordName = "proxy-before.json";
constexpr size_t kRecordMax = 64 * 1024;

struct SavedProxy {
    std::string server;  // what the client set, "127.0.0.1:1081"
    std::string mode;
    std::string httpHost, httpsHost;
    int httpPort = 0, httpsPort = 0;
    std::vector<std::string> ignoreHosts;
};

std::optional<std::filesystem::path> recordPath() {
    auto base = userConfigBase();
    if (!base) return std::nullopt;
    return *base / "TELMIR" / kRecordName;
}

std::string getString(GSettings* s, const char* key) {
    std::unique_ptr<gchar, GFree> v(g_settings_get_string(s, key));
    return v ? std::string(v.get()) : std::string();
}

SavedProxy readCurrent(const ProxySettings& s, const std::string& server) {
    SavedProxy p;
    p.server = server;
    p.mode = getString(s.proxy.get(), "mode");
    p.httpHost = getString(s.http.get(), "host");
    p.httpPort = g_settings_get_int(s.http.get(), "port");
    p.httpsHost = getString(s.https.get(), "host");
    p.httpsPort = g_settings_get_int(s.https.get(), "port");
    gchar** ignore = g_settings_get_strv(s.proxy.get(), "ignore-hosts");
    for (gchar** i = ignore; i != nullptr && *i != nullptr; ++i) p.ignoreHosts.emplace_back(*i);
    g_strfreev(ignore);
    return p;
}

// Written to a new file in the same folder, synced, then renamed over the
// old one: a crash leaves the old record or the new one, never half of one.
Result<void> writeRecord(const SavedProxy& p) {
    auto path = recordPath();
    if (!path) return fail("no configuration folder");
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    ::chmod(path->parent_path().c_str(), 0700);
    Json doc = {{"server", p.server},           {"mode", p.mode},
                {"http_host", p.httpHost},      {"http_port", p.httpPort},
                {"https_host", p.httpsHost},    {"https_port", p.httpsPort},
                {"ignore_hosts", p.ignoreHosts}};
    std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::filesystem::path tmp = *path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(std::string("open: ") + std::strerror(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path->c_str()) != 0) {
        ::unlink(tmp.c_str());
        return fail(std::string("write: ") + std::strerror(errno));
    }
    return {};
}

void removeRecord() {
    if (auto path = recordPath()) ::unlink(path->c_str());
}

enum class RecordState { None, Usable, Unusable };

// A record that is not a small regular file of ours holding every field is
// unusable: nothing is restored from it.
RecordState readRecord(SavedProxy& p) {
    auto path = recordPath();
    if (!path) return RecordState::None;
    int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? RecordState::None : RecordState::Unusable;
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              static_cast<size_t>(st.st_size) <= kRecordMax;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        ok = ::read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    ::close(fd);
    if (!ok) return RecordState::Unusable;
    Json doc = Json::parse(text, nullptr, false);
    try {
        if (!doc.is_object()) return RecordState::Unusable;
        p.server = doc.at("server").get<std::string>();
        p.mode = doc.at("mode").get<std::string>();
        p.httpHost = doc.at("http_host").get<std::string>();
        p.httpPort = doc.at("http_port").get<int>();
        p.httpsHost = doc.at("https_host").get<std::string>();
        p.httpsPort = doc.at("https_port").get<int>();
        p.ignoreHosts = doc.at("ignore_hosts").get<std::vector<std::string>>();
    } catch (const std::exception&) {
        return RecordState::Unusable;
    }
    const bool knownMode = p.mode == "none" || p.mode == "manual" || p.mode == "auto";
    if (!knownMode || p.httpPort < 0 || p.httpPort > 65535 || p.httpsPort < 0 ||
        p.httpsPort > 65535) {
        return RecordState::Unusable;
    }
    return RecordState::Usable;
}

bool pointsAt(const ProxySettings& s, const std::string& server) {
    auto target = splitServer(server);
    if (!target) return false;
    if (getString(s.proxy.get(), "mode") != "manual") return false;
    return getString(s.http.get(), "host") == target->host &&
           g_settings_get_int(s.http.get(), "port") == target->port;
}

}  // namespace

namespace {

Result<void> setOnSettingsThread(const std::string& server) {
    auto settings = openAll();
    if (!settings) return fail(settings.error());
    auto target = splitServer(server);
    if (!target) {
        return failWrap("set ProxyServer", Error("not a host:port address: \"" + server + "\""));
    }
    // What is there goes back on disconnect. A setting that points at the
    // client already (a run that crashed) is not the user's: the record of
    // that run still holds theirs.
    if (!pointsAt(*settings, server)) {
        if (auto saved = writeRecord(readCurrent(*settings, server)); !saved) {
            logLine("warning: record proxy settings: " + saved.error().text());
        }
    }

    Result<void> result;
    if (!g_settings_set_string(settings->proxy.get(), "mode", "manual")) {
        result = failWrap("set ProxyEnable", notWritable(kProxySchema, "mode"));
    } else if (!g_settings_set_string(settings->http.get(), "host", target->host.c_str()) ||
               !g_settings_set_int(settings->http.get(), "port", target->port)) {
        result = failWrap("set ProxyServer", notWritable(kHTTPSchema, "host/port"));
    } else if (!g_settings_set_string(settings->https.get(), "host", target->host.c_str()) ||
               !g_settings_set_int(settings->https.get(), "port", target->port)) {
        result = failWrap("set ProxyServer", notWritable(kHTTPSSchema, "host/port"));
    } else {
        // Loopback bypasses the proxy (what "<local>" stands for elsewhere).
        const gchar* const ignore[] = {"localhost", "127.0.0.0/8", "::1", nullptr};
        if (!g_settings_set_strv(settings->proxy.get(), "ignore-hosts", ignore)) {
            result = failWrap("set ProxyOverride", notWritable(kProxySchema, "ignore-hosts"));
        }
    }
    g_settings_sync();
    return result;
}

Result<void> restore(const ProxySettings& s, const SavedProxy& p) {
    std::vector<const gchar*> ignore;
    for (const auto& h : p.ignoreHosts) ignore.push_back(h.c_str());
    ignore.push_back(nullptr);
    Result<void> result;
    if (!g_settings_set_string(s.http.get(), "host", p.httpHost.c_str()) ||
        !g_settings_set_int(s.http.get(), "port", p.httpPort) ||
        !g_settings_set_string(s.https.get(), "host", p.httpsHost.c_str()) ||
        !g_settings_set_int(s.https.get(), "port", p.httpsPort)) {
        result = failWrap("set ProxyServer", notWritable(kHTTPSchema, "host/port"));
    } else if (!g_settings_set_strv(s.proxy.get(), "ignore-hosts", ignore.data())) {
        result = failWrap("set ProxyOverride", notWritable(kProxySchema, "ignore-hosts"));
    } else if (!g_settings_set_string(s.proxy.get(), "mode", p.mode.c_str())) {
        result = failWrap("clear ProxyEnable", notWritable(kProxySchema, "mode"));
    }
    g_settings_sync();
    return result;
}

Result<void> unsetOnSettingsThread() {
    auto settings = openAll();
    if (!settings) return fail(settings.error());
    SavedProxy saved;
    switch (readRecord(saved)) {
        case RecordState::Usable:
            removeRecord();
            // The user pointed the desktop elsewhere meanwhile: theirs now.
            if (!pointsAt(*settings, saved.server)) return {};
            return restore(*settings, saved);
        case RecordState::Unusable:
            logLine("proxy settings record unusable; switching the proxy off instead");
            removeRecord();
            break;
        case RecordState::None:
            break;
    }
    // Only what still points at the client's own port is switched off:
    // another proxy the user set is theirs.
    if (!pointsAt(*settings, localHTTPProxyAddress())) return {};
    if (!g_settings_set_string(settings->proxy.get(), "mode", "none")) {
        return failWrap("clear ProxyEnable", notWritable(kProxySchema, "mode"));
    }
    g_settings_sync();
    return {};
}

bool isOurProxySetOnSettingsThread(const std::string& server) {
    auto settings = openAll();
    return settings && pointsAt(*settings, server);
}

// GNOME and the desktops that share its settings read GSettings; KDE Plasma
// reads its own file, and gets both (its GTK programs read GSettings). On
// KDE a missing GSettings schema is no failure.
Result<void> combine(Result<void> gsettings, std::optional<Result<void>> kde) {
    if (!kde) return gsettings;
    if (!*kde) return *kde;
    if (!gsettings && !schemaInstalled(kProxySchema)) return {};
    return gsettings;
}

}  // namespace

Result<void> setSystemProxy(const std::string& server) {
    return SettingsThread::instance().run([&]() -> Result<void> {
        auto gsettings = setOnSettingsThread(server);
        std::optional<Result<void>> kde;
        if (auto target = splitServer(server); target && kdeDesktop()) {
            kde = kdeSetProxy(target->host, target->port);
        }
        return combine(std::move(gsettings), std::move(kde));
    });
}

Result<void> unsetSystemProxy() {
    return SettingsThread::instance().run([]() -> Result<void> {
        auto gsettings = unsetOnSettingsThread();
        std::optional<Result<void>> kde;
        if (auto target = splitServer(localHTTPProxyAddress()); target && kdeDesktop()) {
            kde = kdeUnsetProxy(target->host, target->port);
        }
        return combine(std::move(gsettings), std::move(kde));
    });
}

bool isOurProxySet(const std::string& server) {
    return SettingsThread::instance().run([&] {
        if (isOurProxySetOnSettingsThread(server)) return true;
        auto target = splitServer(server);
        return target && kdeDesktop() && kdePointsAt(target->host, target->port);
    });
}

}  // namespace telmir
