// Both programs' command lines: --version and --help need no display and
// start nothing; anything else is refused with the usage and status 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "scoped_env.h"

// The process environment. run copies it into each child with a few variables removed.
extern char** environ;

namespace {

// The outcome of one child run. status stays -1 if pipes could not be made, if the spawn failed,
// or if the child ended other than by a normal exit, for example by a signal.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Reads until end of file or a read error, then closes fd. It returns only after every write end
// of the pipe is closed, so the caller must close its own write ends first.
std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
    ::close(fd);
    return s;
}

// Runs with no display and no session bus: neither may be needed.
Ran run(const std::string& program, const std::vector<std::string>& args) {
    int out[2], err[2];
    // If a pipe cannot be made, a default Ran comes back: status -1 and empty output. That fails
    // every case, since each expects status 0, 1 or 2.
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a program that reads input gets end of file at once
    // instead of waiting on the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Programs are run by full path from the build folder set at compile time, never looked up on
    // PATH.
    std::string path = std::string(TELMIR_BUILD_DIR) + "/" + program;
    std::vector<char*> argv{path.data()};
    // The arguments are copied because posix_spawn wants non-const char pointers, and data() on a
    // const string gives const ones.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // Each prefix includes '=', so only these exact variables are dropped. A child that tried to
    // open a window or reach the session bus therefore has nothing to connect to.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") &&
            !entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
            env.push_back(entry);
        }
    }
    // envp points into env's strings, so env must stay alive until posix_spawn returns.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno. When rc is non-zero, pid is
    // not used.
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent closes its write ends before reading. While they stay open, slurp would never see
    // end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Ran r;
    r.out = slurp(out[0]);
    r.err = slurp(err[0]);
    int status = 0;
    // status is set only when the spawn succeeded, this child was reaped and it exited normally. A
    // child killed by a signal keeps -1.
    if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

TEST(CommandLine, VersionHelpAndEverythingElse) {
    struct Case {
        std::vector<std::string> args;
        int status;
        // An empty expected part always matches, since find("") returns 0. So "" places no demand
        // on that stream.
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
    };
    const Case cases[] = {
        {{"--version"}, 0, " 0.2.0\n", ""},
        {{"--help"}, 0, "TELMIR_SITE_URL", ""},
        {{"-h"}, 0, "print the version and exit", ""},
        {{"--bogus"}, 2, "", "unknown option '--bogus'\nusage: "},
        {{"connect"}, 2, "", "unknown option 'connect'"},
        {{"--version", "--version"}, 2, "", "one option at most\nusage: "},
        {{"--help", "--version"}, 2, "", "usage: "},
    };
    // The headless program is always checked. The window program is added only when
    // TELMIR_WINDOW_BUILT is defined at compile time.
    std::vector<const char*> programs{"telmir-headless-nocores"};
#ifdef TELMIR_WINDOW_BUILT
    programs.push_back("telmir-nocores");
#endif
    for (const char* program : programs) {
        // A missing program counts as a failure, not a skip, and the loop goes on with the next
        // program.
        if (::access((std::string(TELMIR_BUILD_DIR) + "/" + program).c_str(), X_OK) != 0) {
            ADD_FAILURE() << program << " is not built";
            continue;
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + " " + (c.args.empty() ? "" : c.args[0]));
            Ran r = run(program, c.args);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            // A refused command line must leave standard output empty. Its usage text goes to
            // standard error.
            if (c.status != 0) {
                EXPECT_EQ(r.out, "");
            }
        }
    }
    // The headless host's help lists every operation with its arguments.
    Ran help = run("telmir-headless-nocores", {"--help"});
    // Each signature is searched for as a substring. "SetMode(" is only a prefix, so its argument
    // list is not pinned.
    for (const char* op : {"Account()", "Login(email, password)", "Logout()", "Connect()",
                           "Disconnect()", "Status()", "Mode()", "SetMode(", "Nodes()",
                           "SelectedNode()", "SetNode(key)", "GetStats()"}) {
        EXPECT_NE(help.out.find(op), std::string::npos) << op;
    }
}

// The privileged mode takes nothing from its caller but the user pkexec
// names; run by anyone else, or for root, it does nothing.
TEST(CommandLine, AuthorizeTunnelAcceptsOnlyTheUserPkexecNames) {
    struct Case {
        const char* pkexecUid;  // nullptr: unset
        const char* err;        // a part of standard error when run as root
    };
    const Case cases[] = {
        {nullptr, "PKEXEC_UID is missing or wrong"},
        {"", "PKEXEC_UID is missing or wrong"},
        {"1000x", "PKEXEC_UID is missing or wrong"},
        {"-1", "PKEXEC_UID is missing or wrong"},
        {"4294967295", "PKEXEC_UID is missing or wrong"},
        {"0", "root runs tunnel mode without this"},
        // A real user, but this build carries no core to copy.
        {"65534", "this build carries no tunnel-mode core"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pkexecUid ? c.pkexecUid : "(unset)");
        // The ScopedEnv lives in the optional only for this iteration. For the unset case,
        // unsetenv removes any inherited value, so the child sees none.
        std::optional<ScopedEnv> env;
        if (c.pkexecUid)
            env.emplace("PKEXEC_UID", c.pkexecUid);
        else
            ::unsetenv("PKEXEC_UID");
        Ran r = run("telmir-headless-nocores", {"--authorize-tunnel"});
        // Every case ends with status 1, a refusal after parsing, as opposed to 2 for a bad
        // command line.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string expected =
            ::geteuid() == 0 ? c.err : "this mode is run as root by pkexec";
        EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    }
    Ran extra = run("telmir-headless-nocores", {"--authorize-tunnel", "/etc/shadow"});
    // An extra argument after the mode is a command-line error: status 2.
    EXPECT_EQ(extra.status, 2) << extra.err;
}

}  // namespace
