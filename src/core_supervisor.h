// One supervised core process: start with a configuration file, stop, and an
// exit watcher that notices an unexpected end.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core_provision.h"
#include "errors.h"
#include "json_util.h"
#include "process.h"

// What differs between the two cores; data, not code.
struct CoreTraits {
    const char* configFileName;   // "telmir-xray.json"
    std::vector<std::string> argsBeforeConfig;  // {"-c"} / {"run", "-c"}
    const char* encodeError;      // "marshal config"
    const char* writeError;       // "write config to %s" (%s: the path)
    const char* startError;       // "start xray"
    const char* exitMessage;      // "xray process exited unexpectedly"
    std::function<Result<std::filesystem::path>()> findExecutable;
};

class CoreSupervisor {
public:
    explicit CoreSupervisor(CoreTraits traits);
    ~CoreSupervisor();

    Result<void> Stop();
    bool IsConnected();
    std::string LastError();

protected:
    Result<void> start(const Json& config);

private:
    struct State;
    CoreTraits traits_;
    std::shared_ptr<State> state_;  // shared with exit watchers
};
