// What a console program needs of the platform: whole writes to its standard
// streams, the local time, and the requests to stop (signals on POSIX).
#pragma once

#include <ctime>
#include <functional>
#include <string_view>

namespace telmir {

enum class StdStream { out, err };

// Writes all of `text`, going on after interruptions; gives up quietly when
// the reader has gone. One call is one write where the platform allows, so
// lines of concurrent callers do not interleave.
void writeStream(StdStream stream, std::string_view text);

// The broken-down local time of `t`.
std::tm localTime(std::time_t t);

// Holds the stop requests (SIGTERM, SIGINT, SIGHUP) back from every thread
// started after this call, and lets a reader that went away no longer end the
// program. Call first in main, before any thread starts.
void holdStopRequests();

// The first stop request runs `onFirst` on a thread of its own; a second one
// during it ends the process at once (status 128 + the signal).
void watchStopRequests(std::function<void()> onFirst);

}  // namespace telmir
