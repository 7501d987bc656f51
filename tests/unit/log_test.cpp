// The log: one message, one line, whatever the message holds.
#include "log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace telmir;

namespace {

// Each message must come out as exactly one line. Control characters such as LF, CR, TAB, ESC and
// DEL become \xNN with lowercase hex, while UTF-8 text passes through unchanged.
TEST(Log, ControlCharactersCannotStartAnotherLine) {
    struct Case {
        std::string message;
        std::string logged;  // without date and time
    } cases[] = {
        {"restored session: email=a@b", "restored session: email=a@b"},
        {"email=a@b\n2026/01/01 00:00:00 forged", "email=a@b\\x0a2026/01/01 00:00:00 forged"},
        {"cr\rtab\tesc\x1b[31mdel\x7f", "cr\\x0dtab\\x09esc\\x1b[31mdel\\x7f"},
        {"кириллица ok", "кириллица ok"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        setLogSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
        logLine(c.message);
        // The sink is reset before any ASSERT, so a failing one cannot leave it writing into this
        // loop's vector.
        setLogSinkForTesting({});
        ASSERT_EQ(lines.size(), 1u);
        // substr(20) skips the date, the time and the space that start each line.
        EXPECT_EQ(lines[0].substr(20), c.logged + "\n");
    }
}

}  // namespace
