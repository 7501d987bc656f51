// The file work of core provisioning and supervision, where the platform
// decides how it is done safely. Failures carry the system's error text.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core_provision.h"
#include "errors.h"

namespace telmir {

// Creates `dir` and its missing parents, owner-only; an existing folder is fine.
Result<void> makePrivateDirs(const std::filesystem::path& dir);

// The file at `path`, opened for running, when it is a regular file holding
// exactly `image`.
std::optional<CoreExecutable> openMatchingCopy(const std::filesystem::path& path,
                                               std::span<const unsigned char> image);

// Writes `image` to `path` (created or truncated; owner may read, write, run)
// and opens the very file written for running.
Result<CoreExecutable> writeExecutableCopy(const std::filesystem::path& path,
                                           std::span<const unsigned char> image);

// `path` opened for running when something other than a folder is there.
std::optional<CoreExecutable> openCandidate(const std::filesystem::path& path);

// `bareName` on the executable search path, when an entry holds it as a
// program file. Entries that are not absolute are skipped.
std::optional<CoreExecutable> searchExecutablePath(const char* bareName);

// Writes `text` to `path`, created or truncated, owner read/write only, and
// never through a link found at `path`.
Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view text);

// Deletes `path`; a failure is ignored.
void removeFile(const std::filesystem::path& path);

}  // namespace telmir
