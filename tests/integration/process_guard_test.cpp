// A program with raised rights runs under a guard of the client's own
// rights, because the kernel drops its tie to the client at exec. The guard
// must pass on the client's requests, end the program with the client, and
// hold nothing of the client's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "child_process.h"
#include "core_fixture.h"
#include "owned_fd_linux.h"

using namespace telmir;

// environ lets posix_spawn give the client copy this process's environment, including the helper
// variable.
extern char** environ;

namespace {

using namespace coretest;
using namespace std::chrono_literals;

// A program that records its pid and how it ended; `onTerm` is its TERM trap.
fs::path writeProgram(const TempRoot& root, const std::string& onTerm) {
    // The script writes its pid to a file, installs onTerm as its TERM trap and sleeps in a loop.
    // Only a signal that ends it, or its trap, can stop it. Only the owner may run it.
    fs::path script = root / "program";
    writeFile(script,
              "#!/bin/sh\n"
              "echo $$ > '" +
                  (root / "pid").string() +
                  "'\n"
                  "trap '" +
                  onTerm +
                  "' TERM\n"
                  "while :; do sleep 0.02; done\n",
              fs::perms::owner_all);
    return script;
}

// The trap appends to "ended", a path relative to the working directory, then exits 7. An empty
// trap string makes sh ignore TERM.
const std::string kEndInOrder = "echo in-order >> ended; exit 7";
const std::string kIgnoreTerm = "";

// Waits for the pid file to hold a positive number. If waitFor gives up, this can return 0, so
// callers assert on the result.
int programPid(const TempRoot& root) {
    int pid = 0;
    waitFor([&] {
        pid = std::atoi(readFile(root / "pid").c_str());
        return pid > 0;
    });
    return pid;
}

// The program runs with root as its working directory, so its relative "ended" file lands there.
// EXPECT is used because an ASSERT cannot return a value here; a failed start gives nullptr, which
// callers assert against.
std::shared_ptr<ChildProcess> startGuarded(const TempRoot& root, const fs::path& program) {
    OwnedFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    ScopedCwd cwd(root.path());
    auto child = startHidden(fd.toProgram(), program, {}, ChildTie::guarded);
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    return child ? *child : nullptr;
}

// The program's pid differs from the guard's, so the guard is a separate process. stop hands the
// request to the program, whose trap runs, and the guard's exit report gives back the program's
// own code, 7.
TEST(ProcessGuard, StopIsPassedOnAndTheProgramsEndIsMirrored) {
    TempRoot root;
    auto guard = startGuarded(root, writeProgram(root, kEndInOrder));
    ASSERT_TRUE(guard);
    int program = programPid(root);
    ASSERT_GT(program, 0);
    EXPECT_NE(program, guard->pid());

    guard->stop(3s);
    ExitReport report = guard->wait();
    EXPECT_EQ(report.exitCode, 7) << report.status;
    EXPECT_EQ(readFile(root / "ended"), "in-order\n");
    EXPECT_TRUE(processEnded(program));
}

// The program ignores TERM, so terminate must end it by force. The guard reports SIGKILL.
TEST(ProcessGuard, TerminateEndsAProgramThatIgnoresTheRequest) {
    TempRoot root;
    auto guard = startGuarded(root, writeProgram(root, kIgnoreTerm));
    ASSERT_TRUE(guard);
    int program = programPid(root);
    ASSERT_GT(program, 0);

    guard->terminate();
    ExitReport report = guard->wait();
    EXPECT_EQ(report.status, "killed by signal 9 (SIGKILL)");
    EXPECT_TRUE(waitFor([&] { return processEnded(program); }));
}

// SIGKILL cannot be caught, so the guard gets no chance to clean up. The program must still end
// within 2 s. The last line kills it directly so a failed run leaves nothing behind.
TEST(ProcessGuard, AGuardKilledAloneLeavesNoProgramBehind) {
    TempRoot root;
    auto guard = startGuarded(root, writeProgram(root, kIgnoreTerm));
    ASSERT_TRUE(guard);
    int program = programPid(root);
    ASSERT_GT(program, 0);

    ASSERT_EQ(::kill(guard->pid(), SIGKILL), 0);
    guard->wait();
    EXPECT_TRUE(waitFor([&] { return processEnded(program); }, 2s))
        << "the program kept running without its guard";
    if (!processEnded(program)) ::kill(program, SIGKILL);
}

// This descriptor is opened without O_CLOEXEC, so exec alone would not close it. The guard's /proc
// fd list must still show only 0, 1 and 2.
TEST(ProcessGuard, TheGuardHoldsNoneOfTheClientsDescriptors) {
    TempRoot root;
    // As a lock file or a socket of the client's would be.
    int inherited = ::open((root / "lock").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(inherited, 0);
    auto guard = startGuarded(root, writeProgram(root, kEndInOrder));
    ASSERT_TRUE(guard);
    ASSERT_GT(programPid(root), 0);
    std::set<std::string> open;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(guard->pid()) + "/fd")) {
        open.insert(e.path().filename().string());
    }
    EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"}));
    guard->terminate();
    guard->wait();
    ::close(inherited);
}

