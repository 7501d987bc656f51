// Both core supervisors against the stand-in core, found on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "core_fixture.h"
#include "core_images.h"
#include "json_util.h"
#include "log.h"
#include "platform_paths.h"
#include "singbox.h"
#include "singbox_config.h"
#include "xray.h"
#include "xray_config.h"

using namespace telmir;

// The whole environment, handed unchanged to the child test processes started below.
extern char** environ;

namespace {

using namespace coretest;
using namespace std::chrono_literals;

// Host, port, UUID, SNI, key, short id, fingerprint, flow and network match discovery() and
// provision(). Both cores are therefore configured for the same server.
Endpoint endpoint() {
    return Endpoint{
        .InboundID = 3,
        .Host = "198.51.100.7",
        .Port = 443,
        .UUID = "b831381d-6324-4d53-ad4f-8cda48b30811",
        .SNI = "www.example.com",
        .PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
        .ShortID = "6ba85179e30d4fc2",
        .Fingerprint = "chrome",
        .Flow = "xtls-rprx-vision",
        .Network = "tcp",
        .ServiceName = "",
    };
}

DiscoveryResponse discovery() {
    return DiscoveryResponse{
        .Host = "198.51.100.7",
        .Port = 443,
        .SNI = "www.example.com",
        .PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
        .ShortIDs = {"6ba85179e30d4fc2"},
        .Fingerprint = "chrome",
        .Flow = "xtls-rprx-vision",
        .Network = "tcp",
        .Security = "reality",
    };
}

ProvisionResponse provision() {
    return ProvisionResponse{.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811",
                             .Email = "",
                             .SubID = "",
                             .Host = "198.51.100.7",
                             .Port = 443};
}

// What a test needs to know about one of the two cores.
struct CoreKind {
    const char* name;  // file name and the stand-in's behaviour
    // The file name the supervisor writes inside the runtime folder. confPath() joins it to
    // root_/run.
    const char* configFile;
    // The arguments placed between the program path and the config path in the core's argv.
    std::vector<std::string> argsBeforeConfig;
    // Prefix of the error Start returns when exec fails. The system error text follows it.
    const char* startError;
    // What LastError reports after the core exits without being asked to.
    const char* exitMessage;
    // Builds the expected not-found text from the folder that holds the test executable.
    std::string (*notFound)(const std::string& workingDir);
    std::unique_ptr<CoreSupervisor> (*make)();
    Result<void> (*start)(CoreSupervisor&);
    Json (*document)();
};

const CoreKind kXray{
    .name = "xray",
    .configFile = "telmir-xray.json",
    .argsBeforeConfig = {"-c"},
    .startError = "start xray: ",
    .exitMessage = "xray process exited unexpectedly",
    .notFound = [](const std::string& w) { return "xray не найдена — положи в " + w + "/xray/"; },
    .make = []() -> std::unique_ptr<CoreSupervisor> { return std::make_unique<XrayManager>(); },
    .start =
        [](CoreSupervisor& s) {
            // The static_cast holds only because each start is used with the supervisor from the
            // same entry's make. The two managers take different Start arguments, and this pointer
            // hides that difference.
            return static_cast<XrayManager&>(s).Start(discovery(), provision());
        },
    .document = [] { return buildXrayConfig(discovery(), provision()); },
};

const CoreKind kSingbox{
    .name = "sing-box",
    .configFile = "telmir-singbox.json",
    .argsBeforeConfig = {"run", "-c"},
    .startError = "start sing-box: ",
    .exitMessage = "sing-box process exited unexpectedly",
    .notFound =
        [](const std::string& w) {
            return "sing-box не найдена — положи рядом с приложением (в " + w + "/sing-box/)";
        },
    .make = []() -> std::unique_ptr<CoreSupervisor> { return std::make_unique<SingboxManager>(); },
    .start =
        [](CoreSupervisor& s) {
            return static_cast<SingboxManager&>(s).Start(std::vector<Endpoint>{endpoint()});
        },
    .document = [] { return buildSingboxConfig({endpoint()}); },
};

// A private tree: the stand-in core on PATH as both cores, config and
// runtime folders, an empty working folder, a record of every core start.
class CoreEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        // When core images are compiled in, the supervisors use them instead of the program found
        // on PATH, so nothing here would be tested.
        if (!embeddedXray().empty() || !embeddedSingbox().empty()) {
            GTEST_SKIP() << "this build carries core images; the stand-in would not be used";
        }
        ASSERT_FALSE(root_.path().empty());
        for (const char* dir : {"bin", "config", "run", "work", "empty"}) {
            fs::create_directory(root_ / dir);
        }
        // The runtime folder gets exactly owner read, write and execute, replacing whatever the
        // umask left.
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        for (const char* name : {"xray", "sing-box"}) {
            // Both core names point at one program.
            fs::create_symlink(fakeCorePath(), root_ / "bin" / name);
        }
        // The working folder starts empty. Only tests that write a core there put one in it.
        cwd_.emplace(root_ / "work");
    }

    std::vector<Json> records() const {
        std::vector<Json> out;
        // Each line of record.jsonl is one JSON object. The file named by FAKECORE_RECORD holds
        // one line per core start, and one more for the orderly end that
        // SingboxStopAsksForAnOrderlyEndThenKills checks for.
        for (const auto& line : readLines(root_ / "record.jsonl")) out.push_back(Json::parse(line));
        return out;
    }

    // The pid of the n-th recorded core start, once it has been recorded.
    int recordedPid(size_t n) const {
        std::vector<Json> recs;
        // A core records its start after Start has already returned, so this polls. For n = 1 it
        // waits for two lines. On timeout it returns -1, which the callers' ASSERT_GT rejects.
        waitFor([&] { return (recs = records()).size() > n; });
        return recs.size() > n ? recs[n]["pid"].get<int>() : -1;
    }

    TempRoot root_;
    // Declared after root_ so root_ is built first and its paths exist. Members are destroyed in
    // reverse, so root_ goes last.
    ScopedEnv path_{"PATH", (root_ / "bin").string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").string()};
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", (root_ / "run").string()};
    ScopedEnv record_{"FAKECORE_RECORD", (root_ / "record.jsonl").string()};
    ScopedEnv exitAfter_{"FAKECORE_EXIT_AFTER_MS", std::nullopt};
    std::optional<ScopedCwd> cwd_;
};

