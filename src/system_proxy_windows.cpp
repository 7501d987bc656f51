// The current user's WinINet proxy settings in the registry, which Windows,
// the browsers and most programs follow, and the notice that tells running
// programs to read them again.
//
// Before the client points the settings at itself it records what was there
// ("proxy-before.json" beside the session); unsetting gives that back while
// the settings still point where the client put them.
#include <windows.h>

#include <mutex>
#include <optional>

#include "json_util.h"
#include "log.h"
#include "platform_paths.h"
#include "private_files.h"
#include "system_proxy.h"
#include "wide_text_windows.h"

namespace telmir {

namespace {

constexpr const wchar_t* kSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kRecordName = "proxy-before.json";
constexpr size_t kRecordMax = 64 * 1024;
// Longer texts are not a proxy setting the client could have written.
constexpr DWORD kMaxTextBytes = 64 * 1024;

constexpr DWORD kOptionSettingsChanged = 39;  // INTERNET_OPTION_SETTINGS_CHANGED
constexpr DWORD kOptionRefresh = 37;          // INTERNET_OPTION_REFRESH

class RegKey {
  public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() {
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    HKEY get() const { return key_; }
    HKEY* out() { return &key_; }

  private:
    HKEY key_ = nullptr;
};

Error registryError(LSTATUS status) {
    return Error(windowsErrorText(static_cast<DWORD>(status)));
}

Result<void> openSettings(RegKey& key, REGSAM access) {
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, access, key.out());
    if (rc != ERROR_SUCCESS) return failWrap("open proxy registry key", registryError(rc));
    return {};
}

Result<void> setDword(HKEY key, const wchar_t* name, DWORD value, const char* context) {
    LSTATUS rc = ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                  sizeof value);
    if (rc != ERROR_SUCCESS) return failWrap(context, registryError(rc));
    return {};
}

// REG_SZ or REG_EXPAND_SZ: UTF-16 with its terminating zero.
Result<void> setText(HKEY key, const wchar_t* name, const std::string& value, DWORD type,
                     const char* context) {
    std::wstring wide = wideFromUtf8(value);
    LSTATUS rc = ::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(wide.c_str()),
                                  static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return failWrap(context, registryError(rc));
    return {};
}

// An integer value, accepted as REG_DWORD or REG_QWORD of their sizes.
std::optional<uint64_t> readInteger(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    uint64_t value = 0;
    DWORD size = sizeof value;
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type == REG_DWORD && size == sizeof(DWORD)) return static_cast<uint32_t>(value);
    if (type == REG_QWORD && size == sizeof(uint64_t)) return value;
    return std::nullopt;
}

struct TextValue {
    std::string text;
    DWORD type = REG_SZ;
};

// A text value, accepted as REG_SZ or REG_EXPAND_SZ (not expanded); the
// terminating zero, where stored, is not part of it.
std::optional<TextValue> readText(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > kMaxTextBytes) return std::nullopt;
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    buf.resize(std::min<size_t>(got / sizeof(wchar_t), buf.size()));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return TextValue{utf8FromWide(buf), type};
}

bool pointsAt(HKEY key, const std::string& server) {
    auto enable = readInteger(key, L"ProxyEnable");
    if (!enable || *enable != 1) return false;
    auto current = readText(key, L"ProxyServer");
    return current && current->text == server;
}

using InternetSetOptionFn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);

// From the system folder only, never from beside the program or the working
// folder; looked up once and kept for the run.
InternetSetOptionFn internetSetOption() {
    static const InternetSetOptionFn fn = []() -> InternetSetOptionFn {
        wchar_t dir[MAX_PATH];
        UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return nullptr;
        std::wstring path = std::wstring(dir, n) + L"\\wininet.dll";
        HMODULE wininet = ::LoadLibraryW(path.c_str());
        if (wininet == nullptr) return nullptr;
        return reinterpret_cast<InternetSetOptionFn>(
            reinterpret_cast<void*>(::GetProcAddress(wininet, "InternetSetOptionW")));
    }();
    return fn;
}

// ---- the record of what the client replaced ----

struct SavedProxy {
    std::string server;  // what the client set, "127.0.0.1:1081"
    std::optional<uint64_t> enable;
    std::optional<TextValue> proxyServer, proxyOverride;
};

Json textJson(const std::optional<TextValue>& v) {
    if (!v) return nullptr;
    return Json{{"text", v->text}, {"expand", v->type == REG_EXPAND_SZ}};
}

std::optional<TextValue> textFromJson(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return TextValue{j.at("text").get<std::string>(),
                     j.at("expand").get<bool>() ? DWORD{REG_EXPAND_SZ} : DWORD{REG_SZ}};
}

SavedProxy readCurrent(HKEY key, const std::string& server) {
    return {server, readInteger(key, L"ProxyEnable"), readText(key, L"ProxyServer"),
            readText(key, L"ProxyOverride")};
}

