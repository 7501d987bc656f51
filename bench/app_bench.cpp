// What the application core adds on top of the work it delegates:
//  - GetStats through telmir-headless (a JSON line in, a task, the request,
//    a JSON line out) beside the bare Stats request of the site client.
//    Goal: at most 1.1x.
//  - Connect in proxy mode from call to answer beside the site's own
//    connection request plus one spawn of the stand-in core.
// Everything runs against the in-process stand-in site on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>
#include <vector>

#include "app.h"
#include "app_test_env.h"
#include "child_process.h"
#include "devsite.h"
#include "headless_process.h"
#include "owned_fd_linux.h"
#include "site_client.h"
#include "system_proxy.h"

using namespace telmir;

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

struct Summary {
    double median = 0, mean = 0, p90 = 0;
};

Summary summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Summary s;
    s.median = v[v.size() / 2];
    s.p90 = v[v.size() * 9 / 10];
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    return s;
}

template <class F>
std::vector<double> timeEach(int rounds, F&& f) {
    std::vector<double> out;
    out.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        f();
        out.push_back(Micros(Clock::now() - t0).count());
    }
    return out;
}

void row(const char* name, const Summary& s) {
    std::printf("  %-44s median %9.1f us  mean %9.1f us  p90 %9.1f us\n", name, s.median, s.mean,
                s.p90);
}

