// Whether a text is an IP address literal, as the platform's parser reads it.
#pragma once

#include <string>

namespace telmir {

// An IPv6 address without a zone; a text with an embedded NUL is none.
bool isIPv6Text(const std::string& s);

}  // namespace telmir
