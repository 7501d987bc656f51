/*
 * Brings up a local VLESS + REALITY server for tests. start() makes a self-signed certificate and
 * serves it from an in-process HTTPS server on a loopback port as the REALITY target. It then asks
 * the xray executable for an x25519 key pair, picks two free ports, writes a two-inbound server
 * configuration into a fresh temporary folder, spawns xray on it and polls until both ports
 * accept. Impl holds everything start() creates, so the destructor can undo any part of it, even
 * after a failed start(). uuid() and endpoints() stay empty and serverPid() stays -1 until start()
 * gets that far.
 */
#include "node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace devsite {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kSNI = "node.telmir.test";
// One short id per inbound: index 0 goes to the TCP inbound and index 1 to the gRPC one, both in
// the configuration and in the endpoint list.
constexpr const char* kShortIds[] = {"0123abcd", "4567ef"};
constexpr const char* kServiceName = "telmir-grpc";

// Builds a random version-4 UUID. The high nibble of byte 6 is forced to 4 (the version) and the
// top two bits of byte 8 to binary 10 (the RFC 4122 variant). The 16 bytes are then printed as 32
// lowercase hex digits in 8-4-4-4-12 groups: 36 characters plus the terminator, which is why out
// has 37 bytes.
std::string uuidV4() {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

// A self-signed certificate for the REALITY target's name.
bool makeCertificate(EVP_PKEY*& key, X509*& cert) {
    // A fresh P-256 key signs its own certificate, so issuer and subject are the same name. The
    // certificate is valid from one hour before now until 48 hours after.
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // On failure the allocated halves stay in the caller's pointers; ~Node frees whichever of key
    // and cert is non-null.
    if (key == nullptr || cert == nullptr) return false;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kSNI), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    return X509_sign(cert, key, EVP_sha256()) > 0;
}

