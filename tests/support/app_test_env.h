// A private desktop for tests of the application core: configuration and
// runtime folders in a temporary tree, GSettings in a key file there, the
// stand-in core on PATH as "xray" and "sing-box", and a fixed session key
// instead of the user's keyring. Set up once per test process, before the
// first GSettings call (GLib reads these variables only once).
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data_protection.h"
#include "data_protection_linux.h"
#include "json_util.h"
#include "log.h"
#include "persist.h"

using namespace telmir;

namespace apptest {

namespace fs = std::filesystem;

class AppTestEnv {
  public:
    static AppTestEnv& get() {
        static AppTestEnv env;
        return env;
    }

    const fs::path& root() const { return root_; }
    fs::path configHome() const { return root_ / "config"; }
    fs::path runtimeDir() const { return root_ / "run"; }
    fs::path binDir() const { return root_ / "bin"; }
    fs::path recordFile() const { return root_ / "cores.jsonl"; }
    fs::path sessionFile() const { return configHome() / "TELMIR" / "session.json"; }
    const std::string& path() const { return path_; }

    // Environment for a child process (the headless host).
    std::vector<std::string> childEnvironment(const std::string& siteURL) const {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (entry.starts_with("TELMIR_SITE_URL=") || entry.starts_with("FAKECORE_")) continue;
            env.push_back(entry);
        }
        env.push_back("TELMIR_SITE_URL=" + siteURL);
        env.push_back("FAKECORE_RECORD=" + recordFile().string());
        return env;
    }

    // Clears what one test may leave for the next: session file, proxy
    // settings, core records.
    // A keyring that always has the same key, never asking anyone.
    static Result<ProtectionKey> fixedKey(bool) {
        ProtectionKey key{};
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
        return key;
    }

    void resetState() {
        setProtectionKeyStoreForTesting(fixedKey);
        std::error_code ec;
        fs::remove(sessionFile(), ec);
        fs::remove(recordFile(), ec);
        fs::remove(configHome() / "TELMIR" / "proxy-before.json", ec);
        ::unsetenv("FAKECORE_EXIT_AFTER_MS");
        for (const char* id : {"org.gnome.system.proxy", "org.gnome.system.proxy.http",
                               "org.gnome.system.proxy.https"}) {
            GSettings* s = g_settings_new(id);
            GSettingsSchema* schema = nullptr;
            g_object_get(s, "settings-schema", &schema, nullptr);
            gchar** keys = g_settings_schema_list_keys(schema);
            for (gchar** k = keys; *k != nullptr; ++k) g_settings_reset(s, *k);
            g_strfreev(keys);
            g_settings_schema_unref(schema);
            g_object_unref(s);
        }
        g_settings_sync();
    }

    // Starts the stand-in cores recorded since the last reset (not their
    // orderly ends).
    std::vector<Json> coreRecords() const {
        std::vector<Json> out;
        std::ifstream in(recordFile());
        for (std::string line; std::getline(in, line);) {
            Json j = Json::parse(line, nullptr, false);
            if (!j.is_discarded() && !j.contains("ended")) out.push_back(std::move(j));
        }
        return out;
    }

  private:
    AppTestEnv() {
        std::string tmpl = (fs::temp_directory_path() / "telmir-app-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
        fs::create_directories(configHome());
        fs::create_directories(runtimeDir());
        fs::permissions(runtimeDir(), fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(binDir());
        const fs::path fakecore = fs::path(TELMIR_BUILD_DIR) / "telmir-fakecore";
        fs::create_symlink(fakecore, binDir() / "xray");
        fs::create_symlink(fakecore, binDir() / "sing-box");

        const char* oldPath = std::getenv("PATH");
        path_ = binDir().string() + ":" + (oldPath != nullptr ? oldPath : "/usr/bin:/bin");
        ::setenv("PATH", path_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("FAKECORE_RECORD", recordFile().c_str(), 1);
        // Keep libsecret away from any real keyring.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/telmir-test-bus", 1);
        setProtectionKeyStoreForTesting(fixedKey);
    }
    ~AppTestEnv() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_;
    std::string path_;
};

// The proxy settings as the desktop sees them.
struct ProxySettings {
    std::string mode;
    std::string httpHost;
    int httpPort = 0;
    std::string httpsHost;
    int httpsPort = 0;
    std::vector<std::string> ignoreHosts;
};

inline std::string getString(GSettings* s, const char* key) {
    gchar* v = g_settings_get_string(s, key);
    std::string out(v);
    g_free(v);
    return out;
}

inline ProxySettings readProxySettings() {
    ProxySettings p;
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    GSettings* https = g_settings_new("org.gnome.system.proxy.https");
    p.mode = getString(proxy, "mode");
    p.httpHost = getString(http, "host");
    p.httpPort = g_settings_get_int(http, "port");
    p.httpsHost = getString(https, "host");
    p.httpsPort = g_settings_get_int(https, "port");
    gchar** ignore = g_settings_get_strv(proxy, "ignore-hosts");
    for (gchar** i = ignore; *i != nullptr; ++i) p.ignoreHosts.emplace_back(*i);
    g_strfreev(ignore);
    g_object_unref(proxy);
    g_object_unref(http);
    g_object_unref(https);
    return p;
}

// The desktop's proxy mode ("'manual'", "'none'"), read through a separate
// process: this process's GSettings does not see another process's writes to
// the key file.
inline std::string desktopProxyMode(const std::string& key = "org.gnome.system.proxy mode") {
    FILE* p = ::popen(("gsettings get " + key + " 2>&1").c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[256] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return out;
}

// Writes a proxy setting as a user (or a crashed run) would have left it.
inline void writeProxySettings(const std::string& mode, const std::string& host, int port) {
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    g_settings_set_string(proxy, "mode", mode.c_str());
    g_settings_set_string(http, "host", host.c_str());
    g_settings_set_int(http, "port", port);
    g_settings_sync();
    g_object_unref(proxy);
    g_object_unref(http);
}

// Captures the program's log lines for one scope.
class LogCapture {
  public:
    LogCapture() {
        setLogSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { setLogSinkForTesting({}); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Log lines without their date and time prefix ("YYYY/MM/DD HH:MM:SS ").
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string& l : lines()) {
            std::string m = l.size() > 20 ? l.substr(20) : l;
            if (!m.empty() && m.back() == '\n') m.pop_back();
            out.push_back(m);
        }
        return out;
    }
    bool has(std::string_view message) const {
        for (const std::string& m : messages()) {
            if (m == message) return true;
        }
        return false;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace apptest
