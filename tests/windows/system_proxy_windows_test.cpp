// The per-user WinINet proxy values, in a scratch key standing in for
// HKEY_CURRENT_USER, and the record of what the client replaced.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "log.h"
#include "system_proxy.h"
#include "wine_windows.h"

namespace telmir {
namespace {

// The per-user Internet Settings path, which resolves inside the scratch key once
// HKEY_CURRENT_USER is overridden.
constexpr const wchar_t* kSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class SystemProxyTest : public ::testing::Test {
  public:
    // Each test gets its own scratch key, named by process id and run count. RegOverridePredefKey
    // then makes HKEY_CURRENT_USER in this process point at it, so the code under test writes
    // there and not to the real profile. Log lines are captured into logs_.
    void SetUp() override {
        scratchName_ = L"Software\\TELMIR-test\\" + std::to_wstring(::GetCurrentProcessId()) +
                       L"-" + std::to_wstring(++runs_);
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, scratchName_.c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &scratch_, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, scratch_), ERROR_SUCCESS);
        logs_.clear();
        setLogSinkForTesting([this](std::string_view line) { logs_.emplace_back(line); });
    }
    // The override is lifted first, so the scratch key is then closed and deleted through the real
    // HKEY_CURRENT_USER.
    void TearDown() override {
        setLogSinkForTesting({});
        ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        ::RegCloseKey(scratch_);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, scratchName_.c_str());
    }

    // The settings key as a fresh profile has it: there, without values.
    HKEY settings() {
        // Each call creates or opens the settings key and keeps the handle in open_ until the
        // fixture's destructor. Calling it is what makes the key exist; a test that never calls it
        // sees the key missing.
        HKEY key = nullptr;
        EXPECT_EQ(::RegCreateKeyExW(scratch_, kSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &key, nullptr),
                  ERROR_SUCCESS);
        open_.push_back(key);
        return key;
    }
    void setRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(::RegSetValueExW(settings(), name, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
    }
    void setDword(const wchar_t* name, DWORD v) { setRaw(name, REG_DWORD, &v, sizeof v); }
    void setText(const wchar_t* name, const std::wstring& v, DWORD type = REG_SZ) {
        // The size given to the registry counts the terminating zero: (length + 1) wide
        // characters.
        setRaw(name, type, v.c_str(), static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    }
    std::optional<DWORD> dword(const wchar_t* name) {
        // Only a REG_DWORD value is returned. A missing value, another type, or a failed read all
        // give nullopt.
        DWORD v = 0, size = sizeof v, type = 0;
        if (::RegQueryValueExW(settings(), name, nullptr, &type, reinterpret_cast<BYTE*>(&v),
                               &size) != ERROR_SUCCESS ||
            type != REG_DWORD) {
            return std::nullopt;
        }
        return v;
    }
    std::optional<std::wstring> text(const wchar_t* name, DWORD* typeOut = nullptr) {
        wchar_t buf[512] = {};
        // One wide character is held back from the size, so even a value stored without its
        // terminating zero ends in the zeroed last element of buf.
        DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
        if (::RegQueryValueExW(settings(), name, nullptr, &type, reinterpret_cast<BYTE*>(buf),
                               &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        if (typeOut) *typeOut = type;
        return std::wstring(buf);
    }

    ~SystemProxyTest() override {
        for (HKEY k : open_) ::RegCloseKey(k);
    }

    // AppData points at a temporary folder for each test, so anything the client keeps under
    // AppData starts fresh.
    test::TempFolder appData_;
    test::ScopedWideEnv appDataEnv_{L"AppData", appData_.path().c_str()};
    std::vector<std::string> logs_;

  private:
    // runs_ is shared by every fixture in the process; together with the process id it keeps the
    // scratch key names apart.
    static inline int runs_ = 0;
    std::wstring scratchName_;
    HKEY scratch_ = nullptr;
    std::vector<HKEY> open_;
};

const std::string kOurs = "127.0.0.1:1081";

TEST_F(SystemProxyTest, SetWritesTheThreeValuesWithTheirTypes) {
    // The key must exist first, because setSystemProxy opens it and never creates it (see
    // MissingKeyFailsWithTheRegistryError).
    settings();
    ASSERT_TRUE(setSystemProxy(kOurs));
    EXPECT_EQ(dword(L"ProxyEnable"), 1u);
    DWORD type = 0;
    EXPECT_EQ(text(L"ProxyServer", &type), L"127.0.0.1:1081");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(text(L"ProxyOverride", &type), L"<local>");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_TRUE(isOurProxySet(kOurs));
}

// A fresh profile has no ProxyServer to give back: the client's stays, off.
TEST_F(SystemProxyTest, SetThenUnsetSwitchesOffAndLeavesProxyServer) {
    settings();
    ASSERT_TRUE(setSystemProxy(kOurs));
    ASSERT_TRUE(unsetSystemProxy());
    EXPECT_EQ(dword(L"ProxyEnable"), 0u);
    EXPECT_EQ(text(L"ProxyServer"), L"127.0.0.1:1081");
    EXPECT_FALSE(isOurProxySet(kOurs));
}

TEST_F(SystemProxyTest, UnsetGivesTheUsersOwnProxyBack) {
    // The user's own values are set before the client's, with ProxyOverride stored as
    // REG_EXPAND_SZ. unset must give back both its text and its type.
    setDword(L"ProxyEnable", 1);
    setText(L"ProxyServer", L"proxy.corp:3128");
    setText(L"ProxyOverride", L"*.corp;<local>", REG_EXPAND_SZ);
    ASSERT_TRUE(setSystemProxy(kOurs));
    EXPECT_EQ(text(L"ProxyServer"), L"127.0.0.1:1081");
    ASSERT_TRUE(unsetSystemProxy());
    EXPECT_EQ(dword(L"ProxyEnable"), 1u);
    EXPECT_EQ(text(L"ProxyServer"), L"proxy.corp:3128");
    DWORD type = 0;
    EXPECT_EQ(text(L"ProxyOverride", &type), L"*.corp;<local>");
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
}

TEST_F(SystemProxyTest, UnsetLeavesAProxyTheUserSetMeanwhile) {
    settings();
    ASSERT_TRUE(setSystemProxy(kOurs));
    // The user changes ProxyServer after the client set it, so it no longer matches, and unset
    // leaves both it and ProxyEnable alone.
    setText(L"ProxyServer", L"other:8080");
    ASSERT_TRUE(unsetSystemProxy());
    EXPECT_EQ(dword(L"ProxyEnable"), 1u);
    EXPECT_EQ(text(L"ProxyServer"), L"other:8080");
}

// A crashed run left the client's proxy behind and no record: switched off.
// Another proxy without a record is the user's and stays.
TEST_F(SystemProxyTest, UnsetWithoutRecordSwitchesOffOnlyTheClientsProxy) {
    setDword(L"ProxyEnable", 1);
    setText(L"ProxyServer", L"127.0.0.1:1081");
    ASSERT_TRUE(unsetSystemProxy());
    EXPECT_EQ(dword(L"ProxyEnable"), 0u);

    setDword(L"ProxyEnable", 1);
    setText(L"ProxyServer", L"127.0.0.1:8080");
    ASSERT_TRUE(unsetSystemProxy());
    EXPECT_EQ(dword(L"ProxyEnable"), 1u);
}

TEST_F(SystemProxyTest, IsOurProxySetReadsOnlyMatchingValuesOfTheRightTypes) {
    struct Case {
        const char* name;
        std::function<void(SystemProxyTest&)> arrange;
        bool expected;
    };
    // These values live in the test body, and the cases that need their addresses capture them by
    // reference.
    const DWORD one = 1;
    const uint64_t qone = 1;
    const Case cases[] = {
        {"ProxyEnable missing",
         [](SystemProxyTest& t) { t.setText(L"ProxyServer", L"127.0.0.1:1081"); }, false},
        {"ProxyEnable REG_SZ \"1\"",
         [](SystemProxyTest& t) {
             t.setText(L"ProxyEnable", L"1");
             t.setText(L"ProxyServer", L"127.0.0.1:1081");
         },
         false},
        {"ProxyEnable REG_QWORD 1",
         [&](SystemProxyTest& t) {
             // A REG_QWORD of 1 is accepted as enabled.
             t.setRaw(L"ProxyEnable", REG_QWORD, &qone, sizeof qone);
             t.setText(L"ProxyServer", L"127.0.0.1:1081");
         },
         true},
        {"ProxyEnable REG_DWORD of 2 bytes",
         [&](SystemProxyTest& t) {
             // Only 2 bytes of a REG_DWORD are stored, and this short value is not accepted as
             // enabled.
             t.setRaw(L"ProxyEnable", REG_DWORD, &one, 2);
             t.setText(L"ProxyServer", L"127.0.0.1:1081");
         },
         false},
        {"ProxyEnable 2",
         [](SystemProxyTest& t) {
             t.setDword(L"ProxyEnable", 2);
             t.setText(L"ProxyServer", L"127.0.0.1:1081");
         },
         false},
        {"ProxyServer REG_EXPAND_SZ",
         [](SystemProxyTest& t) {
             t.setDword(L"ProxyEnable", 1);
             t.setText(L"ProxyServer", L"127.0.0.1:1081", REG_EXPAND_SZ);
         },
         true},
        {"ProxyServer REG_BINARY",
         [](SystemProxyTest& t) {
             t.setDword(L"ProxyEnable", 1);
             // 30 bytes are the 14 characters and the terminating zero as wide characters, but the
             // REG_BINARY type alone makes the value not count.
             t.setRaw(L"ProxyServer", REG_BINARY, L"127.0.0.1:1081", 30);
         },
         false},
        {"ProxyServer without its terminating zero",
         [](SystemProxyTest& t) {
             t.setDword(L"ProxyEnable", 1);
             // 28 bytes are the 14 characters without the terminating zero, and the value is still
             // read as the client's proxy.
             t.setRaw(L"ProxyServer", REG_SZ, L"127.0.0.1:1081", 28);
         },
         true},
        {"other port",
         [](SystemProxyTest& t) {
             t.setDword(L"ProxyEnable", 1);
             t.setText(L"ProxyServer", L"127.0.0.1:1082");
         },
         false},
        {"trailing blank",
         [](SystemProxyTest& t) {
             t.setDword(L"ProxyEnable", 1);
             t.setText(L"ProxyServer", L"127.0.0.1:1081 ");
         },
         false},
        {"ProxyServer missing", [](SystemProxyTest& t) { t.setDword(L"ProxyEnable", 1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::RegDeleteValueW(settings(), L"ProxyEnable");
        ::RegDeleteValueW(settings(), L"ProxyServer");
        // Each case starts from a key with neither value, since both are deleted just above.
        c.arrange(*this);
        EXPECT_EQ(isOurProxySet(kOurs), c.expected);
    }
}

TEST_F(SystemProxyTest, CaseOfAHostNameCounts) {
    setDword(L"ProxyEnable", 1);
    // The comparison is case-sensitive, so a host name differing only in case is not taken for the
    // client's.
    setText(L"ProxyServer", L"LOCALHOST:1081");
    EXPECT_FALSE(isOurProxySet("localhost:1081"));
}

// The key is opened, never created.
TEST_F(SystemProxyTest, MissingKeyFailsWithTheRegistryError) {
    // settings() is never called here, so the key does not exist. set and unset both fail with the
    // open error, and the last check shows that neither created the key.
    auto set = setSystemProxy(kOurs);
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().text().starts_with("open proxy registry key: ")) << set.error().text();
    ASSERT_NE(set.error().inner(), nullptr);
    auto unset = unsetSystemProxy();
    ASSERT_FALSE(unset);
    EXPECT_TRUE(unset.error().text().starts_with("open proxy registry key: "));
    EXPECT_FALSE(isOurProxySet(kOurs));
    HKEY key = nullptr;
    EXPECT_NE(::RegOpenKeyExW(HKEY_CURRENT_USER, kSettings, 0, KEY_READ, &key), ERROR_SUCCESS);
}

// Wine answers INTERNET_OPTION_REFRESH with ERROR_INTERNET_INCORRECT_HANDLE_TYPE
// (12018) where Windows succeeds; the client ignores either answer.
TEST_F(SystemProxyTest, ARefusedRefreshNoticeChangesNothing) {
    // InternetSetOptionW is looked up at run time and called with a null handle and the refresh
    // option, to record how this system answers.
    HMODULE wininet = ::LoadLibraryW(L"wininet.dll");
    ASSERT_NE(wininet, nullptr);
    using Fn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
    auto fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(::GetProcAddress(wininet, "InternetSetOptionW")));
    ASSERT_NE(fn, nullptr);
    BOOL refreshed = fn(nullptr, 37, nullptr, 0);
    // The error code is read immediately, before any other call can overwrite it.
    DWORD err = ::GetLastError();
    if (test::underWine()) {
        EXPECT_FALSE(refreshed);
        EXPECT_EQ(err, 12018u);
    } else {
        EXPECT_TRUE(refreshed);
    }
    // Whatever the refresh answered, setting and unsetting the proxy must still succeed.
    settings();
    EXPECT_TRUE(setSystemProxy(kOurs));
    EXPECT_TRUE(unsetSystemProxy());
    ::FreeLibrary(wininet);
}

}  // namespace
}  // namespace telmir
