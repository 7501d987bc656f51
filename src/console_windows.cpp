// Standard streams and stop requests of a console program on Windows: the
// console's control events (Ctrl+C, Ctrl+Break, the console closed, logoff,
// system shutdown) stand for the signals.
#include <windows.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "console.h"
#include "owned_handle_windows.h"
#include "wide_text_windows.h"

namespace telmir {

namespace {

// Set by the control handler, awaited by the watcher.
HANDLE stopEvent() {
    static HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}
std::atomic<int> stopRequests{0};
std::atomic<bool> watched{false};

BOOL WINAPI onControl(DWORD type) {
    int n = ++stopRequests;
    if (n >= 2 && watched.load()) ::ExitProcess(STATUS_CONTROL_C_EXIT);
    ::SetEvent(stopEvent());
    // The system ends the process once this returns from these three: wait
    // for the shutdown, which ends the process itself, up to the system's
    // own grace of five seconds.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        ::Sleep(4500);
    }
    return TRUE;
}

}  // namespace

void writeStream(StdStream stream, std::string_view text) {
    HANDLE h = ::GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        // A console shows UTF-16; bytes would go through its code page.
        std::wstring wide = wideFromUtf8(text);
        DWORD written = 0;
        ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
        if (!::WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

std::tm localTime(std::time_t t) {
    std::tm local{};
    ::localtime_s(&local, &t);
    return local;
}

void holdStopRequests() {
    stopEvent();
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

void watchStopRequests(std::function<void()> onFirst) {
    watched.store(true);
    std::thread([onFirst = std::move(onFirst)] {
        ::WaitForSingleObject(stopEvent(), INFINITE);
        onFirst();
    }).detach();
}

}  // namespace telmir
