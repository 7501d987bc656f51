// The service site's answers as records, and their decoding from JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace telmir {

struct LoginResult {
    std::string Token;
    std::string Email;
    bool Active = false;
    std::string SubscriptionUntil;
    std::string Error;
};

struct EndpointInfo {
    std::string UUID;
    int64_t InboundID = 0;
    std::string Host;
    int64_t Port = 0;
    std::string SNI;
    std::string PublicKey;
    std::string ShortID;
    std::string Fingerprint;
    std::string Flow;
    std::string Security;
    std::string Network;
    std::string ServiceName;
};

struct ConnectionInfo {
    bool Active = false;
    std::string SubscriptionUntil;
    std::string UUID;
    std::string Host;
    int64_t Port = 0;
    std::string SNI;
    std::string PublicKey;
    std::string ShortID;
    std::string Fingerprint;
    std::string Flow;
    std::string Security;
    std::string Network;
    std::string VLESSURL;
    std::vector<EndpointInfo> Endpoints;
    std::string Error;
};

struct StatsResponse {
    std::string Email;
    int64_t Up = 0;
    int64_t Down = 0;
    int64_t AllTime = 0;
    int64_t Online = 0;
    bool Enabled = false;
    int64_t Total = 0;
};

// Wire decoders (exposed for tests): fail on a wrong JSON type.
Result<LoginResult> decodeLoginResult(std::string_view body);
Result<ConnectionInfo> decodeConnectionInfo(std::string_view body);
Result<StatsResponse> decodeStatsResponse(std::string_view body);

// Fills `out` as far as the body allows (a sign-in answer is judged by its
// status, not by whether every field decoded).
void decodeLoginFields(std::string_view body, LoginResult& out);

}  // namespace telmir
