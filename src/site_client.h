// Client of the service site's JSON API (sign-in, connection parameters,
// traffic counters) over the platform's HTTPS transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "site_records.h"
#include "site_transport.h"

namespace telmir {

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

}  // namespace telmir
