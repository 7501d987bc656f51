// telmir-headless: the App of the window, driven by JSON lines over standard
// input and output instead of a page.
//
//   in:  {"id": <number>, "call": "<Operation>", "args": [ ... ]}
//   out: {"id": <same>, "ok": true, "result": <JSON>}
//        {"id": <same>, "ok": false, "error": "<text>"}
//
// Answers come in the order the calls finish. Log lines go to standard error.
// At end of input the host waits for calls in flight, runs shutdown and
// exits with status 0.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app.h"
#include "command_line.h"
#include "console.h"
#include "dispatcher.h"
#include "headless_protocol.h"
#include "instance.h"
#include "log.h"
#include "singbox.h"
#include "tunnel_rights.h"

using namespace telmir;

namespace {

std::mutex outMu;

void writeAnswer(const Json& id, bool ok, const Json& resultOrError) {
    std::string line = answerLine(id, ok, resultOrError);
    std::lock_guard lock(outMu);
    // One write per answer, so lines from concurrent calls never interleave;
    // a reader gone leaves the answer nowhere to go.
    writeStream(StdStream::out, line);
}

// A stop request runs the same shutdown as the end of input; a second one
// during it ends the process at once.
void watchStopSignals(std::shared_ptr<App> app) {
    watchStopRequests([app = std::move(app)] {
        app->shutdown(nullptr);
        std::fflush(stdout);
        std::_Exit(0);
    });
}

}  // namespace

constexpr const char* kHelp = R"(
The TELMIR client without a window: the same backend, driven by JSON lines.
One request per line on standard input,
  {"id": 1, "call": "Login", "args": ["user@example.com", "password"]}
one answer per line on standard output, in the order the calls finish,
  {"id": 1, "ok": true, "result": ...}  or  {"id": 1, "ok": false, "error": "..."}
At the end of input it waits for the calls in flight, stops the cores, gives
the desktop proxy setting back and exits 0.

Operations and their arguments:
  Account()  Login(email, password)  Logout()
  Connect()  Disconnect()  Status()
  Mode()  SetMode("tun" | "proxy")
  Nodes()  SelectedNode()  SetNode(key)
  GetStats()

Options:
  --version            print the version and exit
  --help               print this text and exit
  --authorize-tunnel   (run as root by pkexec, when tunnel mode first asks)
                       let the calling user's tunnel mode run sing-box with
                       network rights

Environment:
  TELMIR_PKEXEC     the authorisation prompt (default: /usr/bin/pkexec)
  TELMIR_SITE_URL   the service site's address (default: the built-in one)

The log goes to standard error.
)";

int main(int argc, char** argv) {
    auto command = readCommandLine({argv + 1, argv + argc}, "telmir-headless", kHelp);
    if (command.authorizeTunnel) return authorizeTunnel(singboxProgram());
    if (!command.run) return reportCommandLine(command);
    // Before any thread starts; a reader that goes away must not kill calls
    // still in flight.
    holdStopRequests();

    // Beside a running client it would share the cores' files and the proxy
    // setting with it.
    auto instance = InstanceLock::acquire();
    if (!instance) {
        if (instance.error().text() == InstanceLock::kAnotherClient) {
            std::fprintf(stderr, "telmir-headless: %s\n", InstanceLock::kAnotherClient);
            return 1;
        }
        logLine("warning: single-instance lock: " + instance.error().text());
    }

    auto app = NewApp();
    app->expectStartup();
    watchStopSignals(app);
    Dispatcher dispatcher(app);
    // Detached and awaited through a future: a stop signal ends the process
    // from another thread, which must find no finished thread left unjoined.
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> startupDone = started->get_future();
    std::thread([app, started] {
        app->startup(nullptr);
        started->set_value();
    }).detach();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (isBlankLine(line)) continue;
        Json id;
        std::string call;
        Json args;
        if (auto bad = parseRequest(line, id, call, args)) {
            writeAnswer(bad->id, false, bad->error);
            continue;
        }
        dispatcher.dispatch(std::move(call), std::move(args), [id](CallOutcome outcome) {
            if (outcome.ok) {
                writeAnswer(id, true, outcome.result);
            } else {
                writeAnswer(id, false, outcome.error);
            }
        });
    }

    dispatcher.waitIdle();
    startupDone.wait();
    app->shutdown(nullptr);
    return 0;
}
