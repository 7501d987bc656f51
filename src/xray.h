// Supervisor of the proxy-mode core (Xray-core).
#pragma once

#include "core_supervisor.h"
#include "endpoints.h"

namespace telmir {

Result<std::filesystem::path> extractEmbeddedXray();
Result<std::filesystem::path> findXray();

class XrayManager : public CoreSupervisor {
  public:
    XrayManager();
    Result<void> Start(const DiscoveryResponse& discovery, const ProvisionResponse& provision);
};

}  // namespace telmir
