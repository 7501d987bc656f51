// Per-call time of SiteClient::Stats against the stand-in site, beside the
// same request made with one reused curl handle, and the connections the
// site accepted for 100 calls.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "devsite.h"
#include "site_client.h"

using namespace telmir;

namespace {

using Clock = std::chrono::steady_clock;

// Returning the full byte count tells curl that all the data was taken.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Microseconds taken by one call of `fn`.
template <class Fn>
double timeOne(Fn&& fn) {
    auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

}  // namespace

int main() {
    devsite::Site site;
    auto port = site.start();
    if (!port) {
        std::fprintf(stderr, "stand-in site: %s\n", port.error().c_str());
        return 1;
    }
    std::string token;
    {
        SiteClient c(site.url());
        auto login = c.Login(std::string(devsite::Site::kDemoEmail),
                             std::string(devsite::Site::kDemoPassword));
        if (!login) {
            std::fprintf(stderr, "login: %s\n", login.error().text().c_str());
            return 1;
        }
        token = login->Token;
        (void)c.Connection(token);  // the traffic counters grow from here on
    }

    // Connections for 100 calls of a new client.
    site.reset();
    int failures = 0;
    {
        SiteClient client(site.url());
        for (int i = 0; i < 100; ++i) failures += client.Stats(token) ? 0 : 1;
    }
    int64_t connections = site.counters().connections;

    SiteClient client(site.url());
    // One easy handle reused for every call keeps its connection between calls, which is the
    // baseline SiteClient is measured against.
    CURL* raw = curl_easy_init();
    std::string url = site.url() + "/api/app/stats";
    std::string auth = "Authorization: Bearer " + token;
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    std::string sink;
    curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
    curl_easy_setopt(raw, CURLOPT_HTTPHEADER, headers);
    // Keeps curl from using signals for timeouts.
    curl_easy_setopt(raw, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(raw, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(raw, CURLOPT_WRITEDATA, &sink);

    // Failures from both paths add to the same count, which is printed only when it is nonzero.
    auto viaClient = [&] { failures += client.Stats(token) ? 0 : 1; };
    auto viaCurl = [&] {
        sink.clear();
        failures += curl_easy_perform(raw) == CURLE_OK ? 0 : 1;
    };
    for (int i = 0; i < 50; ++i) {  // warm both connections
        viaClient();
        viaCurl();
    }

    // Alternating single calls see the same load on a busy machine.
    constexpr int kCalls = 3000;
    std::vector<double> clientTimes, curlTimes;
    // Each client call is followed at once by a curl call, so both see the same load at each
    // moment; 3000 samples per path.
    for (int i = 0; i < kCalls; ++i) {
        clientTimes.push_back(timeOne(viaClient));
        curlTimes.push_back(timeOne(viaCurl));
    }
    // The header list is freed only after the last perform, because the handle keeps referring to
    // it until then.
    curl_slist_free_all(headers);
    curl_easy_cleanup(raw);

    double a = median(clientTimes);
    double b = median(curlTimes);
    std::printf("%d alternating calls each, median (mean) per call:\n", kCalls);
    std::printf("  SiteClient::Stats                 %8.1f us (%.1f)\n", a, mean(clientTimes));
    std::printf("  same request, reused curl handle  %8.1f us (%.1f)\n", b, mean(curlTimes));
    // Example: 110 us over 100 us prints 1.100, exactly at the goal.
    std::printf("ratio of medians                    %8.3f (goal <= 1.1)\n", a / b);
    std::printf("TCP connections for 100 calls       %8lld (goal 1)\n",
                static_cast<long long>(connections));
    if (failures != 0) std::printf("failed calls:                      %8d\n", failures);
    site.stop();
    return 0;
}
