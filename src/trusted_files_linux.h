// Files a program with raised rights may rely on: reached from "/" without
// following a link, through folders that only their owner (root) can change.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>

#include "owned_fd_linux.h"

namespace telmir {

enum class PathTrust { trusted, missing, untrusted };

struct TrustedOpen {
    PathTrust trust = PathTrust::missing;
    OwnedFd fd;           // open when trusted
    std::string problem;  // when untrusted: "<path>: <why>", for the user
};

// Opens the folder `path` (absolute) one component at a time from `from`, a
// folder the caller vouches for ("/" for the system). Every folder on the way,
// `from` and `path` included, must be a real folder owned by `owner` and not
// writable by group or others (a sticky bit does not make that safe).
// A component that does not exist yet makes the answer `missing`.
TrustedOpen openTrustedDir(const std::filesystem::path& path, uid_t owner,
                           const std::filesystem::path& from = "/");

// Opens `name` in the trusted folder `dir` for reading: a regular file, not a
// link, owned by `owner` and not writable by group or others. `shown` names it
// in the problem text.
TrustedOpen openTrustedFile(int dir, const std::string& name, const std::filesystem::path& shown,
                            uid_t owner);

// Whether the open file `fd` holds exactly `image`, compared chunk by chunk.
bool sameContent(int fd, std::span<const unsigned char> image);

}  // namespace telmir