// The file has no execute permission, so the start fails with EACCES. The waitpid check then
// confirms no child of this process remains.
TEST(ProcessGuard, AProgramThatCannotStartIsAnErrorAndNoGuardStays) {
    TempRoot root;
    fs::path notProgram = root / "data";
    writeFile(notProgram, "not a program", fs::perms::owner_read | fs::perms::owner_write);
    OwnedFd fd(::open(notProgram.c_str(), O_RDONLY | O_CLOEXEC));
    auto child = startHidden(fd.toProgram(), notProgram, {}, ChildTie::guarded);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), systemError(EACCES).text());
    // Collected by the start itself: no child of ours is left.
    EXPECT_TRUE(waitFor([] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }));
}

// Run as a separate client process by the test below.
TEST(GuardClientHelper, StartGuardedProgramUntilKilled) {
    // Without the variable this helper skips, so a normal test run passes it by.
    const char* dir = std::getenv("TELMIR_GUARD_CLIENT_DIR");
    if (dir == nullptr) GTEST_SKIP() << "only run as the client of KilledClientEndsTheProgram";
    fs::path program = fs::path(dir) / "program";
    OwnedFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    // Exit code 3 marks a failed start. Otherwise the helper waits until it is killed.
    if (!startHidden(fd.toProgram(), program, {}, ChildTie::guarded)) std::_Exit(3);
    for (;;) ::pause();
}

// This test binary is run again as a client, filtered to the helper, and then SIGKILLed. For both
// traps, the program must end within kGuardGrace + 2 s. With the trap that exits cleanly, "ended"
// shows the program finished in order rather than by force.
TEST(ProcessGuard, KilledClientEndsTheProgramInOrderOrAtOnce) {
    for (const std::string& onTerm : {kEndInOrder, kIgnoreTerm}) {
        SCOPED_TRACE(onTerm.empty() ? "ignores the request" : "ends in order");
        TempRoot root;
        writeProgram(root, onTerm);
        ScopedEnv helper("TELMIR_GUARD_CLIENT_DIR", root.path().c_str());
        ScopedCwd cwd(root.path());
        // /proc/self/exe is this test binary, so the client runs the same code filtered to the
        // helper.
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=GuardClientHelper.*";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t client;
        ASSERT_EQ(::posix_spawn(&client, self.c_str(), nullptr, nullptr, argv, environ), 0);
        int program = programPid(root);
        ASSERT_GT(program, 0);

        ::kill(client, SIGKILL);
        ::waitpid(client, nullptr, 0);
        EXPECT_TRUE(waitFor([&] { return processEnded(program); }, kGuardGrace + 2s))
            << "the program outlived the client";
        if (onTerm == kEndInOrder) {
            EXPECT_EQ(readFile(root / "ended"), "in-order\n");
        }
        // Leaves no program running if the expectation above failed.
        if (!processEnded(program)) ::kill(program, SIGKILL);
    }
}

}  // namespace
