// The stand-in core against documents from both builders: what the builders
// write must pass the checks that model the real cores, and what the real
// cores refuse must be refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "endpoints.h"
#include "json_util.h"
#include "singbox_config.h"
#include "xray_config.h"

using namespace telmir;

// Declared so start() can copy this process's environment into the child's.
extern char** environ;

namespace fs = std::filesystem;

namespace {
// Builds a full Reality endpoint in which only the host varies, so each case can change one field
// from a known-good base.
Endpoint endpoint(std::string host) {
    return Endpoint{.InboundID = 1,
                    .Host = std::move(host),
                    .Port = 443,
                    .UUID = "b831381d-6324-4d53-ad4f-8cda48b30811",
                    .SNI = "www.example.com",
                    .PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
                    .ShortID = "6ba85179e30d4fc2",
                    .Fingerprint = "chrome",
                    .Flow = "xtls-rprx-vision",
                    .Network = "tcp",
                    .ServiceName = ""};
}

// Uses one empty short ID and an empty flow; the cases below change only Network.
DiscoveryResponse discovery() {
    return DiscoveryResponse{.Host = "198.51.100.7",
                             .Port = 443,
                             .SNI = "www.example.com",
                             .PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
                             .ShortIDs = {""},
                             .Fingerprint = "chrome",
                             .Flow = "",
                             .Network = "tcp",
                             .Security = "reality"};
}

// Only the UUID is set; every other field keeps its default.
ProvisionResponse provision() {
    ProvisionResponse p;
    p.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    return p;
}

class FakeCore : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without the binary the test is skipped and dir_ stays empty, which TearDown checks
        // before removing anything.
        const fs::path binary = fs::path(TELMIR_BUILD_DIR) / "telmir-fakecore";
        if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
        char tmpl[] = "/tmp/telmir-fakecore-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Two links point to one binary. The name it is started under, seen in argv[0], is what
        // separates xray from sing-box, as the case that gives a sing-box document to xray shows.
        fs::create_symlink(binary, dir_ / "xray");
        fs::create_symlink(binary, dir_ / "sing-box");
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string writeConfig(const std::string& text) {
        // Numbered names give every write its own file, starting with config-1.json, so cases in a
        // loop never overwrite each other's file.
        const fs::path path = dir_ / ("config-" + std::to_string(++configs_) + ".json");
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // Starts the stand-in under `core` with `args`; returns its pid.
    pid_t start(const std::string& core, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnv) {
        // argv[0] is the link's full path, which the record is later checked against.
        std::vector<std::string> argv{(dir_ / core).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // Inherited FAKECORE_ variables are dropped so that only this call's settings steer
            // the child; an exit switch set in the outer environment would otherwise end the
            // long-running test early.
            if (std::string_view(*e).starts_with("FAKECORE_")) continue;
            env.emplace_back(*e);
        }
        env.push_back("FAKECORE_RECORD=" + record().string());
        // These are appended after the record path, so extraEnv entries come last.
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> argvp, envp;
        // These are pointers into the strings of argv and env, which stay alive through the spawn
        // because they are locals of this function.
        for (auto& a : argv) argvp.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argvp.push_back(nullptr);
        envp.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn takes a path and does no PATH search. If it fails, pid stays -1 and the
        // later waitpid expectation fails as well.
        EXPECT_EQ(posix_spawn(&pid, argvp[0], nullptr, nullptr, argvp.data(), envp.data()), 0);
        return pid;
    }

    // Returns the raw status so callers can apply WIFEXITED and WEXITSTATUS to it.
    static int wait(pid_t pid) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return status;
    }

    fs::path record() const { return dir_ / "record.jsonl"; }

    // Reads one JSON object per line. With no record file the stream fails at once and the result
    // is empty, which the polling loop below relies on.
    std::vector<Json> recordLines() const {
        std::vector<Json> out;
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }

    fs::path dir_;
    int configs_ = 0;
};

