// Where the tests run: Wine differs from Windows in places the tests name.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "wide_text_windows.h"

namespace telmir::test {

inline bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A fresh folder under the temporary folder, removed with the object.
class TempFolder {
  public:
    explicit TempFolder(const std::wstring& name = L"telmir-test") {
        wchar_t buf[MAX_PATH + 1];
        DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
        path_ = std::filesystem::path(std::wstring(buf, n)) /
                (name + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

// An environment variable set (or with nullptr removed) for one scope.
class ScopedWideEnv {
  public:
    ScopedWideEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        had_ = readEnvironment(name, old_);
        ::SetEnvironmentVariableW(name, value);
    }
    ~ScopedWideEnv() { ::SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }
    ScopedWideEnv(const ScopedWideEnv&) = delete;
    ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

  private:
    const wchar_t* name_;
    bool had_ = false;
    std::wstring old_;
};

// The stand-in core built beside the test programs.
inline std::filesystem::path testChild() {
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::filesystem::path(std::wstring(buf, n)).parent_path() / L"windows_test_child.exe";
}

}  // namespace telmir::test