class CoreSupervisorTest : public CoreEnv, public ::testing::WithParamInterface<const CoreKind*> {
  protected:
    const CoreKind& kind() const { return *GetParam(); }
    fs::path confPath() const { return root_ / "run" / kind().configFile; }
};

TEST_P(CoreSupervisorTest, StartRunsCoreWithItsConfigAndASecondStartIsRefused) {
    auto sup = kind().make();
    ASSERT_TRUE(kind().start(*sup)) << "first start";
    EXPECT_TRUE(sup->IsConnected());
    EXPECT_EQ(sup->LastError(), "");

    // The core writes its record only after it runs, so the pid must be awaited.
    int pid = recordedPid(0);
    ASSERT_GT(pid, 0);
    Json rec = records()[0];
    // Expected for xray: root/bin/xray, -c, root/run/telmir-xray.json. sing-box puts run before
    // -c. The program path is the absolute one found on PATH.
    std::vector<std::string> argv{(root_ / "bin" / kind().name).string()};
    argv.insert(argv.end(), kind().argsBeforeConfig.begin(), kind().argsBeforeConfig.end());
    argv.push_back(confPath().string());
    EXPECT_EQ(rec["argv"], Json(argv));
    // The record's config is what the core read. The next line checks the bytes on disk against
    // the indented dump.
    EXPECT_EQ(rec["config"], kind().document());
    EXPECT_EQ(readFile(confPath()), dumpIndented(kind().document()));
    // The config file's mode must be exactly owner read and write, nothing more.
    EXPECT_EQ(fs::status(confPath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    auto second = kind().start(*sup);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "already connected");
    // Gives a wrongly started second core time to add its record before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(records().size(), 1u) << "no second core";
    EXPECT_FALSE(processEnded(pid)) << "the first core keeps running";
    EXPECT_TRUE(sup->IsConnected());
    sup->Stop();
}

TEST_P(CoreSupervisorTest, StopEndsCoreDeletesConfigAndNeverReportsAnExit) {
    auto sup = kind().make();
    // Stopping a supervisor that never started succeeds.
    EXPECT_TRUE(sup->Stop()) << "stop before any start";
    ASSERT_TRUE(kind().start(*sup));
    int pid = recordedPid(0);
    ASSERT_GT(pid, 0);

    EXPECT_TRUE(sup->Stop());
    EXPECT_FALSE(sup->IsConnected());
    EXPECT_FALSE(fs::exists(confPath()));
    ASSERT_TRUE(waitFor([&] { return processEnded(pid); }));
    // The watcher has collected the process; give it time to take the lock.
    std::this_thread::sleep_for(100ms);
    // An exit caused by Stop must not be reported as an unexpected one.
    EXPECT_EQ(sup->LastError(), "");
    EXPECT_FALSE(sup->IsConnected());
}

TEST_P(CoreSupervisorTest, CoreKilledFromOutsideIsReportedAndItsConfigKept) {
    auto sup = kind().make();
    ASSERT_TRUE(kind().start(*sup));
    int pid = recordedPid(0);
    ASSERT_GT(pid, 0);

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return !sup->IsConnected(); }));
    // Killed from outside, the core is reported with exitMessage, and its config file stays for
    // inspection.
    EXPECT_EQ(sup->LastError(), kind().exitMessage);
    EXPECT_TRUE(fs::exists(confPath()));

    EXPECT_TRUE(sup->Stop()) << "stop after an exit changes nothing";
    EXPECT_TRUE(fs::exists(confPath()));
    EXPECT_EQ(sup->LastError(), kind().exitMessage);
}

