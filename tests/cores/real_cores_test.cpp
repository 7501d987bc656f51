// The client with the real cores: their own checks of the documents the
// client writes, and traffic through a real node (Xray-core with VLESS +
// REALITY) on loopback. Runs in a private network namespace
// (tests/run_in_netns.sh), so the fixed ports of proxy mode are this test's.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app_test_env.h"
#include "child_process.h"
#include "core_fixture.h"
#include "devsite.h"
#include "headless_process.h"
#include "local_port.h"
#include "node.h"
#include "owned_fd_linux.h"

using namespace telmir;

using namespace std::chrono_literals;
using apptest::AppTestEnv;
using apptest::desktopProxyMode;
using apptest::HeadlessProcess;
namespace fs = std::filesystem;

namespace {

// The real core binaries and the headless client are located through paths set at build time.
const fs::path kXray = TELMIR_REAL_XRAY;
const fs::path kSingbox = TELMIR_REAL_SINGBOX;
const std::string kHeadless = std::string(TELMIR_BUILD_DIR) + "/telmir-headless";
// The node's own connections leave from here; the client's from 127.0.0.1.
constexpr const char* kNodeSource = "127.0.0.2";
constexpr const char* kTargetHost = "127.0.0.3";

// status stays -1 when the spawn or wait fails or the child ends by a signal.
struct Ran {
    int status = -1;
    std::string output;  // standard output and error together
};

Ran run(const std::vector<std::string>& args) {
    int fds[2];
    // A failed pipe gives a default Ran, that is status -1 and no output.
    if (::pipe2(fds, O_CLOEXEC) < 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error both go to the pipe's write end; dup2 clears close-on-exec on fds
    // 1 and 2, so the child keeps only those two copies.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so args[0] must be a full path.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    Ran r;
    char buf[4096];
    // The pipe is drained before waitpid, so a child with much output cannot block on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.output.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    }
    return r;
}

// Processes running `exe` (as the kernel names their program).
std::vector<int> processesOf(const fs::path& exe) {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        // Only entries with numeric names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        fs::path target = fs::read_symlink(entry.path() / "exe", ec);
        // Links that cannot be read, e.g. other users' processes, are skipped, as are processes
        // coretest::processEnded reports as ended.
        if (!ec && target == exe && !coretest::processEnded(std::stoi(name))) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

struct Fetched {
    long status = 0;
    std::string body;
    std::string error;
};

// GET `url`, through `proxy` when given ("http://…" or "socks5h://…").
Fetched fetch(const std::string& url, const std::string& proxy) {
    Fetched f;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // An empty proxy together with NOPROXY "*" also makes curl ignore proxy environment variables;
    // with a proxy set, NOPROXY "" makes even the loopback target go through it.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());  // "" means none
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
            static_cast<std::string*>(out)->append(p, n);
            return n;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &f.body);
    if (curl_easy_perform(curl.get()) != CURLE_OK) f.error = error;
    // When no response arrives, status stays 0 and error holds curl's text.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &f.status);
    return f;
}

// Runs each golden document through the core's own checker: xray with "run -test", sing-box with
// "check".
TEST(RealCoreChecks, GoldenDocumentsOfBothBuilders) {
    ASSERT_TRUE(fs::exists(kXray) && fs::exists(kSingbox))
        << "this build carries no real cores: run scripts/cores, then build again";
    // What the cores refuse is noted with their own words.
    struct Case {
        const char* file;
        const char* refusal;  // empty: accepted
    } cases[] = {
        {"xray_typical.json", ""},
        {"xray_empty_short_id.json", ""},
        // The site's network is passed on unchanged, an empty one too.
        {"xray_flow_network_security_empty.json", "unknown transport protocol: "},
        {"singbox_one_endpoint.json", ""},
        {"singbox_three_endpoints.json", ""},
        {"singbox_flow_and_short_id_empty.json", ""},
        {"singbox_grpc_empty_service_name.json", ""},
        // No endpoint at all: nothing to connect to, and nothing names it.
        {"singbox_empty_list.json", "missing server_name or insecure=true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path =
            std::string(TELMIR_SOURCE_DIR) + "/tests/fixtures/golden/" + c.file;
        const bool isXray = std::string_view(c.file).starts_with("xray");
        Ran r = isXray ? run({kXray.string(), "run", "-test", "-c", path})
                       : run({kSingbox.string(), "check", "-c", path});
        // An empty refusal means the core must exit with 0; otherwise it must exit with non-zero
        // and print the refusal text.
        if (*c.refusal == '\0') {
            EXPECT_EQ(r.status, 0) << r.output;
        } else {
            EXPECT_NE(r.status, 0) << r.output;
            EXPECT_NE(r.output.find(c.refusal), std::string::npos) << r.output;
        }
    }
}

class RealCoresTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        env_ = &AppTestEnv::get();
        target_ = std::make_unique<httplib::Server>();
        target_->Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.remote_addr, "text/plain");
        });
        // A failed bind leaves a non-positive port, which SetUp reports in each test.
        targetPort_ = target_->bind_to_any_port(kTargetHost);
        // listen_after_bind blocks until stop, so it gets its own thread.
        targetThread_ = std::thread([] { target_->listen_after_bind(); });
        node_ = std::make_unique<devsite::Node>(devsite::NodeOptions{
            .xray = kXray.string(),
            .sendThrough = kNodeSource,
            .logFile = (env_->root() / "node.log").string(),
        });
        // The result is kept and asserted in SetUp, so each test shows the node's error.
        nodeStarted_ = node_->start();
    }

    static void TearDownTestSuite() {
        node_.reset();
        // The server is stopped before its thread is joined; otherwise the join would wait on a
        // listener that never returns.
        target_->stop();
        targetThread_.join();
        target_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kXray)) << "this build carries no real cores";
        ASSERT_GT(targetPort_, 0) << "cannot listen on " << kTargetHost
                                  << " (not in a private network namespace?)";
        ASSERT_TRUE(nodeStarted_) << nodeStarted_.error();
        // Each test starts from reset state and a fresh site that serves the node shared by the
        // suite.
        env_->resetState();
        devsite::Options options;
        options.node = node_.get();
        site_ = std::make_unique<devsite::Site>(std::move(options));
        ASSERT_TRUE(site_->start());
    }

    void TearDown() override {
        // The client is killed before its site is destroyed.
        host_.killHard();
        site_.reset();
    }

    // A signed-in host in `mode`.
    void signIn(const std::string& mode) {
        ASSERT_TRUE(host_.start(kHeadless, env_->childEnvironment(site_->url()),
                                env_->root() / "headless.err"));
        ASSERT_EQ(host_.roundTrip("Login", {"demo@telmir.example", "demo"})["ok"], true);
        ASSERT_EQ(host_.roundTrip("SetMode", {mode})["ok"], true);
    }

    // The site's next connection answer: the node's top-level parameters,
    // as `alter` leaves them, without the endpoint list.
    void scriptAlteredAnswer(const std::function<void(Json&)>& alter) {
        Json answer = Json::parse(node_->connectionAnswer());
        // Dropping the endpoints leaves the altered top-level fields as the answer's only
        // connection parameters.
        answer.erase("endpoints");
        alter(answer);
        devsite::Script script;
        script.body = answer.dump();
        site_->script(devsite::Endpoint::Connection, script);
    }

    // Waits for `text` in the host's log.
    bool logged(const std::string& text) {
        // Polls for up to 5 seconds, since the host writes its log while running.
        return coretest::waitFor([&] { return host_.stderrText().find(text) != std::string::npos; },
                                 5s);
    }

    std::string targetURL() const {
        return "http://" + std::string(kTargetHost) + ":" + std::to_string(targetPort_) + "/whoami";
    }

    // The folder the client extracts its embedded cores into.
    fs::path extracted(const char* name) const { return env_->configHome() / "TELMIR" / name; }

    static inline AppTestEnv* env_ = nullptr;
    static inline std::unique_ptr<httplib::Server> target_;
    static inline int targetPort_ = -1;
    static inline std::thread targetThread_;
    static inline std::unique_ptr<devsite::Node> node_;
    // Holds the node's start error text for SetUp to print.
    static inline std::expected<void, std::string> nodeStarted_;
    std::unique_ptr<devsite::Site> site_;
    HeadlessProcess host_;
};

