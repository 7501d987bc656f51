// The tunnel-mode core's configuration document.
#pragma once

#include <string>
#include <vector>

#include "endpoints.h"
#include "json_util.h"

namespace telmir {

Json buildSingboxConfig(const std::vector<Endpoint>& endpoints);
Json vlessOutbound(const std::string& tag, const Endpoint& endpoint);

}  // namespace telmir
