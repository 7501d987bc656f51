// Client of the service site's JSON API (sign-in, connection parameters,
// traffic counters) over HTTPS with libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"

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

// Safe for concurrent use; connections are shared across calls.
class SiteClient {
  public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

    explicit SiteClient(std::string baseURL, std::chrono::milliseconds timeout = kDefaultTimeout);
    ~SiteClient();
    SiteClient(const SiteClient&) = delete;
    SiteClient& operator=(const SiteClient&) = delete;

    const std::string& BaseURL() const;

    Result<LoginResult> Login(const std::string& email, const std::string& password) const;
    // On status 503 the decoded record is stored in `on503` (when given)
    // beside the error "сервис временно недоступен".
    Result<ConnectionInfo> Connection(const std::string& token,
                                      ConnectionInfo* on503 = nullptr) const;
    Result<StatsResponse> Stats(const std::string& token) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
