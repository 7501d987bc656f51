// The current user's desktop proxy setting.
#pragma once

#include <string>

#include "errors.h"

inline constexpr int kHTTPProxyPort = 1081;
// "127.0.0.1:1081"
std::string localHTTPProxyAddress();

Result<void> setSystemProxy(const std::string& server);
Result<void> unsetSystemProxy();
bool isOurProxySet(const std::string& server);
