#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace {
std::mutex sinkMu;
std::function<void(std::string_view)> sink;

void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}
}  // namespace

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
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
    writeAll(STDERR_FILENO, line.data(), line.size());
}

void setLogSinkForTesting(std::function<void(std::string_view)> s) {
    std::lock_guard lock(sinkMu);
    sink = std::move(s);
}