TEST_F(RealCoresTest, ProxyModeCarriesHttpAndSocksThroughTheNode) {
    signIn("proxy");
    Json connected = host_.roundTrip("Connect");
    ASSERT_EQ(connected["ok"], true) << connected.dump();
    EXPECT_EQ(connected["result"]["connected"], true) << connected.dump() << host_.stderrText();
    EXPECT_EQ(connected["result"]["server_host"], node_->endpoints()[0].host);
    // 1081 is the HTTP listener of the Xray configuration, which the desktop proxy must point at.
    EXPECT_EQ(desktopProxyMode(), "'manual'");
    EXPECT_EQ(desktopProxyMode("org.gnome.system.proxy.http port"), "1081");

    // seenFrom is what the target reports as the caller: the node's sendThrough address for both
    // proxies, loopback for the direct fetch.
    struct Way {
        const char* name;
        std::string proxy;
        std::string seenFrom;
    } ways[] = {{"HTTP proxy", "http://127.0.0.1:1081", kNodeSource},
                {"SOCKS proxy", "socks5h://127.0.0.1:1080", kNodeSource},
                {"direct", "", "127.0.0.1"}};
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        Fetched f = fetch(targetURL(), w.proxy);
        EXPECT_EQ(f.status, 200) << f.error;
        EXPECT_EQ(f.body, w.seenFrom);
    }

    // Exactly one core must run from the extracted file.
    const std::vector<int> cores = processesOf(extracted("xray"));
    EXPECT_EQ(cores.size(), 1u);
    ASSERT_EQ(host_.roundTrip("Disconnect")["ok"], true);
    // A stop does not wait for the end; the ports close with the process.
    EXPECT_TRUE(coretest::waitFor([] {
        return !localPortAccepts(1081) && !localPortAccepts(1080);
    })) << "a proxy port still answers";
    EXPECT_EQ(desktopProxyMode(), "'none'");
    for (int pid : cores) {
        EXPECT_TRUE(coretest::waitFor([&] { return coretest::processEnded(pid); }))
            << "core " << pid << " still runs";
    }
    host_.closeInput();
    EXPECT_EQ(host_.waitExit(), 0);
    // The whole log of the session, written up to exit, must not contain the user's id.
    EXPECT_EQ(host_.stderrText().find(node_->uuid()), std::string::npos) << "user id logged";
}