int fail(const char* what) {
    std::fprintf(stderr, "app_bench: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    auto& env = apptest::AppTestEnv::get();
    env.resetState();
    devsite::Site site;
    if (!site.start()) return fail("stand-in site did not start");
    ::setenv("TELMIR_SITE_URL", site.url().c_str(), 1);
    constexpr int kStatsRounds = 400;
    constexpr int kConnectRounds = 40;

    // ---- GetStats through the headless host vs the bare request ----
    SiteClient client(site.url());
    // This direct client and its token are reused later, for the bare Stats rounds and for the
    // Connection request rounds of the proxy section.
    auto login = client.Login(std::string(devsite::Site::kDemoEmail),
                              std::string(devsite::Site::kDemoPassword));
    if (!login) return fail("login failed");
    const std::string token = login->Token;

    apptest::HeadlessProcess host;
    // The host runs the build's telmir-headless-nocores binary with the environment AppTestEnv
    // builds for this site; its standard error goes to a file under the test root, not to this
    // console.
    if (!host.start(std::string(TELMIR_BUILD_DIR) + "/telmir-headless-nocores",
                    env.childEnvironment(site.url()), env.root() / "bench-headless.err")) {
        return fail("telmir-headless did not start");
    }
    // The host must be signed in before GetStats can answer with ok; a reply whose "ok" field is
    // anything but true stops the bench with exit code 1.
    if (host.roundTrip("Login", {devsite::Site::kDemoEmail, devsite::Site::kDemoPassword})["ok"] !=
        true) {
        return fail("headless login failed");
    }
    // Warm both paths (connections, first-use setup).
    for (int i = 0; i < 20; ++i) {
        (void)client.Stats(token);
        (void)host.roundTrip("GetStats");
    }
    // Alternate in blocks so drift of the machine hits both sides alike.
    std::vector<double> bare, hosted, hop;
    // Eight blocks of kStatsRounds / 8 = 50 calls per path give 400 samples each for bare, hosted
    // and hop. Mode sends no site request, so it measures the line-to-line hop alone, and the gap
    // between hosted and hop is roughly the request inside the host.
    for (int block = 0; block < 8; ++block) {
        auto b = timeEach(kStatsRounds / 8, [&] { (void)client.Stats(token); });
        auto h = timeEach(kStatsRounds / 8, [&] {
            Json a = host.roundTrip("GetStats");
            // A failed GetStats is reported but still timed and kept, so the loop never stops
            // early and every block keeps its 50 samples.
            if (a["ok"] != true) std::fprintf(stderr, "GetStats: %s\n", a.dump().c_str());
        });
        auto m = timeEach(kStatsRounds / 8, [&] { (void)host.roundTrip("Mode"); });
        bare.insert(bare.end(), b.begin(), b.end());
        hop.insert(hop.end(), m.begin(), m.end());
        hosted.insert(hosted.end(), h.begin(), h.end());
    }
    // The host is shut down, input first and then waiting for its exit, before the in-process
    // measurements start.
    host.closeInput();
    host.waitExit();

    // Where the host's time goes: the same operation in this process, on the
    // calling thread and on a thread of its own per call.
    auto local = NewApp();
    if (!local->Login(std::string(devsite::Site::kDemoEmail),
                      std::string(devsite::Site::kDemoPassword))) {
        return fail("in-process login failed");
    }
    for (int i = 0; i < 20; ++i) (void)local->GetStats();
    auto inProcess = timeEach(kStatsRounds / 2, [&] { (void)local->GetStats(); });
    // Each sample includes creating and joining one std::thread as well as the GetStats call, so
    // the gap to inProcess is the thread cost per call; there are kStatsRounds / 2 = 200 samples.
    auto onThread =
        timeEach(kStatsRounds / 2, [&] { std::thread([&] { (void)local->GetStats(); }).join(); });
    const Summary sBare = summarize(bare), sHosted = summarize(hosted);
    std::printf("GetStats, %d calls each (loopback stand-in site)\n", kStatsRounds);
    row("SiteClient::Stats (bare request)", sBare);
    row("GetStats via telmir-headless (line to line)", sHosted);
    row("Mode via telmir-headless (no request)", summarize(hop));
    row("App::GetStats in this process", summarize(inProcess));
    row("App::GetStats on a new thread per call", summarize(onThread));
    // Example: a hosted median of 330 us over a bare median of 300 us prints 1.100x, exactly at
    // the goal.
    std::printf("  ratio (median): %.3fx   ratio (mean): %.3fx   goal <= 1.1x\n\n",
                sHosted.median / sBare.median, sHosted.mean / sBare.mean);

    // ---- Connect in proxy mode vs its parts ----
    auto app = NewApp();
    if (!app->Login(std::string(devsite::Site::kDemoEmail),
                    std::string(devsite::Site::kDemoPassword))) {
        return fail("app login failed");
    }
    // Connect is measured in proxy mode only, so a failed mode switch ends the bench before any
    // Connect call.
    if (!app->SetMode("proxy")) return fail("SetMode failed");
    for (int i = 0; i < 3; ++i) {  // warm up
        (void)app->Connect();
        (void)app->Disconnect();
    }
    std::vector<double> connect, disconnect;
    // t0 to t1 covers Connect alone and t1 to t2 covers Disconnect alone. The first failed Connect
    // prints its error and exits with 1 without any later cleanup.
    for (int i = 0; i < kConnectRounds; ++i) {
        auto t0 = Clock::now();
        auto r = app->Connect();
        auto t1 = Clock::now();
        if (!r) {
            std::fprintf(stderr, "Connect: %s\n", r.error().text().c_str());
            return 1;
        }
        (void)app->Disconnect();
        auto t2 = Clock::now();
        connect.push_back(Micros(t1 - t0).count());
        disconnect.push_back(Micros(t2 - t1).count());
    }
    auto request = timeEach(kConnectRounds, [&] { (void)client.Connection(token); });
    const std::filesystem::path xray = env.binDir() / "xray";
    const std::filesystem::path config = env.root() / "bench-xray.json";
    // The core is started on a config holding only an empty JSON object, so the spawn figure does
    // not depend on any real configuration.
    std::ofstream(config) << "{}";
    std::vector<double> spawn;
    for (int i = 0; i < kConnectRounds; ++i) {
        auto t0 = Clock::now();
        // Only the startHidden call is timed. Terminating and waiting for the child happen outside
        // the span, and a failed spawn still leaves its time in the samples.
        auto child = startHidden(xray, {"-c", config.string()});
        spawn.push_back(Micros(Clock::now() - t0).count());
        if (child) {
            (*child)->terminate();
            (*child)->wait();
        }
    }
    // The proxy is set kConnectRounds times in a row and cleared once afterwards, so each sample
    // after the first writes the same address again.
    auto proxy = timeEach(kConnectRounds, [&] { (void)setSystemProxy(localHTTPProxyAddress()); });
    (void)unsetSystemProxy();

    const Summary sConnect = summarize(connect), sRequest = summarize(request),
                  sSpawn = summarize(spawn), sProxy = summarize(proxy);
    std::printf("Connect in proxy mode, %d calls\n", kConnectRounds);
    row("App::Connect (call to answer)", sConnect);
    row("SiteClient::Connection (site request)", sRequest);
    row("stand-in core spawn (startHidden)", sSpawn);
    row("setSystemProxy (GSettings key file)", sProxy);
    row("App::Disconnect", summarize(disconnect));
    // Example: a request median of 2000 us plus a spawn median of 3000 us gives 5000 us, and a
    // Connect median of 6000 us prints 1.20x.
    std::printf("  request + spawn (median): %.1f us; Connect / (request + spawn): %.2fx\n",
                sRequest.median + sSpawn.median,
                sConnect.median / (sRequest.median + sSpawn.median));
    std::printf("  request + spawn + proxy (median): %.1f us; Connect / that: %.2fx\n",
                sRequest.median + sSpawn.median + sProxy.median,
                sConnect.median / (sRequest.median + sSpawn.median + sProxy.median));
    app->shutdown(nullptr);
    return 0;
}
