// The key behind the seal on Linux: 32 bytes kept in the user's keyring.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "errors.h"

namespace telmir {

using ProtectionKey = std::array<uint8_t, 32>;

// Where the per-user key lives. `create` asks for a new key to be stored
// when none exists yet; without it a missing key is an error.
using ProtectionKeyStore = std::function<Result<ProtectionKey>(bool create)>;

// Tests inject a store; an empty function restores the platform's.
void setProtectionKeyStoreForTesting(ProtectionKeyStore store);

// The platform's store (data_protection_<platform>.cpp). The key is looked
// up once per run and kept in memory until wipeProtectionKey(); each lookup
// through the Secret Service costs memory that is never given back.
Result<ProtectionKey> platformProtectionKey(bool create);

}  // namespace telmir
