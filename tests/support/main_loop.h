// Turning the GLib main loop from a window test, as the client's own loop
// would, until something happens or a time has passed.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

// Pumps the main loop until `done` or the time limit; false at the limit.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Pumps the main loop for `span`.
inline void pumpFor(std::chrono::milliseconds span) {
    auto until = std::chrono::steady_clock::now() + span;
    pumpUntil([&] { return std::chrono::steady_clock::now() > until; },
              span + std::chrono::seconds(1));
}
