/*
 * Turns a connection answer into the endpoints the cores get: when the answer lists endpoints,
 * each one is copied field for field, in order; otherwise a single endpoint is built from the
 * discovery server and the provisioned UUID.
 */
#include "endpoints.h"

namespace telmir {

std::vector<Endpoint> endpointsFromConnection(const ConnectionInfo& info,
                                              const DiscoveryResponse& discovery,
                                              const ProvisionResponse& provision) {
    std::vector<Endpoint> out;
    if (!info.Endpoints.empty()) {
        // Taken as the site sent them: duplicates and empty fields included.
        out.reserve(info.Endpoints.size());
        for (const EndpointInfo& e : info.Endpoints) {
            out.push_back(Endpoint{
                .InboundID = e.InboundID,
                .Host = e.Host,
                .Port = e.Port,
                .UUID = e.UUID,
                .SNI = e.SNI,
                .PublicKey = e.PublicKey,
                .ShortID = e.ShortID,
                .Fingerprint = e.Fingerprint,
                .Flow = e.Flow,
                .Network = e.Network,
                .ServiceName = e.ServiceName,
            });
        }
        // Any non-empty list returns here, so the discovery fallback is skipped even when every
        // listed endpoint is incomplete.
        return out;
    }
    // The top-level server always runs over plain TCP here, whatever its
    // network says.
    out.push_back(Endpoint{
        .InboundID = 0,
        .Host = discovery.Host,
        .Port = discovery.Port,
        .UUID = provision.UUID,
        .SNI = discovery.SNI,
        .PublicKey = discovery.PublicKey,
        .ShortID = discovery.ShortIDs.empty() ? std::string() : discovery.ShortIDs.front(),
        .Fingerprint = discovery.Fingerprint,
        .Flow = discovery.Flow,
        .Network = {},
        .ServiceName = {},
    });
    // The fallback has InboundID 0, and its ShortID is the first of the discovery's ShortIDs, or
    // empty when there are none; for example, ShortIDs {"a1","b2"} gives "a1".
    return out;
}

}  // namespace telmir
