#include "log.h"

#include <ctime>
#include <mutex>
#include <string>

#include "console.h"

namespace telmir {

namespace {
std::mutex sinkMu;
std::function<void(std::string_view)> sink;
}  // namespace

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local = localTime(now);
    char prefix[32];
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(prefix, n);
    // One logged line stays one line: a value from outside (an e-mail from
    // the site, a core's output) cannot forge another.
    for (char ch : message) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            line += "\\x";
            line += hex[c >> 4];
            line += hex[c & 15];
        } else {
            line += ch;
        }
    }
    line.push_back('\n');

    std::function<void(std::string_view)> target;
    {
        std::lock_guard lock(sinkMu);
        target = sink;
    }
    if (target) {
        target(line);
        return;
    }
    // One write() per line: short writes to a pipe or an O_APPEND file are not
    // interleaved with other threads' lines.
    writeStream(StdStream::err, line);
}

void setLogSinkForTesting(std::function<void(std::string_view)> s) {
    std::lock_guard lock(sinkMu);
    sink = std::move(s);
}

}  // namespace telmir
