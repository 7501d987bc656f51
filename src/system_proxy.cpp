/*
 * Formats the loopback host and kHTTPProxyPort as one host:port string.
 */
#include "system_proxy.h"

namespace telmir {

std::string localHTTPProxyAddress() {
    return "127.0.0.1:" + std::to_string(kHTTPProxyPort);
}

}  // namespace telmir
