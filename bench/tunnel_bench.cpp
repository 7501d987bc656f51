// Proxy mode through the real Xray-core and a real node on loopback:
//  - Connect to the first byte through 127.0.0.1:1081, from the client
//    (telmir-headless: Connect call, then requests until one answers) beside
//    the same core started by hand on the same configuration plus the site's
//    own connection request. Goal: at most 1.1x.
//  - A 100 MB download through the tunnel beside the same download direct.
// Needs a private network namespace for the fixed ports:
//   tests/run_in_netns.sh build/tunnel_bench
#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "app_test_env.h"
#include "devsite.h"
#include "headless_process.h"
#include "json_util.h"
#include "local_port.h"
#include "node.h"
#include "site_client.h"
#include "xray_config.h"

using namespace telmir;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
namespace fs = std::filesystem;

constexpr int kRounds = 10;
constexpr size_t kDownload = 100u << 20;
constexpr const char* kTarget = "127.0.0.3";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// GET through `proxy` ("" for none); the status, and the seconds it took.
long get(const std::string& url, const std::string& proxy, double* seconds = nullptr) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void*) { return n; });
    auto t0 = Clock::now();
    long status = 0;
    if (curl_easy_perform(curl.get()) == CURLE_OK) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return status;
}

// Requests through the HTTP inbound until one answers 200.
void untilFirstByte(const std::string& url) {
    while (get(url, "http://127.0.0.1:1081") != 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int stop(const std::string& what) {
    std::fprintf(stderr, "tunnel_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main() {
    if (std::string(TELMIR_REAL_XRAY).empty()) return stop("this build carries no real cores");
    if (localPortAccepts(1081)) return stop("127.0.0.1:1081 is taken: run in a private namespace");
    auto& env = apptest::AppTestEnv::get();

    httplib::Server target;
    const std::string blob(kDownload, 'x');
    target.Get("/small", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });
    target.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(blob, "application/octet-stream");
    });
    int port = target.bind_to_any_port(kTarget);
    if (port <= 0) return stop(std::string("cannot listen on ") + kTarget);
    std::thread serving([&] { target.listen_after_bind(); });
    const std::string base = std::string("http://") + kTarget + ":" + std::to_string(port);

    devsite::NodeOptions nodeOptions;
    nodeOptions.xray = TELMIR_REAL_XRAY;
    devsite::Node node(nodeOptions);
    if (auto started = node.start(); !started) return stop(started.error());
    devsite::Options options;
    options.node = &node;
    devsite::Site site(std::move(options));
    if (!site.start()) return stop("the stand-in site did not start");

    // The client: Connect, then the first byte through the tunnel.
    apptest::HeadlessProcess host;
    if (!host.start(std::string(TELMIR_BUILD_DIR) + "/telmir-headless",
                    env.childEnvironment(site.url()), env.root() / "bench-headless.err")) {
        return stop("telmir-headless did not start");
    }
    host.roundTrip("Login", {"demo@telmir.example", "demo"});
    host.roundTrip("SetMode", {"proxy"});
    // The first Connect writes the core out; the figures are of later ones,
    // on a copy older than a second (fresher ones are compared every time).
    host.roundTrip("Connect");
    host.roundTrip("Disconnect");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<double> client;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        Json answer = host.roundTrip("Connect");
        if (answer["result"]["connected"] != true) return stop("Connect: " + answer.dump());
        untilFirstByte(base + "/small");
        client.push_back(Millis(Clock::now() - t0).count());
        host.roundTrip("Disconnect");
        while (localPortAccepts(1081)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // The site's own connection request.
    SiteClient siteClient(site.url());
    auto login = siteClient.Login("demo@telmir.example", "demo");
    if (!login) return stop("login: " + login.error().text());
    std::vector<double> request;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        (void)siteClient.Connection(login->Token);
        request.push_back(Millis(Clock::now() - t0).count());
    }

    // The same core by hand, on the configuration the client writes.
    const auto& ep = node.endpoints()[0];
    DiscoveryResponse d{.Host = ep.host,
                        .Port = ep.port,
                        .SNI = ep.sni,
                        .PublicKey = ep.publicKey,
                        .ShortIDs = {ep.shortId},
                        .Fingerprint = ep.fingerprint,
                        .Flow = ep.flow,
                        .Network = ep.network,
                        .Security = "reality"};
    ProvisionResponse p{
        .UUID = node.uuid(), .Email = "", .SubID = "", .Host = ep.host, .Port = ep.port};
    const fs::path conf = env.root() / "bench-xray.json";
    std::ofstream(conf) << dumpIndented(buildXrayConfig(d, p));
    std::vector<double> byHand;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        pid_t pid = -1;
        const char* argv[] = {TELMIR_REAL_XRAY, "-c", conf.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        untilFirstByte(base + "/small");
        byHand.push_back(Millis(Clock::now() - t0).count());
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }

    // Throughput: 100 MB direct, then through the tunnel (client connected).
    double direct = 0, tunneled = 0;
    get(base + "/big", "", &direct);
    host.roundTrip("Connect");
    untilFirstByte(base + "/small");
    long status = get(base + "/big", "http://127.0.0.1:1081", &tunneled);
    host.roundTrip("Disconnect");
    host.closeInput();
    host.waitExit();

    const double mc = median(client), mr = median(request), mh = median(byHand);
    std::printf("Proxy mode, real Xray-core, node on loopback, %d rounds (medians)\n", kRounds);
    std::printf("  %-52s %8.1f ms\n", "client: Connect call to first byte through 1081", mc);
    std::printf("  %-52s %8.1f ms\n", "site's connection request", mr);
    std::printf("  %-52s %8.1f ms\n", "core started by hand to first byte", mh);
    std::printf("  %-52s %8.2fx (goal <= 1.1x)\n", "client / (by hand + site request)",
                mc / (mh + mr));
    std::printf("100 MB download (status %ld through the tunnel)\n", status);
    std::printf("  %-52s %8.1f MB/s\n", "direct", kDownload / direct / 1e6);
    std::printf("  %-52s %8.1f MB/s\n", "through the tunnel (HTTP inbound)",
                kDownload / tunneled / 1e6);
    std::printf("  %-52s %8.2f\n", "tunnel / direct", direct / tunneled);
    target.stop();
    serving.join();
    return 0;
}
