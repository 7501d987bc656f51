#include "system_proxy.h"

std::string localHTTPProxyAddress() {
    return "127.0.0.1:" + std::to_string(kHTTPProxyPort);
}
