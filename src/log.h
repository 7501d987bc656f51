// The program's log: whole lines on standard error, each prefixed with the
// local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <functional>
#include <string_view>

namespace telmir {

void logLine(std::string_view message);

// Tests capture complete lines (prefix included) instead of standard error.
// Pass an empty function to restore standard error.
void setLogSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace telmir
