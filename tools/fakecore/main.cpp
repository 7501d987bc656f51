// Stand-in for the proxy cores in tests. Behaves as "xray" (-c FILE) or
// "sing-box" (run -c FILE) by the name it was started under, checks the
// configuration the way the real core would refuse it, records what it saw
// (FAKECORE_RECORD), listens where an xray configuration's inbounds say (as
// the real core does), then exits after FAKECORE_EXIT_AFTER_MS or waits to be
// killed, writing FAKECORE_SAY to standard error before such an exit. Asked
// to end (SIGTERM) it records that it ended in order, unless
// FAKECORE_IGNORE_TERM makes it deaf to the request. A bad
// command line or configuration exits with status 2, like a port it cannot
// listen on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config_checks.h"

using nlohmann::json;

namespace {
constexpr int kBadInput = 2;

std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The configuration path when the command line is the one the real core
// takes, else nullopt.
std::optional<std::string> configPath(std::string_view core, const std::vector<std::string>& a) {
    if (core == "xray" && a.size() == 3 && a[1] == "-c") return a[2];
    if (core == "sing-box" && a.size() == 4 && a[1] == "run" && a[2] == "-c") return a[3];
    return std::nullopt;
}

std::optional<json> readConfig(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        why = "configuration is not JSON";
        return std::nullopt;
    }
    return doc;
}

// One line per start, written with a single append so that cores started
// side by side do not interleave.
void record(const std::vector<std::string>& argv, const std::optional<json>& config) {
    const char* file = std::getenv("FAKECORE_RECORD");
    if (file == nullptr || *file == '\0') return;
    json line = {{"argv", argv},
                 {"config", config ? *config : json(nullptr)},
                 {"pid", static_cast<int64_t>(getpid())}};
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "fakecore: cannot open %s: %s\n", file, std::strerror(errno));
        return;
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::fprintf(stderr, "fakecore: short write to %s\n", file);
    }
    close(fd);
}

// Listens on every inbound's address and port, never accepting: a connect
// succeeds, as it does against the real core. SO_REUSEPORT (which Xray-core
// sets too) lets the stand-ins of tests that run side by side share the
// fixed ports.
std::string listenOnInbounds(const json& config) {
    if (!config.contains("inbounds") || !config["inbounds"].is_array()) return "";
    for (const json& in : config["inbounds"]) {
        if (!in.is_object() || !in.contains("port") || !in["port"].is_number_integer()) continue;
        std::string host = in.value("listen", std::string("127.0.0.1"));
        int port = in["port"].get<int>();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
            listen(fd, 64) < 0) {
            return "failed to listen on " + host + ":" + std::to_string(port) + ": " +
                   std::strerror(errno);
        }
    }
    return "";
}

// Written from the signal handler: prepared beforehand, one write.
std::string endedLine;
int endedFd = -1;

void endInOrder(int) {
    if (endedFd >= 0 && write(endedFd, endedLine.data(), endedLine.size()) < 0) _exit(3);
    _exit(0);
}

void prepareOrderlyEnd() {
    if (std::getenv("FAKECORE_IGNORE_TERM") != nullptr) {
        signal(SIGTERM, SIG_IGN);
        return;
    }
    if (const char* file = std::getenv("FAKECORE_RECORD"); file != nullptr && *file != '\0') {
        endedFd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        endedLine =
            json{{"ended", "in order"}, {"pid", static_cast<int64_t>(getpid())}}.dump() + "\n";
    }
    signal(SIGTERM, endInOrder);
}

std::optional<long long> exitAfterMs(bool& bad) {
    const char* v = std::getenv("FAKECORE_EXIT_AFTER_MS");
    if (v == nullptr || *v == '\0') return std::nullopt;
    long long ms = 0;
    std::string_view s(v);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec != std::errc() || end != s.data() + s.size() || ms < 0) {
        bad = true;
        return std::nullopt;
    }
    return ms;
}
}  // namespace

int main(int argc, char** argv) {
    // Like the real cores, end on the usual signals even when the parent
    // left them ignored.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);

    std::vector<std::string> args(argv, argv + argc);
    const std::string core(baseName(args.empty() ? "" : args[0]));

    std::string why;
    std::optional<json> config;
    std::optional<std::string> path = configPath(core, args);
    if (core != "xray" && core != "sing-box") {
        why = "started as \"" + core + "\", want xray or sing-box";
    } else if (!path) {
        why = core == "xray" ? "usage: xray -c FILE" : "usage: sing-box run -c FILE";
    } else if ((config = readConfig(*path, why))) {
        why = core == "xray" ? checkXrayConfig(*config) : checkSingboxConfig(*config);
    }

    bool badDelay = false;
    std::optional<long long> delay = exitAfterMs(badDelay);
    if (why.empty() && badDelay) why = "FAKECORE_EXIT_AFTER_MS: want a whole number of ms";

    record(args, config);
    if (why.empty() && core == "xray") why = listenOnInbounds(*config);
    if (!why.empty()) {
        std::fprintf(stderr, "fakecore: %s\n", why.c_str());
        return kBadInput;
    }
    prepareOrderlyEnd();
    if (delay) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
        if (const char* say = std::getenv("FAKECORE_SAY")) std::fputs(say, stderr);
        return 1;
    }
    for (;;) pause();
}
