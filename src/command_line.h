// The few options both programs take: --version and --help, which need no
// display and touch nothing, and the fixed privileged mode that pkexec runs.
#pragma once

#include <string>
#include <vector>

namespace telmir {

struct CommandLineOutcome {
    bool run = true;               // go on and start the program
    int status = 0;                // exit status when !run
    std::string output;            // for standard output (version, help)
    std::string error;             // for standard error (a wrong option and the usage)
    bool authorizeTunnel = false;  // run the privileged mode instead
};

// `program` names the program in the texts; `help` is the text of --help
// after the usage line.
CommandLineOutcome readCommandLine(const std::vector<std::string>& args, const std::string& program,
                                   const std::string& help);

// Writes the outcome's texts to standard output and error; returns its status.
int reportCommandLine(const CommandLineOutcome& outcome);

}  // namespace telmir
