// The backend object the page calls, its records, and the lifecycle hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "json_util.h"
#include "singbox.h"
#include "site_client.h"
#include "xray.h"

namespace telmir {

inline constexpr const char* kModeTun = "tun";
inline constexpr const char* kModeProxy = "proxy";
inline constexpr const char* kAutoNodeLabel = "АВТО";

struct AccountStatus {
    bool LoggedIn = false;
    std::string Email;
    bool Active = false;
    std::string SubscriptionUntil;
    std::string LastError;
    // The sign-in is being stored in the keyring, which asks the user.
    bool Remembering = false;
    // This sign-in could not be stored and lasts only for this run; said
    // once, by the answer of the call that tried.
    bool NotRemembered = false;
};

struct ConnectionStatus {
    bool Connected = false;
    std::string ServerHost;
    int64_t ServerPort = 0;
    std::string ActiveNode;
    std::string LastError;
};

struct NodeInfo {
    std::string Key;
    std::string Label;
    std::string Network;
};

struct LiveStats {
    int64_t SpeedDown = 0;
    int64_t SpeedUp = 0;
    int64_t SessionDown = 0;
    int64_t SessionUp = 0;
    int64_t TotalDown = 0;
    int64_t TotalUp = 0;
    int64_t LimitBytes = 0;
};

// Page-facing JSON, with the "left out when empty" rules.
Json toJson(const AccountStatus& s);
Json toJson(const ConnectionStatus& s);
Json toJson(const NodeInfo& n);
Json toJson(const LiveStats& s);

// The built-in service site address (a build setting).
const char* builtInSiteURL();

class App {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Bound operations.
    AccountStatus Account();
    Result<AccountStatus> Login(const std::string& email, const std::string& password);
    Result<void> Logout();
    Result<ConnectionStatus> Connect();
    Result<void> Disconnect();
    ConnectionStatus Status();
    std::string Mode();
    Result<void> SetMode(const std::string& mode);
    Result<std::optional<std::vector<NodeInfo>>> Nodes();
    std::string SelectedNode();
    void SetNode(const std::string& key);
    Result<std::optional<LiveStats>> GetStats();

    // Lifecycle hooks (not reachable from the page).
    //
    // The operations that read or write the session (Account, Login, Logout,
    // Connect, Nodes, GetStats) wait until startup has restored the saved
    // session and checked the system proxy, once startup has begun or a host
    // has announced it with expectStartup(). An App whose startup never runs
    // (tests) does not wait. A host that starts startup on a task of its own
    // should call expectStartup() first, so that a page call which happens to
    // win the race still sees the restored session.
    void expectStartup();
    void startup(void* ctx);
    void shutdown(void* ctx);

    // Drops the session only while it still holds `rejectedToken`: a sign-in
    // that completed while a request with the old token was out survives.
    void forgetSession(const std::string& rejectedToken);

    // GetStats reads its monotonic time from `clock` (steady_clock by default).
    void setClockForTesting(Clock clock);

    SiteClient& site() { return *site_; }
    XrayManager& xray() { return *xray_; }
    SingboxManager& singbox() { return *singbox_; }

  private:
    friend std::shared_ptr<App> NewApp(std::chrono::milliseconds siteTimeout);
    App() = default;
    void waitForRestore();
    Result<ConnectionStatus> connect();
    void syncSessionFile(uint64_t appliedGeneration);
    void finishDeferredSave(AccountStatus& status);
    // Implementation fields live in app.cpp's documented order; see there.
    struct Fields;
    std::shared_ptr<SiteClient> site_;
    std::unique_ptr<XrayManager> xray_;
    std::unique_ptr<SingboxManager> singbox_;
    std::shared_ptr<Fields> f_;
};

std::shared_ptr<App> NewApp();
// The same with another per-request limit for the site client (tests and
// benchmarks that talk to a site that never answers).
std::shared_ptr<App> NewApp(std::chrono::milliseconds siteTimeout);

}  // namespace telmir
