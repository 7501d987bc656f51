// Server parameters on their way from a connection answer to the cores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "site_records.h"

namespace telmir {

struct Endpoint {
    int64_t InboundID = 0;
    std::string Host;
    int64_t Port = 0;
    std::string UUID;
    std::string SNI;
    std::string PublicKey;
    std::string ShortID;
    std::string Fingerprint;
    std::string Flow;
    std::string Network;
    std::string ServiceName;
};

struct DiscoveryResponse {
    std::string Host;
    int64_t Port = 0;
    std::string SNI;
    std::string PublicKey;
    std::vector<std::string> ShortIDs;
    std::string Fingerprint;
    std::string Flow;
    std::string Network;
    std::string Security;
};

struct ProvisionResponse {
    std::string UUID;
    std::string Email;
    std::string SubID;
    std::string Host;
    int64_t Port = 0;
};

// Never empty: the answer's endpoints, or one made of the top-level server.
std::vector<Endpoint> endpointsFromConnection(const ConnectionInfo& info,
                                              const DiscoveryResponse& discovery,
                                              const ProvisionResponse& provision);

}  // namespace telmir
