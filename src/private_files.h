// Small files of secrets in the user's own folders, kept the way the
// platform makes safe: never read or written through a link planted under
// their name, only regular files read, replaced whole or not at all.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "errors.h"

namespace telmir {

// The content of `name` in `dir`; nullopt when it is larger than `maxBytes`
// (then it is not the file it should be); or why it could not be read:
// no_such_file_or_directory when there is none, invalid_argument when
// something else than a regular file sits there.
std::expected<std::optional<std::string>, std::error_code> readPrivateFile(
    const std::filesystem::path& dir, const char* name, size_t maxBytes);

// Writes a new file beside the old one (owner read/write only), syncs it
// and renames it over the old one: a full disk or a crash leaves the previous
// file whole. Fails "<step> <path>: <reason>".
Result<void> replacePrivateFile(const std::filesystem::path& dir, const char* name,
                                std::string_view data);

// Deletes `name` in `dir`; none there is no error. Fails "remove <path>: <reason>".
Result<void> removePrivateFile(const std::filesystem::path& dir, const char* name);

// Overwrites the text's bytes in a way the compiler keeps.
void wipeSecret(std::string& text);

}  // namespace telmir
