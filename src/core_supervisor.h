// One supervised core process: start with a configuration file, stop, and an
// exit watcher that notices an unexpected end.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "core_provision.h"
#include "errors.h"
#include "json_util.h"

namespace telmir {

// What differs between the two cores; data, not code.
struct CoreTraits {
    const char* name;                           // "xray", in log lines
    const char* configFileName;                 // "telmir-xray.json"
    std::vector<std::string> argsBeforeConfig;  // {"-c"} / {"run", "-c"}
    const char* encodeError;                    // "marshal config"
    const char* writeError;                     // "write config to %s" (%s: the path)
    const char* startError;                     // "start xray"
    const char* exitMessage;                    // "xray process exited unexpectedly"
    std::function<Result<CoreExecutable>()> findExecutable;
    // How long Stop lets the core end in order before it is killed; zero:
    // killed at once.
    std::chrono::milliseconds stopGrace{0};
};

class CoreSupervisor {
  public:
    explicit CoreSupervisor(CoreTraits traits);
    // Stops a running core: its process and file do not outlive their owner.
    ~CoreSupervisor();
    CoreSupervisor(const CoreSupervisor&) = delete;
    CoreSupervisor& operator=(const CoreSupervisor&) = delete;

    Result<void> Stop();
    bool IsConnected();
    std::string LastError();

  protected:
    // The document is built under the supervisor's lock, like the rest of a
    // start. `secrets` (the account's user ids) are masked in what the core's
    // own output puts into the log.
    Result<void> start(const std::function<Json()>& buildConfig,
                       std::vector<std::string> secrets = {});

  private:
    struct State;
    const CoreTraits traits_;
    std::shared_ptr<State> state_;  // shared with exit watchers
};

}  // namespace telmir