TEST_P(CoreSupervisorTest, CoreThatStopsByItselfHasItsLastLinesLogged) {
    std::mutex mu;
    std::vector<std::string> logged;
    setLogSinkForTesting([&](std::string_view line) {
        std::lock_guard lock(mu);
        // Drops the first 20 characters of each log line.
        logged.emplace_back(line.substr(20));  // without date and time
    });
    // Over 8 KiB of chatter, then a last line with colour codes, a control
    // character that would start a forged line, and the account's user id.
    std::string say;
    for (int i = 0; i < 400; ++i) say += "chatter line " + std::to_string(i) + "\n";
    // The last line mixes escape sequences, a carriage return and the account's UUID.
    say += "\x1b[31mFATAL\x1b[0m user b831381d-6324-4d53-ad4f-8cda48b30811\rforged: ok\n";
    ScopedEnv words("FAKECORE_SAY", say);
    ScopedEnv crash("FAKECORE_EXIT_AFTER_MS", "0");
    auto sup = kind().make();
    ASSERT_TRUE(kind().start(*sup));
    const std::string name =
        kind().configFile == std::string("telmir-xray.json") ? "xray" : "sing-box";
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mu);
        return logged.size() >= 11;
    })) << "no core output logged";
    // The sink is removed before checking, so no later line changes the count of exactly 11.
    setLogSinkForTesting({});
    std::lock_guard lock(mu);
    ASSERT_EQ(logged.size(), 11u);
    EXPECT_EQ(logged[0], name + " stopped by itself: exit status 1\n");
    EXPECT_EQ(logged[1], name + ": chatter line 391\n");
    // Colour codes are dropped, the UUID is masked as ***, and the carriage return appears as \x0d
    // text instead of starting a new line.
    EXPECT_EQ(logged[10], name + ": FATAL user ***\\x0dforged: ok\n");
}

// sing-box removes its routing rules when asked to end; one that does not
// end is killed all the same.
TEST_F(CoreEnv, SingboxStopAsksForAnOrderlyEndThenKills) {
    for (bool deaf : {false, true}) {
        SCOPED_TRACE(deaf ? "deaf to the request" : "ends when asked");
        ScopedEnv ignore("FAKECORE_IGNORE_TERM",
                         deaf ? std::optional<std::string>("1") : std::nullopt);
        std::error_code ec;
        // Removing the record makes recordedPid(0) this pass's core. ec absorbs the not-found
        // error on the first pass.
        fs::remove(root_ / "record.jsonl", ec);
        SingboxManager sup;
        ASSERT_TRUE(sup.Start({endpoint()}));
        const int pid = recordedPid(0);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(sup.Stop());
        EXPECT_TRUE(waitFor([&] { return processEnded(pid); }));
        auto recs = records();
        // A second record saying "in order" appears only when the core acted on the request. A
        // deaf core is killed and leaves only its start record.
        const bool inOrder = recs.size() == 2 && recs[1].value("ended", "") == "in order";
        EXPECT_EQ(inOrder, !deaf);
        // Either way, Stop leaves LastError empty.
        EXPECT_EQ(sup.LastError(), "");
    }
}

// Some systems install programs as wrapper scripts; the checked file still is
// what runs.
TEST_P(CoreSupervisorTest, WrapperScriptInPlaceOfTheCoreStarts) {
    const std::string name =
        kind().configFile == std::string("telmir-xray.json") ? "xray" : "sing-box";
    fs::remove(root_ / "bin" / name);
    // The symlink is replaced by a bash script that execs the same program under the core's name,
    // forwarding all arguments. The script's mode is owner read, write and execute.
    writeFile(root_ / "bin" / name,
              "#!/bin/bash\nexec -a " + name + " " + fakeCorePath().string() + " \"$@\"\n",
              fs::perms::owner_all);
    auto sup = kind().make();
    auto started = kind().start(*sup);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_GT(recordedPid(0), 0) << "the stand-in behind the script never ran";
    EXPECT_TRUE(sup->IsConnected());
    sup->Stop();
}

