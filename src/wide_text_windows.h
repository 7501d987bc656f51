// UTF-8 inside the client, UTF-16 at every Windows call; the system's error
// texts in UTF-8.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace telmir {

// Invalid sequences become U+FFFD.
std::wstring wideFromUtf8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);

// A path from UTF-8 text: the narrow path constructor of this C++ library
// reads the ANSI code page instead.
std::filesystem::path pathFromUtf8(std::string_view text);

// The value of an environment variable; nullopt when it is not set.
bool readEnvironment(const wchar_t* name, std::wstring& value);

// The system's text for an error code (of `module`'s message table when
// given), without the trailing line break; "error N" when it has none.
std::string windowsErrorText(DWORD code, HMODULE module = nullptr);

// Windows error codes as std::error_code, with the system's texts.
const std::error_category& windowsCategory();

}  // namespace telmir