// A client killed without a clean shutdown must still take its core down, in both modes.
TEST_F(RealCoresTest, BothCoresDieWithAKilledClient) {
    struct Case {
        const char* mode;
        const char* core;
    } cases[] = {{"proxy", "xray"}, {"tun", "sing-box"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Lacking access to /dev/net/tun counts as a failure, not a skip.
        if (std::string(c.mode) == "tun" && ::access("/dev/net/tun", R_OK | W_OK) != 0) {
            ADD_FAILURE() << "cannot open /dev/net/tun here: tunnel mode not tried";
            continue;
        }
        signIn(c.mode);
        Json connected = host_.roundTrip("Connect");
        ASSERT_EQ(connected["ok"], true) << connected.dump();
        ASSERT_EQ(connected["result"]["connected"], true) << connected.dump() << host_.stderrText();
        std::vector<int> cores = processesOf(extracted(c.core));
        ASSERT_EQ(cores.size(), 1u) << host_.stderrText();
        host_.killHard();
        EXPECT_TRUE(coretest::waitFor([&] { return coretest::processEnded(cores[0]); }))
            << c.core << " outlived the client";
        // Reset between cases; signIn starts a new host for the next mode.
        env_->resetState();
    }
}

// Each case makes xray fail at start. The client must then report not connected with the
// supervisor's exit message, set the desktop proxy back to none, leave no core running and log the
// core's reason.
TEST_F(RealCoresTest, ACoreThatRefusesItsParametersLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(Json&)> alter;
        const char* reason;  // in the core's last lines, as logged
    } cases[] = {
        {"bad public key", [](Json& a) { a["public_key"] = "not-a-key"; }, "not-a-key"},
        {"unknown fingerprint", [](Json& a) { a["fingerprint"] = "netscape4"; }, "netscape4"},
        {"port 70000", [](Json& a) { a["port"] = 70000; }, "70000"},
        {"port taken", [](Json&) {}, "address already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scriptAlteredAnswer(c.alter);
        // Another program's listener, without SO_REUSEPORT.
        OwnedFd squatter;
        if (std::string(c.name) == "port taken") {
            squatter = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(1081);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ASSERT_EQ(::listen(squatter.get(), 8), 0);
        }

        signIn("proxy");
        Json connected = host_.roundTrip("Connect");
        ASSERT_EQ(connected["ok"], true) << connected.dump();
        // The Connect call itself succeeds; only its result reports the failure.
        EXPECT_EQ(connected["result"]["connected"], false) << connected.dump();
        EXPECT_EQ(connected["result"]["last_error"], "xray process exited unexpectedly");
        EXPECT_EQ(desktopProxyMode(), "'none'") << "the desktop points at a dead port";
        EXPECT_TRUE(processesOf(extracted("xray")).empty());
        EXPECT_TRUE(logged("xray stopped by itself: exit status ")) << host_.stderrText();
        EXPECT_TRUE(logged(c.reason)) << host_.stderrText();
        // Even the failure logs must not contain the user's id.
        EXPECT_EQ(host_.stderrText().find(node_->uuid()), std::string::npos) << "user id logged";
        host_.closeInput();
        EXPECT_EQ(host_.waitExit(), 0);
        env_->resetState();
    }
}

// Xray-core takes these at start and fails each connection instead: the
// client connects as the Parts say, nothing reaches the target, and a
// disconnect leaves nothing running.
TEST_F(RealCoresTest, ParametersTheCoreTakesButCannotReach) {
    // Each altered answer starts the core, but a fetch through the HTTP proxy must not reach the
    // target through the node.
    struct Case {
        const char* name;
        std::function<void(Json&)> alter;
    } cases[] = {
        {"port 0", [](Json& a) { a["port"] = 0; }},
        {"host with blanks and quotes", [](Json& a) { a["host"] = "no such \"host\""; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scriptAlteredAnswer(c.alter);

        signIn("proxy");
        Json connected = host_.roundTrip("Connect");
        ASSERT_EQ(connected["ok"], true) << connected.dump();
        EXPECT_EQ(connected["result"]["connected"], true) << connected.dump();
        Fetched f = fetch(targetURL(), "http://127.0.0.1:1081");
        // Any non-200 status, or none at all, shows the request did not get through.
        EXPECT_NE(f.status, 200) << f.body;
        EXPECT_NE(f.body, kNodeSource);
        ASSERT_EQ(host_.roundTrip("Disconnect")["ok"], true);
        EXPECT_EQ(desktopProxyMode(), "'none'");
        // Polled because a disconnect does not wait for the core to end.
        EXPECT_TRUE(coretest::waitFor([&] { return processesOf(extracted("xray")).empty(); }));
        host_.closeInput();
        EXPECT_EQ(host_.waitExit(), 0);
        env_->resetState();
    }
}

}  // namespace
