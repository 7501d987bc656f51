// telmir-devsite [--port N] [--listen ADDR] [--account EMAIL:PASSWORD]...
//                [--tls-cert FILE --tls-key FILE] [--node XRAY [--node-listen ADDR]
//                [--node-send-through ADDR] [--node-log FILE]]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "devsite.h"
#include "node.h"

namespace {
// Reports the reason and the usage on standard error; main returns the 2 as the exit status.
int usage(const std::string& why) {
    std::cerr << "telmir-devsite: " << why << "\n"
              << "usage: telmir-devsite [--port N] [--listen ADDR] [--account EMAIL:PASSWORD]... "
                 "[--tls-cert FILE --tls-key FILE] [--node XRAY [--node-listen ADDR] "
                 "[--node-send-through ADDR] [--node-log FILE]]\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    devsite::Options options;
    devsite::NodeOptions nodeOptions;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument and advances i, or returns nullptr when the flag is the last
        // argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--port") {
            const char* v = value();
            char* end = nullptr;
            long port = v ? std::strtol(v, &end, 10) : -1;
            // end must reach the terminator, so "80x" is rejected; 0 is allowed and means any free
            // port.
            if (!v || *end != '\0' || port < 0 || port > 65535) return usage("bad --port");
            options.port = static_cast<int>(port);
        } else if (arg == "--account") {
            const char* v = value();
            std::string s = v ? v : "";
            // Splits at the first colon, so passwords may contain colons; an empty e-mail is
            // rejected, an empty password allowed.
            auto colon = s.find(':');
            if (colon == std::string::npos || colon == 0) {
                return usage("--account wants EMAIL:PASSWORD");
            }
            options.accounts.push_back({s.substr(0, colon), s.substr(colon + 1)});
        } else if (arg == "--listen" || arg == "--node" || arg == "--node-listen" ||
                   arg == "--node-send-through" || arg == "--node-log") {
            const char* v = value();
            if (!v) return usage(arg + " wants a value");
            if (arg == "--listen") options.listen = v;
            if (arg == "--node") nodeOptions.xray = v;
            if (arg == "--node-listen") nodeOptions.listen = v;
            if (arg == "--node-send-through") nodeOptions.sendThrough = v;
            if (arg == "--node-log") nodeOptions.logFile = v;
        } else if (arg == "--tls-cert" || arg == "--tls-key") {
            const char* v = value();
            if (!v) return usage(arg + " wants a file");
            (arg == "--tls-cert" ? options.tlsCertFile : options.tlsKeyFile) = v;
        } else {
            return usage("unknown argument " + arg);
        }
    }
    // Exactly one of the two given is an error.
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
        return usage("--tls-cert and --tls-key go together");
    }

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Threads started later inherit this mask, so SIGTERM and SIGINT stay pending for sigwait
    // instead of ending the process; SIGPIPE is ignored so writes to closed sockets don't kill it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<devsite::Node> node;
    if (!nodeOptions.xray.empty()) {
        // The node is declared before site and so destroyed after it, keeping options.node valid
        // for the site's whole life.
        node = std::make_unique<devsite::Node>(nodeOptions);
        if (auto started = node->start(); !started) {
            std::cerr << "telmir-devsite: node: " << started.error() << "\n";
            return 1;
        }
        options.node = node.get();
    }
    devsite::Site site(std::move(options));
    auto port = site.start();
    if (!port) {
        std::cerr << "telmir-devsite: " << port.error() << "\n";
        return 1;
    }
    std::cout << "listening on " << site.url() << std::endl;

    int sig = 0;
    // Blocks until SIGTERM or SIGINT arrives, then shuts the site down before exiting with 0.
    sigwait(&stopSignals, &sig);
    site.stop();
    return 0;
}
