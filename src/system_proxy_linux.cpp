// The desktop's per-user proxy in GSettings (org.gnome.system.proxy), which
// GNOME and browsers that follow the system proxy read.
//
// The error texts keep the names other platforms use for the same steps:
// "open proxy registry key" (settings not available), "set ProxyEnable"
// (mode), "set ProxyServer" (HTTP/HTTPS host and port), "set ProxyOverride"
// (ignore-hosts), "clear ProxyEnable" (mode "none").
#include <gio/gio.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "system_proxy.h"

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

}  // namespace

namespace {

Result<void> setOnSettingsThread(const std::string& server) {
    auto settings = openAll();
    if (!settings) return fail(settings.error());
    auto target = splitServer(server);
    if (!target) {
        return failWrap("set ProxyServer", Error("not a host:port address: \"" + server + "\""));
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

Result<void> unsetOnSettingsThread() {
    auto proxy = openSettings(kProxySchema);
    if (!proxy) return fail(proxy.error());
    if (!g_settings_set_string(proxy->get(), "mode", "none")) {
        return failWrap("clear ProxyEnable", notWritable(kProxySchema, "mode"));
    }
    g_settings_sync();
    return {};
}

bool isOurProxySetOnSettingsThread(const std::string& server) {
    auto target = splitServer(server);
    if (!target) return false;
    auto settings = openAll();
    if (!settings) return false;
    std::unique_ptr<gchar, GFree> mode(g_settings_get_string(settings->proxy.get(), "mode"));
    if (mode == nullptr || std::string_view(mode.get()) != "manual") return false;
    std::unique_ptr<gchar, GFree> host(g_settings_get_string(settings->http.get(), "host"));
    if (host == nullptr || target->host != host.get()) return false;
    return g_settings_get_int(settings->http.get(), "port") == target->port;
}

}  // namespace

Result<void> setSystemProxy(const std::string& server) {
    return SettingsThread::instance().run([&] { return setOnSettingsThread(server); });
}

Result<void> unsetSystemProxy() {
    return SettingsThread::instance().run([] { return unsetOnSettingsThread(); });
}

bool isOurProxySet(const std::string& server) {
    return SettingsThread::instance().run([&] { return isOurProxySetOnSettingsThread(server); });
}
