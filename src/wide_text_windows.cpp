/*
 * Converts text between the client's UTF-8 and the UTF-16 that Windows calls take, reads
 * environment variables, and turns Windows error codes into UTF-8 messages. Each conversion first
 * asks the system for the length it needs, then converts into a string of exactly that size.
 * windowsErrorText relies on utf8FromWide, and the error category's message relies on
 * windowsErrorText, so error codes of that category print the system's own text.
 */
#include "wide_text_windows.h"

#include <vector>

namespace telmir {

std::wstring wideFromUtf8(std::string_view text) {
    // A zero-length input makes the conversion call fail rather than report zero characters, so
    // empty text is answered here.
    if (text.empty()) return {};
    int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // A failed size query gives an empty string, the same as empty input, so callers cannot tell
    // the two apart.
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string utf8FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                  0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(wideFromUtf8(text));
}

bool readEnvironment(const wchar_t* name, std::wstring& value) {
    std::vector<wchar_t> buf(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
        // The last error was cleared first because a variable that is set but empty also returns
        // 0; only ERROR_ENVVAR_NOT_FOUND means unset.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
            value.clear();
            return true;
        }
        // On success n counts characters without the terminator, so it is below the buffer size; a
        // buffer that is too small makes n the size needed including the terminator, e.g. a
        // 300-character value first returns 301, the buffer grows to 301, and the next call
        // returns 300.
        if (n < buf.size()) {
            value.assign(buf.data(), n);
            return true;
        }
        buf.resize(n);
    }
}

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and the buffer argument is the
// address of the pointer, hence the cast and the LocalFree.
std::string windowsErrorText(DWORD code, HMODULE module) {
    wchar_t* text = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                  (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    DWORD n =
        ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message;
    if (n > 0 && text != nullptr) message.assign(text, n);
    if (text != nullptr) ::LocalFree(text);
    // System texts end in a line break, which is cut here along with trailing spaces.
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    if (message.empty()) return "error " + std::to_string(code);
    return utf8FromWide(message);
}

namespace {

class WindowsCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override {
        return windowsErrorText(static_cast<DWORD>(code));
    }
};

}  // namespace

const std::error_category& windowsCategory() {
    // Built once on first use; callers always get the same object, since error categories are
    // compared by address.
    static const WindowsCategory category;
    return category;
}

}  // namespace telmir
