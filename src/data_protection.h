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

// A store may have to ask the user (a keyring's password, or whether to
// create one). While an instance of this lives on a thread, stores called
// on that thread must not ask; they fail with errKeyNeedsUser() instead.
class KeyQuestionsRefused {
  public:
    KeyQuestionsRefused();
    ~KeyQuestionsRefused();
    KeyQuestionsRefused(const KeyQuestionsRefused&) = delete;
    KeyQuestionsRefused& operator=(const KeyQuestionsRefused&) = delete;
};
bool keyQuestionsAllowed();
// The key could only be had by asking the user, which was refused.
const Error& errKeyNeedsUser();

// The window the store's questions belong to, as the platform names windows
// (an X11 window id in decimal); empty for none. Any thread.
void setKeyQuestionParent(std::string windowId);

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
