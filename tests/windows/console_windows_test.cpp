// The console's control events stand for the stop signals: Ctrl+Break sent
// to telmir-headless.exe runs the same shutdown as the end of its input.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "owned_handle_windows.h"
#include "wine_windows.h"

namespace telmir {
namespace {

std::filesystem::path headless() {
    return test::testChild().parent_path() / L"telmir-headless.exe";
}

TEST(ConsoleWindows, CtrlBreakRunsTheShutdown) {
    // The event goes to processes of this console; without one there is none.
    const bool ownConsole = ::GetConsoleWindow() == nullptr && ::AllocConsole();
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    ASSERT_TRUE(::CreatePipe(&inRead, &inWrite, &inherit, 0));
    ASSERT_TRUE(::CreatePipe(&outRead, &outWrite, &inherit, 0));
    OwnedHandle a(inRead), b(inWrite), c(outRead), d(outWrite);
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = outWrite;
    std::wstring line = L"\"" + headless().wstring() + L"\"";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi));
    OwnedHandle process(pi.hProcess), thread(pi.hThread);
    a.reset();
    d.reset();

    // Running and answering before the event.
    const std::string request = "{\"id\":1,\"call\":\"Mode\",\"args\":[]}\n";
    DWORD n = 0;
    ASSERT_TRUE(
        ::WriteFile(inWrite, request.data(), static_cast<DWORD>(request.size()), &n, nullptr));
    std::string seen;
    char buf[512];
    while (seen.find("\"id\":1") == std::string::npos &&
           ::ReadFile(outRead, buf, sizeof buf, &n, nullptr) && n > 0) {
        seen.append(buf, n);
    }
    ASSERT_NE(seen.find("\"id\":1"), std::string::npos) << seen;

    // The input stays open: only the event can end it.
    const bool sent = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId);
    const DWORD sendError = sent ? 0 : ::GetLastError();
    const DWORD waited = sent ? ::WaitForSingleObject(process.get(), 20000) : WAIT_TIMEOUT;
    if (test::underWine() && (!sent || waited == WAIT_TIMEOUT)) {
        std::printf(
            "[   WINE   ] Ctrl+Break to a console process group is not delivered "
            "(console %s, GenerateConsoleCtrlEvent %s, error %lu; the client still "
            "runs); the handler is checked on Windows only\n",
            ownConsole ? "made by AllocConsole" : "inherited", sent ? "succeeded" : "failed",
            static_cast<unsigned long>(sendError));
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), 10000);
    } else {
        ASSERT_TRUE(sent) << sendError;
        ASSERT_EQ(waited, WAIT_OBJECT_0);
        // 0 from the shutdown, not STATUS_CONTROL_C_EXIT from the default handler.
        DWORD code = 1;
        ::GetExitCodeProcess(process.get(), &code);
        EXPECT_EQ(code, 0u);
    }
    if (ownConsole) ::FreeConsole();
}

}  // namespace
}  // namespace telmir