TEST_P(CoreSupervisorTest, StartAfterAnExitEmptiesLastError) {
    auto sup = kind().make();
    {
        // The crash setting ends with this block, so the second start runs a core that keeps
        // going.
        ScopedEnv crash("FAKECORE_EXIT_AFTER_MS", "0");
        ASSERT_TRUE(kind().start(*sup));
        ASSERT_TRUE(waitFor([&] { return !sup->IsConnected(); }));
        EXPECT_EQ(sup->LastError(), kind().exitMessage);
    }
    ASSERT_TRUE(kind().start(*sup));
    // A fresh start clears the exit message left by the previous core.
    EXPECT_EQ(sup->LastError(), "");
    EXPECT_TRUE(sup->IsConnected());
    sup->Stop();
}

TEST_P(CoreSupervisorTest, WatcherOfAStoppedCoreLeavesTheNextOneAlone) {
    auto sup = kind().make();
    ASSERT_TRUE(kind().start(*sup));
    int first = recordedPid(0);
    ASSERT_TRUE(sup->Stop());
    ASSERT_TRUE(kind().start(*sup));
    // The second core starts before the first one's end is seen. The first watcher must not mark
    // the new core disconnected or remove its config.
    ASSERT_TRUE(waitFor([&] { return processEnded(first); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sup->IsConnected());
    EXPECT_EQ(sup->LastError(), "");
    EXPECT_TRUE(fs::exists(confPath()));
    sup->Stop();
}

TEST_P(CoreSupervisorTest, UnstartableExecutableFailsWithTheStartError) {
    struct Case {
        const char* what;
        std::string content;
        fs::perms mode;
        const char* systemError;
    };
    const Case cases[] = {
        {"not executable", readFile(fakeCorePath()), fs::perms::owner_read | fs::perms::owner_write,
         "Permission denied"},
        {"not a program", "\x01\x02garbage", fs::perms::owner_all, "Exec format error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The working folder is searched without checking the file's mode.
        fs::path exe = root_ / "work" / kind().name;
        writeFile(exe, c.content, c.mode);
        auto sup = kind().make();
        auto r = kind().start(*sup);
        ASSERT_FALSE(r);
        // For example, "start xray: Permission denied". The start error is returned, not stored,
        // so LastError stays empty.
        EXPECT_EQ(r.error().text(), std::string(kind().startError) + c.systemError);
        EXPECT_FALSE(sup->IsConnected());
        EXPECT_EQ(sup->LastError(), "");
        // The config is written before the exec is tried, so it remains after the failure.
        EXPECT_TRUE(fs::exists(confPath())) << "the file stays after a failed start";
        fs::remove(exe);
    }
}

TEST_P(CoreSupervisorTest, MissingExecutableReturnsTheNotFoundMessage) {
    // With PATH pointing at an empty folder and an empty working folder, no core can be found.
    ScopedEnv noCores("PATH", (root_ / "empty").string());
    auto sup = kind().make();
    auto r = kind().start(*sup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kind().notFound(executablePath().parent_path().string()));
    // The not-found error wraps no inner error.
    EXPECT_EQ(r.error().inner(), nullptr);
    EXPECT_FALSE(sup->IsConnected());
    EXPECT_TRUE(fs::exists(confPath()));
}

TEST_P(CoreSupervisorTest, PlantedLinkInPlaceOfTheConfigIsNotFollowed) {
    fs::path victim = root_ / "victim";
    writeFile(victim, "keep", fs::perms::owner_read | fs::perms::owner_write);
    // The config path is a symlink to another file before Start runs.
    fs::create_symlink(victim, confPath());
    auto sup = kind().make();
    auto r = kind().start(*sup);
    ASSERT_FALSE(r);
    std::string prefix =
        std::string(kind().name) == "xray" ? "write config to " : "write singbox config to ";
    EXPECT_EQ(r.error().text(),
              prefix + confPath().string() + ": Too many levels of symbolic links");
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_FALSE(sup->IsConnected());
}

TEST_P(CoreSupervisorTest, DestroyingARunningSupervisorEndsItsCore) {
    auto sup = kind().make();
    ASSERT_TRUE(kind().start(*sup));
    int pid = recordedPid(0);
    // Destroying the supervisor ends its core and deletes its config.
    sup.reset();
    EXPECT_TRUE(waitFor([&] { return processEnded(pid); }));
    EXPECT_FALSE(fs::exists(confPath()));
}

TEST_P(CoreSupervisorTest, StatusCallsOverlapStartsStopsAndExits) {
    auto sup = kind().make();
    std::atomic<bool> done{false};
    // Reads status over and over while the main thread starts, stops and watches cores exit.
    std::thread reader([&] {
        while (!done.load()) {
            sup->IsConnected();
            sup->LastError();
        }
    });
    // Cores exit on their own about 5 ms after starting. Even rounds stop them first, odd rounds
    // wait for the exit. waitFor's result is not checked.
    ScopedEnv crashSoon("FAKECORE_EXIT_AFTER_MS", "5");
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(kind().start(*sup)) << "round " << i;
        if (i % 2 == 0) sup->Stop();
        waitFor([&] { return !sup->IsConnected(); });
    }
    done = true;
    reader.join();
}

INSTANTIATE_TEST_SUITE_P(BothCores, CoreSupervisorTest, ::testing::Values(&kXray, &kSingbox),
                         [](const auto& info) {
                             // These suffixes are the names the filter in
                             // ClientWithClosedStandardStreamsStartsAndReportsCores selects.
                             return std::string(info.param == &kXray ? "Xray" : "Singbox");
                         });

// Run as a separate client process by the test below: starts both cores from
// a thread that ends at once, then waits to be killed.
TEST(CoreClientHelper, RunBothCoresUntilKilled) {
    // Normal runs skip this. Only the spawned client process has the variable set.
    if (std::getenv("TELMIR_CORE_CLIENT_HELPER") == nullptr) {
        GTEST_SKIP() << "only run as the client process of KilledClientTakesBothCoresWithIt";
    }
    XrayManager xray;
    SingboxManager singbox;
    std::thread([&] {
        // The thread ends right after starting both cores. _Exit(3) on a failed start lets the
        // parent see a normal exit instead of a signal.
        if (!xray.Start(discovery(), provision()) || !singbox.Start({endpoint()})) std::_Exit(3);
    }).join();
    // Sleeps until a signal arrives. The parent sends SIGKILL.
    for (;;) ::pause();
}

using CoreLifetimeTest = CoreEnv;

TEST_F(CoreLifetimeTest, KilledClientTakesBothCoresWithIt) {
    // Set in this process's environment, which posix_spawn passes on to the client. The client
    // therefore also shares this fixture's PATH and record file.
    ScopedEnv helper("TELMIR_CORE_CLIENT_HELPER", "1");
    // Runs this same test program again, limited by the filter to the helper test.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CoreClientHelper.RunBothCoresUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t client;
    ASSERT_EQ(::posix_spawn(&client, self.c_str(), nullptr, nullptr, argv, environ), 0);

    // The helper starts xray before sing-box, so records 0 and 1 are in that order.
    int xrayPid = recordedPid(0), singboxPid = recordedPid(1);
    ASSERT_GT(xrayPid, 0);
    ASSERT_GT(singboxPid, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(processEnded(xrayPid)) << "outlives the thread that started it";
    EXPECT_FALSE(processEnded(singboxPid)) << "outlives the thread that started it";

    ::kill(client, SIGKILL);
    int status;
    ::waitpid(client, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the client ended by itself, status " << status;
    EXPECT_TRUE(waitFor([&] { return processEnded(xrayPid); })) << "xray outlived the client";
    EXPECT_TRUE(waitFor([&] { return processEnded(singboxPid); }))
        << "sing-box outlived the client";
    for (int pid : {xrayPid, singboxPid}) {
        // Kills any core still running so it does not outlive the test.
        if (!processEnded(pid)) ::kill(pid, SIGKILL);  // when the test failed
    }
}

// A client started with its standard streams closed: the descriptors the
// start sequence opens itself land on 0-2 and must not be lost to the core's
// null-device streams. Reruns two of the tests above in such a process.
TEST(CoreClientStreams, ClientWithClosedStandardStreamsStartsAndReportsCores) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // Reruns the xray cases of two tests above in a child process.
    std::string filter =
        "--gtest_filter=BothCores/CoreSupervisorTest.StartRuns*/Xray:"
        "BothCores/CoreSupervisorTest.UnstartableExecutable*/Xray";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closes descriptors 0 to 2 in the child, so its first files and pipes are given those
    // numbers.
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t client;
    int rc = ::posix_spawn(&client, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    int status;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    // Exit status 0 means every selected test passed in the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
