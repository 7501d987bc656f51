// One HTTP exchange with the service site, done by the platform's HTTP stack
// (libcurl on Linux, WinHTTP on Windows). The site client decides what the
// answer means; the transport only carries it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"

namespace telmir {

struct SiteRequest {
    const char* path = "";              // appended to the site's address
    std::vector<std::string> headers;   // "Name: value" lines; "Name:" removes a default
    const std::string* body = nullptr;  // POSTed when set, else a GET
    // The request carries the password: a redirect may not take it to another
    // origin (307 and 308 send the body again).
    bool sameOriginOnly = false;
};

// `answered` tells an answer whose head arrived (its body may still have
// failed) from no answer at all.
struct SiteExchange {
    bool answered = false;
    long status = 0;
    std::string body;
    std::optional<Error> bodyError;  // the body could not be read in full (or over 4 MiB)
    std::optional<Error> transportError;
};

// Safe for concurrent use; connections are shared across calls. Redirects are
// followed (at most 10), never from https back to http.
class SiteTransport {
  public:
    virtual ~SiteTransport() = default;
    virtual SiteExchange perform(const SiteRequest& request) = 0;
};

std::unique_ptr<SiteTransport> makeSiteTransport(std::string baseURL,
                                                 std::chrono::milliseconds timeout);

}  // namespace telmir