Result<void> writeRecord(const SavedProxy& p) {
    auto dir = configDir();
    if (!dir) return fail(dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    Json doc = {{"server", p.server},
                {"enable", p.enable ? Json(*p.enable) : Json(nullptr)},
                {"proxy_server", textJson(p.proxyServer)},
                {"proxy_override", textJson(p.proxyOverride)}};
    return replacePrivateFile(*dir, kRecordName,
                              doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void removeRecord() {
    if (auto dir = configDir()) removePrivateFile(*dir, kRecordName);
}

enum class RecordState { None, Usable, Unusable };

RecordState readRecord(SavedProxy& p) {
    auto dir = configDir();
    if (!dir) return RecordState::None;
    auto content = readPrivateFile(*dir, kRecordName, kRecordMax);
    if (!content) {
        return content.error() == std::errc::no_such_file_or_directory ? RecordState::None
                                                                       : RecordState::Unusable;
    }
    if (!content->has_value()) return RecordState::Unusable;
    Json doc = Json::parse(**content, nullptr, false);
    try {
        if (!doc.is_object()) return RecordState::Unusable;
        p.server = doc.at("server").get<std::string>();
        const Json& enable = doc.at("enable");
        if (!enable.is_null()) p.enable = enable.get<uint64_t>();
        p.proxyServer = textFromJson(doc.at("proxy_server"));
        p.proxyOverride = textFromJson(doc.at("proxy_override"));
    } catch (const std::exception&) {
        return RecordState::Unusable;
    }
    return RecordState::Usable;
}

// Texts first, the switch last: a failure half way leaves the client's proxy
// switched on rather than the user's half restored.
Result<void> restore(HKEY key, const SavedProxy& p) {
    if (p.proxyServer) {
        if (auto r = setText(key, L"ProxyServer", p.proxyServer->text, p.proxyServer->type,
                             "set ProxyServer");
            !r) {
            return r;
        }
    }
    if (p.proxyOverride) {
        if (auto r = setText(key, L"ProxyOverride", p.proxyOverride->text, p.proxyOverride->type,
                             "set ProxyOverride");
            !r) {
            return r;
        }
    }
    const DWORD enable = p.enable && *p.enable == 1 ? 1 : 0;
    return setDword(key, L"ProxyEnable", enable, "clear ProxyEnable");
}

void notifyWinINet() {
    // A courtesy to running programs: the values are written already, and
    // what the calls answer changes nothing.
    if (InternetSetOptionFn fn = internetSetOption()) {
        fn(nullptr, kOptionSettingsChanged, nullptr, 0);
        fn(nullptr, kOptionRefresh, nullptr, 0);
    }
}

}  // namespace

Result<void> setSystemProxy(const std::string& server) {
    RegKey key;
    if (auto r = openSettings(key, KEY_SET_VALUE | KEY_QUERY_VALUE); !r) return r;
    // What is there goes back on disconnect. Settings that point at the
    // client already (a run that crashed) are not the user's: the record of
    // that run still holds theirs.
    if (!pointsAt(key.get(), server)) {
        if (auto saved = writeRecord(readCurrent(key.get(), server)); !saved) {
            logLine("warning: record proxy settings: " + saved.error().text());
        }
    }
    if (auto r = setDword(key.get(), L"ProxyEnable", 1, "set ProxyEnable"); !r) return r;
    if (auto r = setText(key.get(), L"ProxyServer", server, REG_SZ, "set ProxyServer"); !r) {
        return r;
    }
    if (auto r = setText(key.get(), L"ProxyOverride", "<local>", REG_SZ, "set ProxyOverride"); !r) {
        return r;
    }
    notifyWinINet();
    return {};
}

Result<void> unsetSystemProxy() {
    RegKey key;
    if (auto r = openSettings(key, KEY_SET_VALUE | KEY_QUERY_VALUE); !r) return r;
    SavedProxy saved;
    switch (readRecord(saved)) {
        case RecordState::Usable: {
            removeRecord();
            // The user pointed the settings elsewhere meanwhile: theirs now.
            if (!pointsAt(key.get(), saved.server)) return {};
            auto restored = restore(key.get(), saved);
            if (restored) notifyWinINet();
            return restored;
        }
        case RecordState::Unusable:
            logLine("proxy settings record unusable; switching the proxy off instead");
            removeRecord();
            break;
        case RecordState::None:
            break;
    }
    // Only what still points at the client's own port is switched off:
    // another proxy the user set is theirs.
    if (!pointsAt(key.get(), localHTTPProxyAddress())) return {};
    if (auto r = setDword(key.get(), L"ProxyEnable", 0, "clear ProxyEnable"); !r) return r;
    notifyWinINet();
    return {};
}

bool isOurProxySet(const std::string& server) {
    RegKey key;
    if (!openSettings(key, KEY_QUERY_VALUE)) return false;
    return pointsAt(key.get(), server);
}

}  // namespace telmir
