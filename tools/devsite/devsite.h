// Stand-in service site: the three JSON endpoints of the service API with
// demo accounts, plus scripted answers and counters for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devsite {

class Node;

struct Account {
    std::string email;
    std::string password;
};

struct Options {
    std::vector<Account> accounts;  // empty: the demo account
    int port = 0;                   // 0: any free port
    std::string listen = "127.0.0.1";
    // A started node whose parameters the connection answer hands out (its
    // id for every account); none: documentation addresses, never contacted.
    const Node* node = nullptr;
    std::string tlsCertFile;  // both set: serve HTTPS
    std::string tlsKeyFile;
};

enum class Endpoint { Login, Connection, Stats };
std::optional<Endpoint> endpointFromName(std::string_view name);
std::string_view endpointName(Endpoint e);

// One scripted answer, given `times` times (-1: for ever) before the
// endpoint's own behaviour (or the next script) takes over again.
struct Script {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;  // Content-Type defaults to JSON
    int delayMs = 0;
    int times = 1;
    // Content-Length announced; when larger than the body, the connection is
    // dropped after the body (an answer cut short).
    int64_t declaredLength = -1;
};

struct Counters {
    int64_t login = 0;
    int64_t connection = 0;
    int64_t stats = 0;
    // TCP connections accepted since the last reset, leaving out those that
    // carried nothing but control requests.
    int64_t connections = 0;
};

struct SeenRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
};

class Site {
  public:
    static constexpr std::string_view kDemoEmail = "demo@telmir.example";
    static constexpr std::string_view kDemoPassword = "demo";

    explicit Site(Options options = {});
    ~Site();  // stops
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // Binds 127.0.0.1 and serves on a thread of its own; returns the port.
    std::expected<int, std::string> start();
    // Ends delayed answers at once and joins the server's threads.
    void stop();

    int port() const;
    // "http://127.0.0.1:PORT" or "https://..."
    std::string url() const;

    void script(Endpoint e, Script s);
    // Clears scripts, counters, seen requests and traffic; sessions stay.
    void reset();
    Counters counters() const;
    std::optional<SeenRequest> lastRequest(Endpoint e) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devsite
