// Supervisor of the tunnel-mode core (sing-box).
#pragma once

#include <vector>

#include "core_supervisor.h"
#include "endpoints.h"

namespace telmir {

Result<std::filesystem::path> extractEmbeddedSingbox();
Result<std::filesystem::path> findSingbox();

class SingboxManager : public CoreSupervisor {
  public:
    SingboxManager();
    Result<void> Start(const std::vector<Endpoint>& endpoints);
};

}  // namespace telmir
