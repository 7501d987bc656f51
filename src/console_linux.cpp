/*
 * Linux console support: writes repeat until all text is out, and the stop signals are blocked in
 * every thread so that sigwait in a single watcher thread receives them.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "console.h"

namespace telmir {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    return set;
}

}  // namespace

void writeStream(StdStream stream, std::string_view text) {
    int fd = stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other error, such as EPIPE once SIGPIPE is ignored, ends the write quietly.
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::tm localTime(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    return local;
}

// Threads inherit this mask, so calling it before any thread starts leaves sigwait as the only
// receiver.
void holdStopRequests() {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stops = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void watchStopRequests(std::function<void()> onFirst) {
    std::thread([onFirst = std::move(onFirst)] {
        sigset_t stops = stopSignals();
        int sig = 0;
        ::sigwait(&stops, &sig);
        // Detaching onFirst lets this thread wait at once for a second request.
        std::thread(onFirst).detach();
        ::sigwait(&stops, &sig);
        ::_exit(128 + sig);
    }).detach();
}

}  // namespace telmir
