// The saved session: "session.json" in the user's configuration folder,
// sealed at rest with the per-user data protection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "platform_paths.h"

namespace telmir {

struct authState {
    std::string Token;
    std::string Email;
};

// Empty when the configuration folder cannot be determined.
std::filesystem::path sessionPath();
// No record and no error: no session saved (or not readable as one).
Result<std::optional<authState>> loadAuth();
Result<void> saveAuth(const authState& state);
Result<void> clearAuth();

// The exact document written (two-space indent, no trailing line break).
std::string encodeAuthDocument(const authState& state);
// A session document read back; nullopt when it holds no usable session.
std::optional<authState> decodeAuthDocument(std::string_view document);

}  // namespace telmir
