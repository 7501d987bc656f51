#include "app.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

#include "build_config.h"
#include "data_protection.h"
#include "endpoints.h"
#include "local_port.h"
#include "log.h"
#include "persist.h"
#include "system_proxy.h"
#include "tunnel_rights.h"

namespace telmir {

namespace {

constexpr const char* kNeedLogin = "нужно войти в аккаунт";
constexpr const char* kSessionExpired = "сессия истекла — войдите снова";
constexpr const char* kInactivePrefix = "подписка неактивна — оформите на ";
constexpr const char* kServiceUnavailable = "сервис временно недоступен, попробуйте позже";
constexpr const char* kUnknownModePrefix = "неизвестный режим: ";
constexpr const char* kDisconnectFirst = "сначала отключитесь, потом меняйте режим";
constexpr const char* kShuttingDown = "the client is shutting down";

// The address without the "user:password@" an address may carry: a log is
// no place for credentials.
std::string withoutUserInfo(std::string_view url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// Host name of an address such as "https://user@host:8443/path": the part a
// browser would show, without scheme, credentials, port or path.
std::string hostOf(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (url.starts_with('[')) {
        auto close = url.find(']');
        return std::string(url.substr(1, close == std::string_view::npos ? url.npos : close - 1));
    }
    return std::string(url.substr(0, url.find(':')));
}

// How long a proxy-mode core may take to open its HTTP inbound. A core that
// refuses its configuration (a bad key, a port taken) exits well within it.
constexpr auto kProxyCoreGrace = std::chrono::seconds(3);

// Waits until the proxy-mode core serves its HTTP inbound; false when it
// exited first. A port that already answered before the start belongs to
// someone else, so then only the core's exit or the grace ends the wait.
bool proxyCoreServes(XrayManager& xray, bool portTakenBefore) {
    auto until = std::chrono::steady_clock::now() + kProxyCoreGrace;
    for (;;) {
        if (!xray.IsConnected()) return false;
        if (!portTakenBefore && localPortAccepts(kHTTPProxyPort)) return true;
        if (std::chrono::steady_clock::now() >= until) return true;
        // A core opens its port some 15 ms after its start: look often.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A clear that fails is dropped, as every clean-up step is, but logged.
void clearSystemProxy() {
    if (auto cleared = unsetSystemProxy(); !cleared) {
        logLine("warning: clear system proxy: " + cleared.error().text());
    }
}

std::string nodeKey(const std::string& host, int64_t port) {
    return host + ":" + std::to_string(port);
}

std::string nodeLabel(const std::string& network, int64_t inboundID) {
    return std::string(network == "grpc" ? "gRPC" : "Reality") + " (#" + std::to_string(inboundID) +
           ")";
}

// Narrows the tunnel-mode endpoints to the pinned node, or keeps them all.
std::pair<std::vector<Endpoint>, std::string> chooseNodes(std::vector<Endpoint> endpoints,
                                                          const std::string& selected) {
    if (!selected.empty()) {
        for (const Endpoint& e : endpoints) {
            if (nodeKey(e.Host, e.Port) == selected) {
                return {std::vector<Endpoint>{e}, nodeLabel(e.Network, e.InboundID)};
            }
        }
    }
    return {std::move(endpoints), kAutoNodeLabel};
}

int64_t atLeastZero(int64_t v) {
    return v < 0 ? 0 : v;
}

}  // namespace

// State of App. Field order follows the record App is documented with; the
// bookkeeping below `connPort` exists only to make overlapping calls safe.
struct App::Fields {
    void* ctx = nullptr;  // written once by startup, read by nobody

    std::mutex mu;
    std::string mode = kModeTun;
    std::string selectedNode;
    std::string activeNode;
    std::string token;
    std::string email;
    std::string connHost;
    int64_t connPort = 0;

    // mu: bumped by every change of token/email, so a file operation can
    // tell that a later change raced with it.
    uint64_t sessionGeneration = 0;
    // mu: the generation whose saving waits for the page's next Account,
    // because the keyring has to ask the user (0: none); whether such a
    // save is asking now.
    uint64_t deferredSave = 0;
    bool saveAsking = false;
    // mu: whether session readers must wait for startup's restore.
    enum class Restore { NotExpected, Pending, Done } restore = Restore::NotExpected;
    std::condition_variable restoreDone;
    // mu: Connects between their reading of the mode and the end of their
    // core start, and how many ever got there. SetMode refuses to change the
    // mode under such a Connect, so a started core always belongs to the
    // mode Status looks at.
    int connectsStarting = 0;
    // mu: set by shutdown; a Connect that has not reached its core by then
    // starts none. Connects past that point are counted until they return,
    // and shutdown waits for them: a core or a proxy setting they leave
    // behind would outlive the client.
    bool shuttingDown = false;
    int connectsFinishing = 0;
    std::condition_variable connectsFinished;
    uint64_t connectsBegun = 0;

    std::mutex statsMu;
    std::optional<std::chrono::steady_clock::time_point> lastStatsTime;
    int64_t lastStatsUp = 0;
    int64_t lastStatsDown = 0;
    int64_t sessionStartUp = 0;
    int64_t sessionStartDown = 0;
    bool sessionInited = false;
    Clock clock = [] { return std::chrono::steady_clock::now(); };  // statsMu
};

Json toJson(const AccountStatus& s) {
    Json j = Json::object();
    j["logged_in"] = s.LoggedIn;
    if (!s.Email.empty()) j["email"] = s.Email;
    j["active"] = s.Active;
    if (!s.SubscriptionUntil.empty()) j["subscription_until"] = s.SubscriptionUntil;
    if (!s.LastError.empty()) j["last_error"] = s.LastError;
    if (s.Remembering) j["remembering"] = true;
    if (s.NotRemembered) j["not_remembered"] = true;
    return j;
}

Json toJson(const ConnectionStatus& s) {
    Json j = Json::object();
    j["connected"] = s.Connected;
    if (!s.ServerHost.empty()) j["server_host"] = s.ServerHost;
    if (s.ServerPort != 0) j["server_port"] = s.ServerPort;
    if (!s.ActiveNode.empty()) j["active_node"] = s.ActiveNode;
    if (!s.LastError.empty()) j["last_error"] = s.LastError;
    return j;
}

Json toJson(const NodeInfo& n) {
    return Json{{"key", n.Key}, {"label", n.Label}, {"network", n.Network}};
}

Json toJson(const LiveStats& s) {
    return Json{{"speed_down", s.SpeedDown},     {"speed_up", s.SpeedUp},
                {"session_down", s.SessionDown}, {"session_up", s.SessionUp},
                {"total_down", s.TotalDown},     {"total_up", s.TotalUp},
                {"limit_bytes", s.LimitBytes}};
}

const char* builtInSiteURL() {
    return TELMIR_SITE_URL;
}

std::shared_ptr<App> NewApp() {
    return NewApp(SiteClient::kDefaultTimeout);
}

std::shared_ptr<App> NewApp(std::chrono::milliseconds siteTimeout) {
    const char* env = std::getenv("TELMIR_SITE_URL");
    std::string address = (env != nullptr && *env != '\0') ? env : builtInSiteURL();
    logLine("account site: " + withoutUserInfo(address));
    while (!address.empty() && address.back() == '/') address.pop_back();

    std::shared_ptr<App> app(new App());
    app->site_ = std::make_shared<SiteClient>(address, siteTimeout);
    app->xray_ = std::make_unique<XrayManager>();
    app->singbox_ = std::make_unique<SingboxManager>();
    app->f_ = std::make_shared<App::Fields>();
    return app;
}

void App::setClockForTesting(Clock clock) {
    std::lock_guard lock(f_->statsMu);
    f_->clock = std::move(clock);
}

// ---- start-up and shut-down ----

void App::expectStartup() {
    std::lock_guard lock(f_->mu);
    if (f_->restore == Fields::Restore::NotExpected) f_->restore = Fields::Restore::Pending;
}

void App::waitForRestore() {
    std::unique_lock lock(f_->mu);
    f_->restoreDone.wait(lock, [&] { return f_->restore != Fields::Restore::Pending; });
}

void App::startup(void* ctx) {
    f_->ctx = ctx;
    expectStartup();

    // Session readers are released only after the stale-proxy repair too, so
    // a proxy-mode Connect can never have its fresh setting cleared here.
    struct Release {
        Fields& f;
        ~Release() {
            {
                std::lock_guard lock(f.mu);
                f.restore = Fields::Restore::Done;
            }
            f.restoreDone.notify_all();
        }
    } release{*f_};

    if (auto saved = loadAuth(); saved && saved->has_value()) {
        const authState& state = **saved;
        bool stored = false;
        {
            std::lock_guard lock(f_->mu);
            // A sign-in that won the race against this restore is newer.
            if (f_->sessionGeneration == 0) {
                f_->token = state.Token;
                f_->email = state.Email;
                stored = true;
            }
        }
        if (stored) logLine("restored session: email=" + state.Email);
    }

    if (isOurProxySet(localHTTPProxyAddress())) {
        logLine("clearing stale system proxy from previous run");
        clearSystemProxy();
    }
}

void App::shutdown(void*) {
    {
        std::unique_lock lock(f_->mu);
        f_->shuttingDown = true;
        // A Connect waits at most for its core's port; a bound keeps a stuck
        // one from holding the exit.
        f_->connectsFinished.wait_for(lock, std::chrono::seconds(10),
                                      [this] { return f_->connectsFinishing == 0; });
    }
    (void)xray_->Stop();
    (void)singbox_->Stop();
    clearSystemProxy();
    wipeProtectionKey();
}

// ---- session ----

// Brings session.json in line with the session in memory when a later
// sign-in, sign-out or forgetSession changed it while this caller's file
// operation was on its way (the file would otherwise keep whichever write
// the disk saw last).
void App::syncSessionFile(uint64_t appliedGeneration) {
    for (int round = 0; round < 16; ++round) {
        authState current;
        uint64_t generation;
        {
            std::lock_guard lock(f_->mu);
            generation = f_->sessionGeneration;
            current = {f_->token, f_->email};
        }
        if (generation == appliedGeneration) return;
        if (current.Token.empty()) {
            (void)clearAuth();
        } else {
            (void)saveAuth(current);
        }
        appliedGeneration = generation;
    }
}

void App::forgetSession(const std::string& rejectedToken) {
    uint64_t generation;
    {
        std::lock_guard lock(f_->mu);
        if (rejectedToken.empty() || f_->token != rejectedToken) return;
        f_->token.clear();
        f_->email.clear();
        generation = ++f_->sessionGeneration;
    }
    (void)clearAuth();
    syncSessionFile(generation);
}

// ---- account ----

Result<AccountStatus> App::Login(const std::string& email, const std::string& password) {
    waitForRestore();
    auto result = site_->Login(email, password);
    if (!result) {
        logLine("sign-in failed: " + result.error().text());
        return fail(result.error());
    }

    uint64_t generation;
    {
        std::lock_guard lock(f_->mu);
        f_->token = result->Token;
        f_->email = result->Email;
        generation = ++f_->sessionGeneration;
        f_->deferredSave = 0;
    }
    AccountStatus status;
    {
        // No keyring question now: the page still shows the sign-in as busy,
        // and a dialog that pops up there says nothing of why. A save that
        // needs the user is left to the page's next Account, asked once the
        // page has said what is coming.
        KeyQuestionsRefused noQuestions;
        auto saved = saveAuth(authState{result->Token, result->Email});
        if (!saved && saved.error().is(errKeyNeedsUser())) {
            std::lock_guard lock(f_->mu);
            if (f_->sessionGeneration == generation) {
                f_->deferredSave = generation;
                status.Remembering = true;
            }
        } else if (!saved) {
            logLine("warning: save session: " + saved.error().text());
            status.NotRemembered = true;
        }
        syncSessionFile(generation);
    }

    status.LoggedIn = true;
    status.Email = result->Email;
    status.Active = result->Active;
    status.SubscriptionUntil = result->SubscriptionUntil;
    return status;
}

Result<void> App::Logout() {
    waitForRestore();
    (void)Disconnect();
    uint64_t generation;
    {
        std::lock_guard lock(f_->mu);
        f_->token.clear();
        f_->email.clear();
        generation = ++f_->sessionGeneration;
    }
    auto cleared = clearAuth();
    syncSessionFile(generation);
    return cleared;
}

// Saves the sign-in whose saving Login left for the keyring's question; the
// call that saves reports the outcome, calls meanwhile report it under way.
void App::finishDeferredSave(AccountStatus& status) {
    authState state;
    uint64_t generation;
    {
        std::lock_guard lock(f_->mu);
        if (f_->saveAsking) {
            status.Remembering = true;
            return;
        }
        generation = f_->deferredSave;
        f_->deferredSave = 0;
        // Signed out or in again since: nothing of that sign-in to keep.
        if (generation == 0 || generation != f_->sessionGeneration) return;
        state = {f_->token, f_->email};
        f_->saveAsking = true;
    }
    auto saved = saveAuth(state);
    bool current;
    {
        std::lock_guard lock(f_->mu);
        f_->saveAsking = false;
        current = f_->sessionGeneration == generation;
    }
    if (!saved) {
        logLine("warning: save session: " + saved.error().text());
        status.NotRemembered = current;
    }
    syncSessionFile(generation);
}

AccountStatus App::Account() {
    waitForRestore();
    AccountStatus status;
    finishDeferredSave(status);
    std::string token;
    {
        std::lock_guard lock(f_->mu);
        token = f_->token;
        status.Email = f_->email;
    }
    status.LoggedIn = !token.empty();
    if (token.empty()) return status;

    auto info = site_->Connection(token);
    if (!info) {
        if (info.error().is(errUnauthorized())) {
            forgetSession(token);
            status.LoggedIn = false;
            status.Email.clear();
            return status;
        }
        status.LastError = info.error().text();
        return status;
    }
    status.Active = info->Active;
    status.SubscriptionUntil = info->SubscriptionUntil;
    return status;
}

// ---- connection ----

Result<ConnectionStatus> App::Connect() {
    auto status = connect();
    // The page shows the text; the log keeps it for whoever reads it later.
    if (!status) logLine("connect failed: " + status.error().text());
    return status;
}

Result<ConnectionStatus> App::connect() {
    waitForRestore();
    std::string token;
    {
        std::lock_guard lock(f_->mu);
        token = f_->token;
    }
    if (token.empty()) return fail(kNeedLogin);

    auto answer = site_->Connection(token);
    if (!answer) {
        if (answer.error().is(errUnauthorized())) {
            forgetSession(token);
            return fail(kSessionExpired);
        }
        return fail(answer.error());
    }
    const ConnectionInfo& info = *answer;
    if (!info.Active) return fail(kInactivePrefix + hostOf(builtInSiteURL()));
    if (info.UUID.empty() || info.Host.empty()) return fail(kServiceUnavailable);

    DiscoveryResponse discovery;
    discovery.Host = info.Host;
    discovery.Port = info.Port;
    discovery.SNI = info.SNI;
    discovery.PublicKey = info.PublicKey;
    discovery.ShortIDs = {info.ShortID};
    discovery.Fingerprint = info.Fingerprint;
    discovery.Flow = info.Flow;
    discovery.Network = info.Network;
    discovery.Security = info.Security;
    ProvisionResponse provision;
    provision.UUID = info.UUID;
    provision.Host = info.Host;
    provision.Port = info.Port;

    std::string mode;
    {
        std::lock_guard lock(f_->mu);
        if (f_->shuttingDown) return fail(kShuttingDown);
        mode = f_->mode;
        ++f_->connectsStarting;
        ++f_->connectsBegun;
        ++f_->connectsFinishing;
    }
    struct Finishing {
        Fields& f;
        ~Finishing() {
            {
                std::lock_guard lock(f.mu);
                --f.connectsFinishing;
            }
            f.connectsFinished.notify_all();
        }
    } finishing{*f_};
    Result<void> started;
    bool portTakenBefore = false;
    {
        struct Starting {
            Fields& f;
            ~Starting() {
                std::lock_guard lock(f.mu);
                --f.connectsStarting;
            }
        } starting{*f_};

        if (mode == kModeTun) {
            auto endpoints = endpointsFromConnection(info, discovery, provision);
            std::string selected;
            {
                std::lock_guard lock(f_->mu);
                selected = f_->selectedNode;
            }
            auto [chosen, label] = chooseNodes(std::move(endpoints), selected);
            {
                std::lock_guard lock(f_->mu);
                f_->activeNode = label;
            }
            // Asked before the supervisor's lock: the prompt lasts as long as
            // the user takes, and Status must not wait for it.
            started = ensureTunnelRights(singboxProgram());
            if (started) started = singbox_->Start(chosen);
            if (!started) started = failWrap("start sing-box (TUN)", started.error());
        } else {
            {
                std::lock_guard lock(f_->mu);
                f_->activeNode.clear();
            }
            portTakenBefore = localPortAccepts(kHTTPProxyPort);
            started = xray_->Start(discovery, provision);
            if (!started) started = failWrap("start xray", started.error());
        }
    }
    if (!started) return fail(started.error());

    {
        std::lock_guard lock(f_->mu);
        f_->connHost = info.Host;
        f_->connPort = info.Port;
    }
    // The desktop is pointed only at a core that serves: one that died on
    // its configuration would leave every program pointing at a dead port.
    if (mode == kModeProxy && proxyCoreServes(*xray_, portTakenBefore)) {
        if (auto set = setSystemProxy(localHTTPProxyAddress()); !set) {
            logLine("warning: set system proxy: " + set.error().text());
        }
    }
    return Status();
}

Result<void> App::Disconnect() {
    clearSystemProxy();
    (void)singbox_->Stop();
    return xray_->Stop();
}

ConnectionStatus App::Status() {
    ConnectionStatus status;
    std::string mode;
    {
        std::lock_guard lock(f_->mu);
        mode = f_->mode;
        status.ServerHost = f_->connHost;
        status.ServerPort = f_->connPort;
        status.ActiveNode = f_->activeNode;
    }
    CoreSupervisor& core = mode == kModeTun ? static_cast<CoreSupervisor&>(*singbox_)
                                            : static_cast<CoreSupervisor&>(*xray_);
    status.Connected = core.IsConnected();
    status.LastError = core.LastError();
    return status;
}

std::string App::Mode() {
    std::lock_guard lock(f_->mu);
    return f_->mode;
}

Result<void> App::SetMode(const std::string& mode) {
    if (mode != kModeProxy && mode != kModeTun) return fail(kUnknownModePrefix + mode);

    // Optimistic: ask the cores without a lock, then change the mode only if
    // no Connect read the mode in the meantime. A Connect that is starting a
    // core counts as connected.
    for (int round = 0; round < 4; ++round) {
        uint64_t begun;
        {
            std::lock_guard lock(f_->mu);
            if (f_->connectsStarting > 0) return fail(kDisconnectFirst);
            begun = f_->connectsBegun;
        }
        if (xray_->IsConnected() || singbox_->IsConnected()) return fail(kDisconnectFirst);
        {
            std::lock_guard lock(f_->mu);
            if (f_->connectsStarting == 0 && f_->connectsBegun == begun) {
                f_->mode = mode;
                return {};
            }
        }
    }
    return fail(kDisconnectFirst);
}

// ---- nodes ----

Result<std::optional<std::vector<NodeInfo>>> App::Nodes() {
    waitForRestore();
    std::string token;
    {
        std::lock_guard lock(f_->mu);
        token = f_->token;
    }
    if (token.empty()) return std::optional<std::vector<NodeInfo>>{};

    auto answer = site_->Connection(token);
    if (!answer) {
        if (answer.error().is(errUnauthorized())) forgetSession(token);
        return fail(answer.error());
    }
    std::vector<NodeInfo> nodes;
    nodes.reserve(answer->Endpoints.size());
    for (const EndpointInfo& e : answer->Endpoints) {
        nodes.push_back(
            NodeInfo{nodeKey(e.Host, e.Port), nodeLabel(e.Network, e.InboundID), e.Network});
    }
    return std::optional(std::move(nodes));
}

std::string App::SelectedNode() {
    std::lock_guard lock(f_->mu);
    return f_->selectedNode;
}

void App::SetNode(const std::string& key) {
    std::lock_guard lock(f_->mu);
    f_->selectedNode = key;
}

// ---- traffic ----

Result<std::optional<LiveStats>> App::GetStats() {
    waitForRestore();
    std::string token;
    {
        std::lock_guard lock(f_->mu);
        token = f_->token;
    }
    if (token.empty()) return std::optional<LiveStats>{};

    auto answer = site_->Stats(token);
    if (!answer) {
        if (answer.error().is(errUnauthorized())) return std::optional<LiveStats>{};
        return fail(answer.error());
    }
    const int64_t up = answer->Up;
    const int64_t down = answer->Down;

    LiveStats stats;
    std::lock_guard lock(f_->statsMu);
    stats.TotalUp = up;
    stats.TotalDown = down;
    stats.LimitBytes = answer->Total;
    if (!f_->sessionInited) {
        f_->sessionStartUp = up;
        f_->sessionStartDown = down;
        f_->sessionInited = true;
    }
    stats.SessionUp = atLeastZero(up - f_->sessionStartUp);
    stats.SessionDown = atLeastZero(down - f_->sessionStartDown);

    const auto now = f_->clock();
    if (f_->lastStatsTime) {
        const int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - *f_->lastStatsTime).count();
        const double elapsed =
            static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
        if (elapsed > 0.1) {
            stats.SpeedUp = static_cast<int64_t>(
                static_cast<double>(atLeastZero(up - f_->lastStatsUp)) / elapsed);
            stats.SpeedDown = static_cast<int64_t>(
                static_cast<double>(atLeastZero(down - f_->lastStatsDown)) / elapsed);
        }
    }
    f_->lastStatsTime = now;
    f_->lastStatsUp = up;
    f_->lastStatsDown = down;
    return std::optional(stats);
}

}  // namespace telmir