TEST_F(FakeCore, AcceptsWhatTheBuildersWriteAndRefusesWhatTheRealCoresRefuse) {
    struct Case {
        const char* name;
        const char* core;
        std::function<Json()> doc;
        int wantExit;  // 1: checks passed, then the exit switch; 2: refused
    };
    const Case cases[] = {
        {"sing-box, one endpoint", "sing-box",
         [] { return buildSingboxConfig({endpoint("198.51.100.7")}); }, 1},
        {"sing-box, three endpoints with gRPC and IPv6", "sing-box",
         [] {
             Endpoint grpc = endpoint("node.example");
             grpc.Network = "grpc";
             grpc.Flow = "";
             // Covers an IPv4 address, a host name over gRPC with an empty flow, and an IPv6
             // address.
             return buildSingboxConfig({endpoint("198.51.100.7"), grpc, endpoint("2001:db8::7")});
         },
         1},
        {"sing-box, top-level server only", "sing-box",
         [] {
             // An empty ConnectionInfo leaves the discovery response as the only source of
             // endpoints.
             return buildSingboxConfig(
                 endpointsFromConnection(ConnectionInfo{}, discovery(), provision()));
         },
         1},
        {"xray", "xray", [] { return buildXrayConfig(discovery(), provision()); }, 1},
        {"xray over gRPC", "xray",
         [] {
             DiscoveryResponse d = discovery();
             d.Network = "grpc";
             return buildXrayConfig(d, provision());
         },
         1},
        // Xray-core refuses an empty transport name, which the document
        // passes through unchanged from the site.
        {"xray, empty network", "xray",
         [] {
             DiscoveryResponse d = discovery();
             d.Network = "";
             return buildXrayConfig(d, provision());
         },
         2},
        // sing-box refuses a Reality outbound without a public key.
        {"sing-box, empty endpoint list", "sing-box", [] { return buildSingboxConfig({}); }, 2},
        {"sing-box, final names no outbound", "sing-box",
         [] {
             Json doc = buildSingboxConfig({endpoint("198.51.100.7")});
             doc["route"]["final"] = "auto";
             return doc;
         },
         2},
        {"sing-box, DNS detour names no outbound", "sing-box",
         [] {
             Json doc = buildSingboxConfig({endpoint("198.51.100.7"), endpoint("198.51.100.8")});
             doc["dns"]["servers"][0]["detour"] = "ep-2";
             return doc;
         },
         2},
        {"sing-box document given to xray", "xray",
         [] { return buildSingboxConfig({endpoint("198.51.100.7")}); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that recordLines sees only this run's line.
        fs::remove(record());
        const Json doc = c.doc();
        const std::string path = writeConfig(dumpIndented(doc));
        // xray takes -c PATH, while sing-box needs the run subcommand before it.
        const std::vector<std::string> args = std::string(c.core) == "xray"
                                                  ? std::vector<std::string>{"-c", path}
                                                  : std::vector<std::string>{"run", "-c", path};
        // FAKECORE_EXIT_AFTER_MS=0 is the exit switch: once its checks pass, the binary exits with
        // 1 at once instead of running on.
        const pid_t pid = start(c.core, args, {"FAKECORE_EXIT_AFTER_MS=0"});
        const int status = wait(pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.wantExit);

        const std::vector<Json> lines = recordLines();
        // Exactly one line is recorded, whether the document was accepted or refused.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["argv"][0], (dir_ / c.core).string());
        // This is the program path plus the arguments given: 3 entries for xray, 4 for sing-box.
        EXPECT_EQ(lines[0]["argv"].size(), args.size() + 1);
        // The recorded config is compared, as parsed JSON, with the document that was written.
        EXPECT_EQ(lines[0]["config"], doc);
        // A matching pid shows that the spawned process itself wrote the line.
        EXPECT_EQ(lines[0]["pid"], pid);
    }
}

TEST_F(FakeCore, RefusesOtherCommandLinesAndUnreadableConfigs) {
    // A valid xray document, so in the first four cases only the command line can cause the
    // refusal.
    const std::string good = writeConfig(dumpIndented(buildXrayConfig(discovery(), provision())));
    // JSON that is cut off partway.
    const std::string notJSON = writeConfig("{\"inbounds\": [");
    struct Case {
        const char* name;
        const char* core;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"xray with the sing-box command line", "xray", {"run", "-c", good}},
        {"sing-box without run", "sing-box", {"-c", good}},
        {"xray without -c", "xray", {good}},
        {"xray with an extra argument", "xray", {"-c", good, "-test"}},
        {"missing file", "xray", {"-c", (dir_ / "absent.json").string()}},
        {"not JSON", "xray", {"-c", notJSON}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record());
        // Each case must be refused with exit 2 and record a null config, because no document was
        // taken in.
        const int status = wait(start(c.core, c.args, {"FAKECORE_EXIT_AFTER_MS=0"}));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        const std::vector<Json> lines = recordLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0]["config"].is_null());
    }
}

TEST_F(FakeCore, WithoutExitSwitchRunsUntilAskedToEnd) {
    const std::string path = writeConfig(dumpIndented(buildSingboxConfig({endpoint("::1")})));
    // No extra environment is passed, so there is no exit switch.
    const pid_t pid = start("sing-box", {"run", "-c", path}, {});
    // Alive once it has recorded, i.e. after all checks passed.
    for (int i = 0; i < 500 && recordLines().empty(); ++i) {
        // Polls for at most 500 × 10 ms = 5 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The extra 50 ms means an exit right after recording would already have happened before the
    // WNOHANG check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    // With WNOHANG, waitpid returns 0 only while the child is still running.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    // SIGTERM is the request to end, and the process must then exit with status 0.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    status = wait(pid);
    // Like the real cores: an orderly end, recorded.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<Json> lines = recordLines();
    // One line is written at start and a second at the orderly end.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["ended"], "in order");
}
}  // namespace
