// Per-user protection of small secrets at rest: only the same user can turn
// the sealed bytes back into the plain ones.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors.h"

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
// Wipes the key kept in memory; the next call asks the store again.
void wipeProtectionKey();

Result<std::string> protectData(std::string_view plain);
Result<std::string> unprotectData(std::string_view sealed);
// Whether `data` carries the sealed form's header (else: plain legacy form).
bool isProtectedData(std::string_view data);
