// A hidden child process owned by the client.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Ends the process at once; no orderly shutdown. Idempotent.
    virtual void terminate() = 0;
    // Blocks until the process has ended and collects it.
    virtual void wait() = 0;
    virtual int pid() const = 0;
};

// Starts `executable` with `args` (argv[1..]); no window/terminal, standard
// streams on the null device, the client's environment and working folder.
// The child dies with the client (see the platform file for how).
Result<std::shared_ptr<ChildProcess>> startHidden(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& args);
