// The current user's desktop proxy setting.
#pragma once

#include <string>

#include "errors.h"

namespace telmir {

inline constexpr int kHTTPProxyPort = 1081;
// "127.0.0.1:1081"
std::string localHTTPProxyAddress();

// Points the desktop at `server`. The settings it replaces are recorded
// first (beside the session, "proxy-before.json"), unless the desktop already
// points at `server` or a record is there.
Result<void> setSystemProxy(const std::string& server);
// Undoes setSystemProxy: while the desktop still points where the record
// says the client pointed it, the recorded settings come back; a setting the
// user changed since is left alone. The record is gone afterwards. Without a
// usable record only a setting that points at 127.0.0.1:1081 is switched off.
Result<void> unsetSystemProxy();
bool isOurProxySet(const std::string& server);

}  // namespace telmir
