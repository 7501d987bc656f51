// The proxy-mode core's configuration document.
#pragma once

#include "endpoints.h"
#include "json_util.h"

namespace telmir {

inline constexpr int kSOCKSProxyPort = 1080;

Json buildXrayConfig(const DiscoveryResponse& discovery, const ProvisionResponse& provision);

}  // namespace telmir
