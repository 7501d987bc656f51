// Per-user protection of small secrets at rest: only the same user can turn
// the sealed bytes back into the plain ones. How is the platform's affair
// (AES-GCM with a key in the keyring on Linux, DPAPI on Windows); the
// questions a keyring may put to the user are governed here.
#pragma once

#include <string>
#include <string_view>

#include "errors.h"

namespace telmir {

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

// Forgets any key kept in memory; the next seal or unseal asks the store again.
void wipeProtectionKey();

Result<std::string> protectData(std::string_view plain);
Result<std::string> unprotectData(std::string_view sealed);
// Whether `data` carries the sealed form's header (else: plain legacy form).
bool isProtectedData(std::string_view data);

}  // namespace telmir