// A port that was free a moment ago on `host`.
int freePort(const std::string& host) {
    // Binding to port 0 lets the kernel choose a port, and getsockname reads it back. Closing the
    // socket releases the port again, so another process can take it before xray binds. Returns -1
    // when bind or getsockname fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// True when a TCP connect to host:port completes, meaning something listens there. The connection
// is closed at once without sending anything.
bool accepts(const std::string& host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Starts `argv` with its output on `out` (a file descriptor); it dies with
// the thread that started it, like the client's cores.
pid_t spawn(const std::vector<std::string>& args, int out) {
    // The pointer array is built before fork so the child only uses prepared memory. The pointers
    // stay valid while args lives, and the child keeps its own copy until execv.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The parent's pid is taken before fork so the child can tell afterwards whether the parent
    // died before prctl took effect.
    pid_t parent = getpid();
    pid_t pid = fork();
    // The parent returns here with the child's pid, or with -1 when fork fails.
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent had already exited, the death signal would never arrive, so the child gives up
    // instead of running orphaned.
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    // Standard input is always /dev/null. Without `out`, standard output and error go there too.
    // dup2 clears close-on-exec on the copies, so they survive execv.
    dup2(out >= 0 ? out : null, 1);
    dup2(out >= 0 ? out : null, 2);
    // execv takes argv[0] as a path and does no PATH search. If it fails, the parent sees only
    // exit status 127.
    execv(argv[0], argv.data());
    _exit(127);
}

// Runs `argv` to its end and returns what it printed.
std::string capture(const std::vector<std::string>& args) {
    int fds[2];
    // Both pipe ends are close-on-exec, so only the dup2'd copy on the child's stdout and stderr
    // reaches the program.
    if (pipe2(fds, O_CLOEXEC) < 0) return "";
    pid_t pid = spawn(args, fds[1]);
    // The parent must drop its write end, or read() would never see end-of-file after the child
    // exits.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // Reads until end-of-file (0) or an error (-1). If fork failed, the write end is already
    // closed and the loop ends at once.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(fds[0]);
    int status;
    // Reaps the child only after its output ended. With pid -1 there is no child to wait for.
    if (pid > 0) waitpid(pid, &status, 0);
    return text;
}

// The value after "Label: " on the first line whose label starts with `label`.
std::string field(const std::string& text, const std::string& label) {
    // Scans line by line. For text "PrivateKey: a\nPassword (PublicKey): b" and label "Password",
    // the second line starts with the label, ": " sits after "(PublicKey)", and the result is "b".
    // The label is matched only at a line's start, while the colon may be anywhere in the line.
    // Returns "" when no line matches.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without '\n' is taken to the end, because a length of npos means the rest of
        // the string.
        std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        size_t colon = line.find(": ");
        if (line.starts_with(label) && colon != std::string::npos) return line.substr(colon + 2);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

}  // namespace

// State shared by start() and the destructor. targetThread runs the target's accept loop. server
// is the xray pid, or -1 while none is running. dir stays empty until mkdtemp succeeds.
struct Node::Impl {
    NodeOptions options;
    std::string uuid;
    std::vector<NodeEndpoint> endpoints;
    std::unique_ptr<httplib::SSLServer> target;
    std::thread targetThread;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    pid_t server = -1;
    fs::path dir;
};

// Only stores the options; nothing runs until start().
Node::Node(NodeOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

// The server is killed and reaped first, so it leaves no zombie. stop() makes listen_after_bind
// return, so the join cannot block. The key and certificate are freed only after the target has
// stopped.
Node::~Node() {
    Impl& m = *impl_;
    if (m.server > 0) {
        kill(m.server, SIGKILL);
        int status;
        waitpid(m.server, &status, 0);
    }
    if (m.target) m.target->stop();
    if (m.targetThread.joinable()) m.targetThread.join();
    if (m.cert) X509_free(m.cert);
    if (m.key) EVP_PKEY_free(m.key);
    std::error_code ec;
    if (!m.dir.empty()) fs::remove_all(m.dir, ec);
}

std::expected<void, std::string> Node::start() {
    Impl& m = *impl_;
    // The same host serves both inbounds and the readiness probes. The target itself always stays
    // on 127.0.0.1.
    const std::string& host = m.options.listen;

    if (!makeCertificate(m.key, m.cert)) return std::unexpected("cannot make a certificate");
    m.target = std::make_unique<httplib::SSLServer>(m.cert, m.key);
    m.target->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("a TLS 1.3 site\n", "text/plain");
    });
    // bind_to_any_port returns the chosen port and keeps the socket bound. The target's port
    // therefore cannot be taken in the meantime, unlike the ports from freePort.
    int targetPort = m.target->bind_to_any_port("127.0.0.1");
    if (targetPort <= 0) return std::unexpected("cannot bind the REALITY target");
    // The thread captures m by reference. This holds because the destructor joins it before Impl
    // goes away.
    m.targetThread = std::thread([&m] { m.target->listen_after_bind(); });

    std::string keys = capture({m.options.xray, "x25519"});
    std::string privateKey = field(keys, "PrivateKey");
    // Newer releases call the public key "Password (PublicKey)".
    std::string publicKey = field(keys, "Password");
    // Older output names the public key "PublicKey". The prefix match cannot confuse it with
    // "PrivateKey".
    if (publicKey.empty()) publicKey = field(keys, "PublicKey");
    if (privateKey.empty() || publicKey.empty()) {
        // The whole output is included so the error shows what xray printed.
        return std::unexpected("xray x25519 gave no key pair: " + keys);
    }
    // Both inbounds accept this one id.
    m.uuid = uuidV4();

    // The first port is released before the second is picked, so both calls can return the same
    // number; the check below rejects that.
    int ports[2] = {freePort(host), freePort(host)};
    if (ports[0] <= 0 || ports[1] <= 0 || ports[0] == ports[1]) {
        return std::unexpected("no free port on " + host);
    }
    // Both inbounds share the target, server name and private key. They differ only in the short
    // id.
    auto reality = [&](const char* shortId) {
        return Json{{"target", "127.0.0.1:" + std::to_string(targetPort)},
                    {"serverNames", {kSNI}},
                    {"privateKey", privateKey},
                    {"shortIds", {shortId}}};
    };
    // Decrypted traffic leaves the node directly. sendThrough is set only when an address was
    // given.
    Json freedom = {{"protocol", "freedom"}, {"tag", "direct"}};
    if (!m.options.sendThrough.empty()) freedom["sendThrough"] = m.options.sendThrough;
    // Inbound 0 is raw TCP with the vision flow and inbound 1 is gRPC without a flow. Their order
    // must match the endpoint list built at the end of start().
    Json config = {{"log", {{"loglevel", "warning"}}},
                   {"inbounds",
                    {{{"listen", host},
                      {"port", ports[0]},
                      {"protocol", "vless"},
                      {"settings",
                       {{"clients", {{{"id", m.uuid}, {"flow", "xtls-rprx-vision"}}}},
                        {"decryption", "none"}}},
                      {"streamSettings",
                       {{"network", "tcp"},
                        {"security", "reality"},
                        {"realitySettings", reality(kShortIds[0])}}}},
                     {{"listen", host},
                      {"port", ports[1]},
                      {"protocol", "vless"},
                      {"settings", {{"clients", {{{"id", m.uuid}}}}, {"decryption", "none"}}},
                      {"streamSettings",
                       {{"network", "grpc"},
                        {"grpcSettings", {{"serviceName", kServiceName}}},
                        {"security", "reality"},
                        {"realitySettings", reality(kShortIds[1])}}}}}},
                   {"outbounds", {freedom}}};

    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable data() of a
    // std::string is passed.
    std::string tmpl = (fs::temp_directory_path() / "telmir-node-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a folder");
    // dir is set only after the folder exists, so the destructor removes only what was created.
    m.dir = tmpl;
    // The temporary stream is flushed and closed at the end of this statement, before xray is
    // started on the file.
    std::ofstream(m.dir / "server.json") << config.dump(2);

    int out = -1;
    // The log is appended to, so output from successive runs accumulates. If open fails, out stays
    // -1 and the output is discarded.
    if (!m.options.logFile.empty()) {
        out = open(m.options.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    m.server = spawn({m.options.xray, "run", "-c", (m.dir / "server.json").string()}, out);
    // The child has its own copy by now, so the parent's descriptor can go.
    if (out >= 0) close(out);
    // Only a failed fork lands here. A failed exec shows up below as an early exit.
    if (m.server < 0) return std::unexpected("cannot start " + m.options.xray);

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!accepts(host, ports[0]) || !accepts(host, ports[1])) {
        int status;
        // WNOHANG reaps a server that has already exited. Setting -1 keeps the destructor from
        // killing or waiting on a reaped pid.
        if (waitpid(m.server, &status, WNOHANG) == m.server) {
            m.server = -1;
            return std::unexpected("the node's xray exited at start (see its log)");
        }
        // On timeout the server is still running and is left for the destructor to kill.
        if (std::chrono::steady_clock::now() > until) {
            return std::unexpected("the node's xray does not listen on " + host);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Fields follow NodeEndpoint's order: inboundId, host, port, sni, publicKey, shortId,
    // fingerprint, flow, network, serviceName. Ids 1 and 2 pair with ports[0] and ports[1].
    m.endpoints = {
        {1, host, ports[0], kSNI, publicKey, kShortIds[0], "chrome", "xtls-rprx-vision", "tcp", ""},
        {2, host, ports[1], kSNI, publicKey, kShortIds[1], "firefox", "", "grpc", kServiceName},
    };
    return {};
}

const std::string& Node::uuid() const {
    return impl_->uuid;
}

const std::vector<NodeEndpoint>& Node::endpoints() const {
    return impl_->endpoints;
}

std::string Node::connectionAnswer() const {
    Json list = Json::array();
    // Each endpoint becomes one object with the connection answer's keys; security is always
    // "reality".
    for (const NodeEndpoint& e : impl_->endpoints) {
        list.push_back({{"uuid", impl_->uuid},
                        {"inbound_id", e.inboundId},
                        {"host", e.host},
                        {"port", e.port},
                        {"sni", e.sni},
                        {"public_key", e.publicKey},
                        {"short_id", e.shortId},
                        {"fingerprint", e.fingerprint},
                        {"flow", e.flow},
                        {"security", "reality"},
                        {"network", e.network},
                        {"service_name", e.serviceName}});
    }
    // The top level copies the first endpoint without inbound_id and service_name, then adds
    // active, a fixed subscription_until text and the full list. Before start() the top level
    // holds only those three keys, with an empty endpoints array.
    Json doc = list.empty() ? Json::object() : list[0];
    doc.erase("inbound_id");
    doc.erase("service_name");
    doc["active"] = true;
    doc["subscription_until"] = "2027-12-31T23:59:59Z";
    doc["endpoints"] = list;
    return doc.dump();
}

// -1 before start(), when fork failed, or after the server exited during start().
int Node::serverPid() const {
    return impl_->server;
}

}  // namespace devsite
