// Hidden cores on Windows: the command line they read, the handles they
// inherit, the job that ends them with the client, and the exit watcher.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "core_files.h"
#include "core_supervisor.h"
#include "log.h"
#include "owned_handle_windows.h"
#include "wine_windows.h"

namespace telmir {
namespace {

using namespace std::chrono_literals;

// The list mixes blanks, an embedded quote, a trailing backslash, backslashes before a quote, an
// empty argument, a path ending in a backslash and non-ASCII text, so startHidden must quote each
// one for the C runtime to parse it back unchanged.
TEST(ChildProcessWindows, ArgumentsArriveAsGivenFromAPathWithBlanksAndNonAscii) {
    // Both the folder and the executable name hold blanks and Cyrillic, so the program path itself
    // must survive quoting and the wide-character call.
    test::TempFolder dir(L"telmir core папка");
    const auto exe = dir.path() / L"ядро с пробелом.exe";
    std::filesystem::copy_file(test::testChild(), exe);
    const std::vector<std::string> args = {"args",      "plain",        "with blank",
                                           "quote\"in", "tail\\",       "back\\\\\"slash",
                                           "",          "C:\\a b\\c\\", "юникод ✓"};
    auto child = startHidden(exe, args);
    ASSERT_TRUE(child) << child.error().text();
    ExitReport report = (*child)->wait();
    EXPECT_EQ(report.exitCode, 0);
    EXPECT_EQ(report.status, "exit status 0");
    std::string expected;
    // Starts at 1 because args[0] selects the child's mode and is not echoed back, so the expected
    // text is "plain\nwith blank\n..." with one line per remaining argument.
    for (size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
    // The C runtime writes "\n" as "\r\n" on a pipe.
    std::string got = report.outputTail;
    std::erase(got, '\r');
    EXPECT_EQ(got, expected);
}

TEST(ChildProcessWindows, ExitCodeAndOutputTailAreReported) {
    // The expected tail holds the text twice with nothing between, so the tail keeps the output
    // exactly as written.
    auto child = startHidden(test::testChild(), {"print", "last words", "7"});
    ASSERT_TRUE(child) << child.error().text();
    ExitReport report = (*child)->wait();
    EXPECT_EQ(report.exitCode, 7);
    EXPECT_EQ(report.status, "exit status 7");
    EXPECT_EQ(report.outputTail, "last wordslast words");
}

TEST(ChildProcessWindows, OnlyTheStandardHandlesAreInherited) {
    // This handle is inheritable, so the child would receive it unless startHidden restricts what
    // it passes on.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    OwnedHandle event(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    // The handle's numeric value goes to the child as text; the probe's exit code is 0 when that
    // value is not a handle there and 1 when the handle arrived.
    auto value = std::to_string(reinterpret_cast<uintptr_t>(event.get()));
    auto child = startHidden(test::testChild(), {"probe", value});
    ASSERT_TRUE(child) << child.error().text();
    // Wine ignores the handle list and hands on every inheritable handle;
    // Windows honours it.
    const int expected = test::underWine() ? 1 : 0;
    EXPECT_EQ((*child)->wait().exitCode, expected)
        << (expected == 0 ? "an inheritable handle of the client leaked"
                          : "Wine now honours the handle list: drop this exception");
}

TEST(ChildProcessWindows, AMissingProgramFailsWithTheSystemsText) {
    // No such file: startHidden fails, and the error text comes from the system, not an empty
    // string.
    auto child = startHidden(std::filesystem::path(L"C:\\nowhere\\xray.exe"), {});
    ASSERT_FALSE(child);
    EXPECT_FALSE(child.error().text().empty());
}

TEST(ChildProcessWindows, TerminateEndsItAndIsHarmlessAfterTheEnd) {
    auto child = startHidden(test::testChild(), {"sleep"});
    ASSERT_TRUE(child) << child.error().text();
    (*child)->terminate();
    ExitReport report = (*child)->wait();
    // A terminated child reports exit code 1.
    EXPECT_EQ(report.exitCode, 1);
    // Windows refuses to terminate an ended process, Wine pretends to: either
    // way nothing else is touched, because the handle names this process only.
    (*child)->terminate();
    (*child)->stop(100ms);
}

// The job closes with the last reference to the child: the core ends.
TEST(ChildProcessWindows, ClosingTheJobEndsTheCore) {
    auto child = startHidden(test::testChild(), {"sleep"});
    ASSERT_TRUE(child) << child.error().text();
    // The pid is read before reset, which destroys the object that holds it.
    const DWORD pid = static_cast<DWORD>((*child)->pid());
    // A SYNCHRONIZE handle of the test's own outlives the child object, so the core's end can be
    // awaited after reset.
    OwnedHandle watch(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    ASSERT_TRUE(watch);
    // Still running after 300 ms, so its later end is caused by the reset below.
    EXPECT_EQ(::WaitForSingleObject(watch.get(), 300), static_cast<DWORD>(WAIT_TIMEOUT));
    child->reset();
    EXPECT_EQ(::WaitForSingleObject(watch.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// A client killed from outside (no shutdown of its own) takes its core along.
TEST(ChildProcessWindows, KillingTheClientEndsTheCore) {
    // Both pipe ends are made inheritable, then the read end is made uninheritable so only the
    // write end reaches the client.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    OwnedHandle out(readEnd), in(writeEnd);
    ::SetHandleInformation(out.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = in.get();
    si.hStdError = in.get();
    // The test child's "client" mode receives the test child's own path as its core and prints the
    // core's pid on its first line, or a text starting with "error".
    std::wstring line =
        L"\"" + test::testChild().wstring() + L"\" client \"" + test::testChild().wstring() + L"\"";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                 nullptr, nullptr, &si, &pi));
    OwnedHandle client(pi.hProcess), thread(pi.hThread);
    // Closing the test's copy of the write end lets ReadFile report the end of the pipe when the
    // client exits, instead of blocking.
    in.reset();
    std::string text;
    char buf[64];
    DWORD got = 0;
    while (text.find('\n') == std::string::npos &&
           ::ReadFile(out.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
        text.append(buf, got);
    }
    ASSERT_FALSE(text.starts_with("error")) << text;
    // stoul reads the leading digits and stops at the newline.
    const DWORD corePid = static_cast<DWORD>(std::stoul(text));
    OwnedHandle core(::OpenProcess(SYNCHRONIZE, FALSE, corePid));
    ASSERT_TRUE(core);
    EXPECT_EQ(::WaitForSingleObject(core.get(), 300), static_cast<DWORD>(WAIT_TIMEOUT));
    ::TerminateProcess(client.get(), 9);
    EXPECT_EQ(::WaitForSingleObject(core.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// A supervisor whose executable lookup always yields the test child, so the given arguments choose
// its mode and what it prints.
class StandInCore : public CoreSupervisor {
  public:
    explicit StandInCore(std::vector<std::string> args)
        : CoreSupervisor(CoreTraits{
              .name = "xray",
              .configFileName = "telmir-test-core.json",
              .argsBeforeConfig = std::move(args),
              .encodeError = "marshal config",
              .writeError = "write config to %s",
              .startError = "start xray",
              .exitMessage = "xray process exited unexpectedly",
              .findExecutable = []() -> Result<CoreExecutable> {
                  auto exe = openCandidate(test::testChild());
                  if (!exe) return fail("no stand-in core");
                  return std::move(*exe);
              },
          }) {}
    Result<void> Start() {
        // "secret-uuid" is registered as a secret; the log check below expects it masked as "***".
        return start([] { return Json{{"log", {{"loglevel", "warning"}}}}; }, {"secret-uuid"});
    }
};

// A hidden start, then the watcher sees the core end by itself, logs why
// and marks the supervisor disconnected.
TEST(ChildProcessWindows, TheExitWatcherNoticesACoreThatStopsByItself) {
    std::vector<std::string> logs;
    std::mutex mu;
    setLogSinkForTesting([&](std::string_view line) {
        std::lock_guard lock(mu);
        logs.emplace_back(line);
    });
    // The child prints a line holding the secret and exits on its own with code 3.
    StandInCore core({"print", "failed for secret-uuid\n", "3"});
    ASSERT_TRUE(core.Start());
    // Polls for at most 100 × 50 ms = 5 s.
    for (int i = 0; i < 100 && core.IsConnected(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(core.IsConnected());
    EXPECT_EQ(core.LastError(), "xray process exited unexpectedly");
    std::this_thread::sleep_for(100ms);
    // The sink captures logs and mu by reference, so it is removed before they go out of scope.
    setLogSinkForTesting({});
    std::lock_guard lock(mu);
    ASSERT_GE(logs.size(), 2u);
    EXPECT_NE(logs[0].find("xray stopped by itself: exit status 3"), std::string::npos);
    EXPECT_NE(logs[1].find("xray: failed for ***"), std::string::npos) << logs[1];
}

TEST(ChildProcessWindows, StopEndsTheCoreWithoutAnExitMessage) {
    StandInCore core({"sleep"});
    ASSERT_TRUE(core.Start());
    EXPECT_TRUE(core.IsConnected());
    // A second Start while the core runs is refused.
    EXPECT_FALSE(core.Start());
    EXPECT_TRUE(core.Stop());
    EXPECT_FALSE(core.IsConnected());
    // A requested stop leaves no last error, unlike the watcher's message in the test above.
    EXPECT_EQ(core.LastError(), "");
}

}  // namespace
}  // namespace telmir
