#include "devsite.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "node.h"

namespace devsite {
namespace {

using Json = nlohmann::json;

// Size of the thread pool behind each CountingQueue; every accepted socket runs as one task on it.
constexpr size_t kWorkerThreads = 24;
// Reported as "total" by stats: 100 GiB, i.e. 107374182400 bytes.
constexpr int64_t kTrafficLimit = 100LL * 1024 * 1024 * 1024;
// Growth of the traffic counters per stats call while connected.
constexpr int64_t kUpStep = 24 * 1024;
// After three stats calls while connected, up is 73728 and down is 786432.
constexpr int64_t kDownStep = 256 * 1024;

// Returns twice as many lowercase hex digits as bytes requested, e.g. 24 bytes give a 48-character
// token.
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        // Only a stand-in's session names: a weaker source is acceptable.
        std::random_device rd;
        for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        // The high nibble comes first, so byte 0x3c becomes "3c".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// The 32 digits are grouped 8-4-4-4-12; index 12 is the first digit of the third group, forced to
// '4'.
std::string randomUUID() {
    std::string h = randomHex(16);
    h[12] = '4';
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

// Sizes are compared first, so std::equal never reads past the end of b.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Per-account state: connected is set by the connection endpoint, up and down grow in stats, and
// reset clears all three.
struct AccountState {
    std::string password;
    std::string uuid;
    bool connected = false;
    int64_t up = 0;
    int64_t down = 0;
};

using Peer = std::pair<std::string, int>;

// What one client socket (address, port) has sent. beforeReset marks sockets seen before the last
// reset, whose acceptance is no longer in the accepted count.
struct PeerUse {
    bool api = false;
    bool control = false;
    bool beforeReset = false;
};

// Counts accepted connections: the server hands each accepted socket to its
// task queue exactly once.
class CountingQueue : public httplib::TaskQueue {
  public:
    // accepted belongs to Impl and must outlive the queue.
    explicit CountingQueue(std::atomic<int64_t>& accepted)
        : accepted_(accepted), pool_(kWorkerThreads) {}
    void enqueue(std::function<void()> fn) override {
        // Counted before the task is queued, so a socket is counted even if its task has not run
        // yet.
        accepted_.fetch_add(1);
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    std::atomic<int64_t>& accepted_;
    httplib::ThreadPool pool_;
};

}  // namespace

std::optional<Endpoint> endpointFromName(std::string_view name) {
    if (name == "login") return Endpoint::Login;
    if (name == "connection") return Endpoint::Connection;
    if (name == "stats") return Endpoint::Stats;
    return std::nullopt;
}

std::string_view endpointName(Endpoint e) {
    switch (e) {
        case Endpoint::Login:
            return "login";
        case Endpoint::Connection:
            return "connection";
        case Endpoint::Stats:
            return "stats";
    }
    return "";
}

struct Site::Impl {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    bool tls = false;
    std::atomic<int64_t> accepted{0};

    mutable std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::string, AccountState> accounts;  // by e-mail
    std::map<std::string, std::string> sessions;   // token -> e-mail
    // Indexed by static_cast<int>(Endpoint): Login 0, Connection 1, Stats 2.
    std::vector<Script> scripts[3];
    int64_t requests[3] = {0, 0, 0};
    std::optional<SeenRequest> seen[3];
    // Never cleared: reset only flags entries, so the map grows with every client socket.
    std::map<Peer, PeerUse> peers;

    void routes();
    void notePeer(const httplib::Request& req);
    // Counts the request and takes the next scripted answer, if any.
    std::optional<Script> arrive(Endpoint e, const httplib::Request& req);
    void answerScripted(const Script& s, httplib::Response& res);
    void answerJson(httplib::Response& res, int status, const Json& doc);
    std::optional<std::string> bearerEmail(const httplib::Request& req);

    void login(const httplib::Request& req, httplib::Response& res);
    void connection(const httplib::Request& req, httplib::Response& res);
    void stats(const httplib::Request& req, httplib::Response& res);
    void controlScript(const httplib::Request& req, httplib::Response& res);
    void reset();
    Counters counters() const;
};

// Accounts and sessions survive, so tokens issued before a reset still work afterwards.
void Site::Impl::reset() {
    std::lock_guard lock(mu);
    for (int i = 0; i < 3; ++i) {
        scripts[i].clear();
        requests[i] = 0;
        seen[i].reset();
    }
    for (auto& [_, a] : accounts) {
        a.connected = false;
        a.up = a.down = 0;
    }
    // accepted restarts at zero below, so sockets from before the reset must not be subtracted
    // from the new count.
    for (auto& [_, use] : peers) use.beforeReset = true;
    accepted.store(0);
}

// connections is accepted sockets minus those that sent only control requests since the reset.
// Example: accepted 3, one socket used only for /__control/counters gives 2.
Counters Site::Impl::counters() const {
    std::lock_guard lock(mu);
    Counters c{requests[0], requests[1], requests[2], accepted.load()};
    for (const auto& [_, use] : peers) {
        if (use.control && !use.api && !use.beforeReset) --c.connections;
    }
    return c;
}

void Site::Impl::answerJson(httplib::Response& res, int status, const Json& doc) {
    res.status = status;
    // The replace handler keeps invalid UTF-8 in strings from throwing during the dump.
    res.set_content(doc.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Runs for every request before routing; one entry per remote (address, port), that is per TCP
// connection.
void Site::Impl::notePeer(const httplib::Request& req) {
    bool control = req.path.starts_with("/__control/");
    std::lock_guard lock(mu);
    PeerUse& use = peers[{req.remote_addr, req.remote_port}];
    (control ? use.control : use.api) = true;
}

// A script with times 2 is kept after the first call (times becomes 1) and erased on the second. A
// script with times -1 is never erased and answers for ever.
std::optional<Script> Site::Impl::arrive(Endpoint e, const httplib::Request& req) {
    int i = static_cast<int>(e);
    SeenRequest s{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
    std::optional<Script> out;
    {
        std::lock_guard lock(mu);
        ++requests[i];
        seen[i] = std::move(s);
        auto& queue = scripts[i];
        if (!queue.empty()) {
            out = queue.front();
            if (queue.front().times > 0 && --queue.front().times == 0) queue.erase(queue.begin());
        }
    }
    // The wait runs after the first lock is released and wait_for releases mu while sleeping, so
    // other requests proceed. stop sets stopping and cuts the delay short.
    if (out && out->delayMs > 0) {
        std::unique_lock lock(mu);
        wake.wait_for(lock, std::chrono::milliseconds(out->delayMs), [&] { return stopping; });
    }
    return out;
}

// Content-Type is pulled out of the headers and passed to the content setter, which sets that
// header itself; all other headers are copied as given.
void Site::Impl::answerScripted(const Script& s, httplib::Response& res) {
    res.status = s.status;
    std::string contentType = "application/json";
    for (const auto& [k, v] : s.headers) {
        if (equalsIgnoreCase(k, "Content-Type")) {
            contentType = v;
        } else {
            res.set_header(k, v);
        }
    }
    // Example: a 10-byte body with declaredLength 100 announces 100 bytes, writes 10, and the
    // provider's false on the next offset makes httplib abandon the connection.
    if (s.declaredLength > static_cast<int64_t>(s.body.size())) {
        std::string body = s.body;
        res.set_content_provider(static_cast<size_t>(s.declaredLength), contentType,
                                 [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset >= body.size()) return false;  // drop the line
                                     sink.write(body.data() + offset,
                                                std::min(length, body.size() - offset));
                                     return true;
                                 });
    } else {
        res.set_content(s.body, contentType);
    }
}

// The "Bearer " prefix is matched case-sensitively; any unknown token gives nullopt.
std::optional<std::string> Site::Impl::bearerEmail(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!auth.starts_with(kBearer)) return std::nullopt;
    std::lock_guard lock(mu);
    auto it = sessions.find(auth.substr(kBearer.size()));
    if (it == sessions.end()) return std::nullopt;
    return it->second;
}

// A scripted answer comes first and the request is still counted. A body that fails to parse
// yields a discarded value, which is not an object and gets 400.
void Site::Impl::login(const httplib::Request& req, httplib::Response& res) {
    if (auto s = arrive(Endpoint::Login, req)) return answerScripted(*s, res);
    Json doc = Json::parse(req.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("email") || !doc["email"].is_string() ||
        !doc.contains("password") || !doc["password"].is_string()) {
        return answerJson(res, 400, {{"error", "bad request"}});
    }
    std::string email = doc["email"];
    std::string password = doc["password"];
    std::string token;
    {
        std::lock_guard lock(mu);
        auto it = accounts.find(email);
        if (it != accounts.end() && it->second.password == password) {
            // Each successful login adds a new token; earlier tokens stay valid.
            token = randomHex(24);
            sessions[token] = email;
        }
    }
    // An empty token here means an unknown e-mail or a wrong password.
    if (token.empty()) return answerJson(res, 401, {{"error", "Неверный логин или пароль"}});
    answerJson(res, 200,
               {{"token", token},
                {"email", email},
                {"active", true},
                {"subscription_until", "2027-12-31T23:59:59Z"}});
}

void Site::Impl::connection(const httplib::Request& req, httplib::Response& res) {
    if (auto s = arrive(Endpoint::Connection, req)) return answerScripted(*s, res);
    auto email = bearerEmail(req);
    if (!email) return answerJson(res, 401, {{"error", "unauthorized"}});
    std::string uuid;
    {
        std::lock_guard lock(mu);
        // Sessions hold only e-mails found in accounts at login, and accounts are never erased, so
        // operator[] finds an existing entry.
        AccountState& a = accounts[*email];
        a.connected = true;
        uuid = a.uuid;
    }
    // With a node, its answer replaces the built-in document, but the account is still marked
    // connected.
    if (options.node != nullptr) {
        res.set_content(options.node->connectionAnswer(), "application/json");
        return;
    }
    // Documentation addresses: never contacted.
    const std::string publicKey = "Zm9yLXRlc3RzLW9ubHktbm90LWEtcmVhbC1rZXktMDE";
    Json first = {{"uuid", uuid},
                  {"inbound_id", 1},
                  {"host", "198.51.100.7"},
                  {"port", 443},
                  {"sni", "www.example.com"},
                  {"public_key", publicKey},
                  {"short_id", "0123abcd"},
                  {"fingerprint", "chrome"},
                  {"flow", "xtls-rprx-vision"},
                  {"security", "reality"},
                  {"network", "tcp"}};
    Json second = {
        {"uuid", uuid},          {"inbound_id", 2},          {"host", "198.51.100.8"},
        {"port", 8443},          {"sni", "www.example.org"}, {"public_key", publicKey},
        {"short_id", "4567ef"},  {"fingerprint", "firefox"}, {"flow", ""},
        {"security", "reality"}, {"network", "grpc"},        {"service_name", "telmir-grpc"}};
    // The top-level fields repeat those of the first endpoint.
    Json doc = {{"active", true},
                {"subscription_until", "2027-12-31T23:59:59Z"},
                {"uuid", uuid},
                {"host", "198.51.100.7"},
                {"port", 443},
                {"sni", "www.example.com"},
                {"public_key", publicKey},
                {"short_id", "0123abcd"},
                {"fingerprint", "chrome"},
                {"flow", "xtls-rprx-vision"},
                {"security", "reality"},
                {"network", "tcp"},
                {"vless_url", "vless://" + uuid + "@198.51.100.7:443?security=reality"},
                {"endpoints", Json::array({first, second})}};
    answerJson(res, 200, doc);
}

// Traffic grows only while the account is connected; all_time is up plus down.
void Site::Impl::stats(const httplib::Request& req, httplib::Response& res) {
    if (auto s = arrive(Endpoint::Stats, req)) return answerScripted(*s, res);
    auto email = bearerEmail(req);
    if (!email) return answerJson(res, 401, {{"error", "unauthorized"}});
    Json doc;
    {
        std::lock_guard lock(mu);
        AccountState& a = accounts[*email];
        if (a.connected) {
            a.up += kUpStep;
            a.down += kDownStep;
        }
        doc = {{"email", *email},
               {"up", a.up},
               {"down", a.down},
               {"all_time", a.up + a.down},
               {"online", a.connected ? 1 : 0},
               {"enabled", true},
               {"total", kTrafficLimit}};
    }
    answerJson(res, 200, doc);
}

// Builds a Script from JSON with the same fields as Site::script. A missing integer key keeps the
// Script default. Example: {"endpoint":"stats","times":-1} answers every stats request with status
// 200 and an empty body.
void Site::Impl::controlScript(const httplib::Request& req, httplib::Response& res) {
    Json doc = Json::parse(req.body, nullptr, false);
    auto bad = [&](const std::string& why) { answerJson(res, 400, {{"error", why}}); };
    if (!doc.is_object()) return bad("body must be a JSON object");
    std::optional<Endpoint> e;
    if (doc.contains("endpoint") && doc["endpoint"].is_string()) {
        e = endpointFromName(doc["endpoint"].get<std::string>());
    }
    if (!e) return bad("endpoint must be \"login\", \"connection\" or \"stats\"");
    Script s;
    auto intField = [&](const char* key, auto& out) {
        if (!doc.contains(key)) return true;
        if (!doc[key].is_number_integer()) return false;
        // The type to read is taken from the target field, int or int64_t.
        out = doc[key].get<std::remove_reference_t<decltype(out)>>();
        return true;
    };
    if (!intField("status", s.status) || s.status < 100 || s.status > 999) {
        return bad("status must be an integer from 100 to 999");
    }
    if (!intField("delay_ms", s.delayMs) || s.delayMs < 0) return bad("bad delay_ms");
    // Only positive counts and -1 are accepted; 0 and values below -1 are rejected.
    if (!intField("times", s.times) || (s.times < 1 && s.times != -1)) return bad("bad times");
    // Any integer is accepted; a value no larger than the body size gives a normal answer.
    if (!intField("declared_length", s.declaredLength)) return bad("bad declared_length");
    if (doc.contains("body")) {
        if (!doc["body"].is_string()) return bad("body must be a string");
        s.body = doc["body"];
    }
    if (doc.contains("headers")) {
        if (!doc["headers"].is_object()) return bad("headers must be an object");
        for (const auto& [k, v] : doc["headers"].items()) {
            if (!v.is_string()) return bad("header values must be strings");
            s.headers[k] = v;
        }
    }
    std::lock_guard lock(mu);
    scripts[static_cast<int>(*e)].push_back(std::move(s));
    res.status = 204;
}

void Site::Impl::routes() {
    httplib::Server& svr = *server;
    // Lets one client connection carry up to a million requests before the server closes it.
    svr.set_keep_alive_max_count(1'000'000);
    // Head and body go out in separate writes; Nagle would hold the body back
    // until the client's delayed acknowledgement.
    svr.set_tcp_nodelay(true);
    // The server builds its task queue through this factory, so every accepted socket passes
    // through CountingQueue::enqueue.
    svr.new_task_queue = [this] { return new CountingQueue(accepted); };
    // Returning Unhandled lets normal routing go on after the peer is noted.
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        notePeer(req);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.Post("/api/app/login", [this](const auto& req, auto& res) { login(req, res); });
    svr.Get("/api/app/connection", [this](const auto& req, auto& res) { connection(req, res); });
    svr.Get("/api/app/stats", [this](const auto& req, auto& res) { stats(req, res); });
    svr.Post("/__control/script", [this](const auto& req, auto& res) { controlScript(req, res); });
    svr.Post("/__control/reset", [this](const httplib::Request&, httplib::Response& res) {
        reset();
        res.status = 204;
    });
    svr.Get("/__control/counters", [this](const httplib::Request&, httplib::Response& res) {
        Counters c = counters();
        Json doc = {
            {"requests", {{"login", c.login}, {"connection", c.connection}, {"stats", c.stats}}},
            {"connections", c.connections}};
        answerJson(res, 200, doc);
    });
}

// Each account gets a fresh UUID. With duplicate e-mails, the last password and a new UUID win.
Site::Site(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.accounts.empty()) {
        impl_->options.accounts.push_back({std::string(kDemoEmail), std::string(kDemoPassword)});
    }
    for (const auto& a : impl_->options.accounts) {
        impl_->accounts[a.email] = AccountState{a.password, randomUUID()};
    }
}

Site::~Site() {
    stop();
}

std::expected<int, std::string> Site::start() {
    Impl& m = *impl_;
    if (m.server) return std::unexpected("already started");
    // Either file alone selects TLS; main rejects that case, but a direct caller could hit it and
    // fail to load.
    m.tls = !m.options.tlsCertFile.empty() || !m.options.tlsKeyFile.empty();
    if (m.tls) {
        auto ssl = std::make_unique<httplib::SSLServer>(m.options.tlsCertFile.c_str(),
                                                        m.options.tlsKeyFile.c_str());
        if (!ssl->is_valid()) {
            return std::unexpected("cannot load TLS certificate " + m.options.tlsCertFile +
                                   " and key " + m.options.tlsKeyFile);
        }
        m.server = std::move(ssl);
    } else {
        m.server = std::make_unique<httplib::Server>();
    }
    m.routes();
    if (m.options.port == 0) {
        m.port = m.server->bind_to_any_port(m.options.listen);
    } else {
        // A fixed port that fails to bind is stored as -1, so the check below catches both bind
        // paths.
        m.port = m.server->bind_to_port(m.options.listen, m.options.port) ? m.options.port : -1;
    }
    if (m.port <= 0) {
        m.server.reset();
        return std::unexpected("cannot bind " + m.options.listen + ":" +
                               std::to_string(m.options.port));
    }
    // The thread captures the heap-held Impl by reference, and stop joins it before the Impl can
    // go away.
    m.thread = std::thread([&m] { m.server->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!m.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m.port;
}

// Does nothing if never started or already stopped. Delayed answers are woken before server->stop
// so their handlers return and the join does not wait out their delays.
void Site::stop() {
    Impl& m = *impl_;
    if (!m.server) return;
    {
        std::lock_guard lock(m.mu);
        m.stopping = true;
    }
    m.wake.notify_all();
    m.server->stop();
    if (m.thread.joinable()) m.thread.join();
    m.server.reset();
}

int Site::port() const {
    return impl_->port;
}

// Uses the configured listen address, which can differ from 127.0.0.1.
std::string Site::url() const {
    return std::string(impl_->tls ? "https" : "http") + "://" + impl_->options.listen + ":" +
           std::to_string(impl_->port);
}

// Adds to the same queue as /__control/script, but without its field checks.
void Site::script(Endpoint e, Script s) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts[static_cast<int>(e)].push_back(std::move(s));
}

void Site::reset() {
    impl_->reset();
}

Counters Site::counters() const {
    return impl_->counters();
}

// Returns a copy made under the lock, so it stays valid while requests continue.
std::optional<SeenRequest> Site::lastRequest(Endpoint e) const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen[static_cast<int>(e)];
}

}  // namespace devsite
