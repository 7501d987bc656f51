#include <winsock2.h>
#include <ws2tcpip.h>

#include "ip_text.h"

namespace telmir {

bool isIPv6Text(const std::string& s) {
    // The text goes to a C parser: an embedded NUL must not cut it short
    // into something that parses.
    if (s.find('%') != std::string::npos || s.find('\0') != std::string::npos) return false;
    IN6_ADDR addr{};
    return ::inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

}  // namespace telmir
