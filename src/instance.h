// One client per user at a time: two would share the cores' configuration
// files and fight over the desktop proxy setting.
#pragma once

#include <functional>
#include <memory>

#include "errors.h"

namespace telmir {

// Held for the life of the client; the system releases it however the
// process ends. The message of a refusal is kAnotherClient.
class InstanceLock {
  public:
    static constexpr const char* kAnotherClient = "another TELMIR client is running";

    // Takes the per-user lock, or fails at once with kAnotherClient (or the
    // reason the lock could not be made). With `onRaise`, a later client
    // that is refused can ask this one to show its window: `onRaise` then
    // runs on a thread of the lock's own.
    static Result<std::unique_ptr<InstanceLock>> acquire(std::function<void()> onRaise = {});
    // Asks the running client to show its window; false when none listens.
    static bool askRunningToRaise();

    virtual ~InstanceLock() = default;
};

}  // namespace telmir
