/*
 * Answers the platform path questions on Windows. The configuration and data folders are both
 * %AppData%, told apart only by the context a failure names; the private temporary folder is the
 * one GetTempPathW reports.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "platform_paths.h"
#include "wide_text_windows.h"

namespace telmir {

namespace fs = std::filesystem;

namespace {

// The user's roaming application-data folder, as the environment names it.
Result<fs::path> appData(std::string_view context) {
    std::wstring value;
    if (!readEnvironment(L"AppData", value) || value.empty()) {
        return failWrap(context, Error("%AppData% is not defined"));
    }
    return fs::path(value).lexically_normal();
}

}  // namespace

const char* const kExecutableSuffix = ".exe";
const char kPathSeparator = '\\';

Result<fs::path> userConfigBase() {
    return appData("get user config dir");
}

Result<fs::path> userDataDir() {
    return appData("get user data dir");
}

Result<fs::path> privateTempDir() {
    // The user's own temporary folder (under the profile, closed to others).
    wchar_t buf[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    // Zero is failure; a count above MAX_PATH is the size needed, so nothing usable was written.
    if (n == 0 || n > MAX_PATH) {
        return failWrap("temp dir", Error(windowsErrorText(::GetLastError())));
    }
    return fs::path(std::wstring(buf, n)).lexically_normal();
}

fs::path executablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A count equal to the size means the name was cut off; the buffer doubles from 260 to
        // 33280 characters before giving up.
        if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

}  // namespace telmir
