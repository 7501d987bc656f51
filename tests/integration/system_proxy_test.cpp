// The desktop proxy setting in a private GSettings key file.
#include "system_proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_test_env.h"

extern char** environ;

namespace {

class SystemProxyTest : public ::testing::Test {
  protected:
    void SetUp() override { apptest::AppTestEnv::get().resetState(); }
};

TEST_F(SystemProxyTest, SetPointsHTTPAndHTTPSAtTheServerAndUnsetOnlySwitchesOff) {
    apptest::writeProxySettings("manual", "proxy.corp.example", 3128);
    ASSERT_TRUE(setSystemProxy(localHTTPProxyAddress()));
    auto p = apptest::readProxySettings();
    EXPECT_EQ(p.mode, "manual");
    EXPECT_EQ(p.httpHost, "127.0.0.1");
    EXPECT_EQ(p.httpPort, 1081);
    EXPECT_EQ(p.httpsHost, "127.0.0.1");
    EXPECT_EQ(p.httpsPort, 1081);
    EXPECT_EQ(p.ignoreHosts, (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));
    EXPECT_TRUE(isOurProxySet("127.0.0.1:1081"));

    ASSERT_TRUE(unsetSystemProxy());
    auto after = apptest::readProxySettings();
    EXPECT_EQ(after.mode, "none");
    after.mode = p.mode;
    EXPECT_EQ(after.httpHost, p.httpHost);
    EXPECT_EQ(after.httpPort, p.httpPort);
    EXPECT_EQ(after.httpsHost, p.httpsHost);
    EXPECT_EQ(after.ignoreHosts, p.ignoreHosts);
    EXPECT_FALSE(isOurProxySet("127.0.0.1:1081"));
}

TEST_F(SystemProxyTest, IsOurProxySetComparesModeHostAndPort) {
    struct Case {
        const char* mode;
        const char* host;
        int port;
        const char* asked;
        bool ours;
    } cases[] = {
        {"manual", "127.0.0.1", 1081, "127.0.0.1:1081", true},
        {"manual", "127.0.0.1", 1080, "127.0.0.1:1081", false},
        {"manual", "127.0.0.1 ", 1081, "127.0.0.1:1081", false},
        {"manual", "LOCALHOST", 1081, "localhost:1081", false},
        {"none", "127.0.0.1", 1081, "127.0.0.1:1081", false},
        {"auto", "127.0.0.1", 1081, "127.0.0.1:1081", false},
        {"manual", "127.0.0.1", 1081, "127.0.0.1", false},
        {"manual", "127.0.0.1", 1081, "127.0.0.1:1081x", false},
    };
    for (const Case& c : cases) {
        apptest::writeProxySettings(c.mode, c.host, c.port);
        EXPECT_EQ(isOurProxySet(c.asked), c.ours)
            << c.mode << " " << c.host << ":" << c.port << " asked " << c.asked;
    }
}

TEST_F(SystemProxyTest, SetRefusesAnAddressWithoutAPortAndWritesNothing) {
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":1081", "127.0.0.1:99999", "h:1x"}) {
        auto r = setSystemProxy(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().text().starts_with("set ProxyServer: ")) << r.error().text();
        EXPECT_EQ(apptest::readProxySettings().mode, "none");
    }
}

TEST_F(SystemProxyTest, OverlappingCallsFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                if ((i + t) % 2 == 0) {
                    EXPECT_TRUE(setSystemProxy(localHTTPProxyAddress()));
                } else {
                    EXPECT_TRUE(unsetSystemProxy());
                }
                (void)isOurProxySet(localHTTPProxyAddress());
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(unsetSystemProxy());
    EXPECT_EQ(apptest::readProxySettings().mode, "none");
}

// Runs in a child process whose GSettings knows no proxy schema (GLib picks
// its schema folders once per process).
TEST(SystemProxyNoSchema, FailsWithTheTextsInsteadOfAborting) {
    if (std::getenv("TELMIR_TEST_NO_SCHEMA_CHILD") == nullptr) {
        GTEST_SKIP() << "runs inside SystemProxyNoSchemaParent";
    }
    auto set = setSystemProxy("127.0.0.1:1081");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(),
              "open proxy registry key: GSettings schema org.gnome.system.proxy is not installed");
    auto unset = unsetSystemProxy();
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().text(), set.error().text());
    EXPECT_FALSE(isOurProxySet("127.0.0.1:1081"));
}

TEST(SystemProxyNoSchemaParent, RunsTheChild) {
    if (std::getenv("TELMIR_TEST_NO_SCHEMA_CHILD") != nullptr) GTEST_SKIP();
    const std::string empty = (apptest::AppTestEnv::get().root() / "no-schemas").string();
    std::filesystem::create_directories(empty);
    const std::string out = (apptest::AppTestEnv::get().root() / "no-schema.out").string();

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (entry.starts_with("XDG_DATA_DIRS=") || entry.starts_with("XDG_DATA_HOME=") ||
            entry.starts_with("GSETTINGS_SCHEMA_DIR=")) {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("XDG_DATA_DIRS=" + empty);
    env.push_back("XDG_DATA_HOME=" + empty);
    env.push_back("TELMIR_TEST_NO_SCHEMA_CHILD=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=SystemProxyNoSchema.FailsWithTheTextsInsteadOfAborting";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(WIFEXITED(status)) << text.str();
    EXPECT_EQ(WEXITSTATUS(status), 0) << text.str();
    EXPECT_NE(text.str().find("[  PASSED  ] 1 test"), std::string::npos) << text.str();
}

}  // namespace
