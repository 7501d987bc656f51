/*
 * Turns the arguments after the program name into an outcome, and prints it: readCommandLine picks
 * between running, exiting with a status and text, and the privileged mode, and reportCommandLine
 * writes the texts and returns the status.
 */
#include "command_line.h"

#include <cstdio>

#include "build_config.h"
#include "tunnel_rights.h"

namespace telmir {

CommandLineOutcome readCommandLine(const std::vector<std::string>& args, const std::string& program,
                                   const std::string& help) {
    const std::string usage = "usage: " + program + " [--version | --help]\n";
    auto wrong = [&](const std::string& why) {
        // A wrong option exits with status 2, the reason and the usage going to standard error.
        return CommandLineOutcome{false, 2, "", program + ": " + why + "\n" + usage};
    };
    // No arguments gives the default outcome, which runs the program.
    if (args.empty()) return {};
    if (args.size() > 1) return wrong("one option at most");
    if (args[0] == "--version") return {false, 0, program + " " + TELMIR_VERSION + "\n", ""};
    if (args[0] == "--help" || args[0] == "-h") return {false, 0, usage + help, ""};
    if (args[0] == kAuthorizeTunnelOption) {
        return {.run = false, .status = 0, .output = "", .error = "", .authorizeTunnel = true};
    }
    return wrong("unknown option '" + args[0] + "'");
}

int reportCommandLine(const CommandLineOutcome& outcome) {
    std::fputs(outcome.output.c_str(), stdout);
    std::fputs(outcome.error.c_str(), stderr);
    std::fflush(stdout);
    return outcome.status;
}

}  // namespace telmir
