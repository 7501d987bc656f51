#include <arpa/inet.h>

#include "ip_text.h"

namespace telmir {

bool isIPv6Text(const std::string& s) {
    // The text goes to the C library: an embedded NUL must not cut it short
    // into something that parses.
    if (s.find('%') != std::string::npos || s.find('\0') != std::string::npos) return false;
    in6_addr addr{};
    return ::inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

}  // namespace telmir
