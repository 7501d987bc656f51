// Where the allowed tunnel-mode core lives and how its rights are written,
// shared by the client and its privileged mode.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "errors.h"

namespace telmir {

// "<state folder>/tun/<uid>": root's, readable only by that user's own group.
std::filesystem::path allowedCoreDir(uid_t uid);

// Whether the open file carries the network capabilities tunnel mode needs
// (CAP_NET_ADMIN, CAP_NET_BIND_SERVICE, CAP_NET_RAW), effective at exec.
bool hasNetworkCapabilities(int fd);

// Gives the open file those capabilities. Any later write or change of owner
// takes them away again (the kernel's rule).
Result<void> giveNetworkCapabilities(int fd);

}  // namespace telmir
