// Every operation from several threads at once against a site that answers
// slowly, with errors or not at all. Meant to run under ThreadSanitizer: no
// race, no deadlock, and every answer one the operation may give.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app_test_env.h"
#include "devsite.h"
#include "dispatcher.h"
#include "persist.h"

using namespace telmir;

using namespace std::chrono_literals;
using SiteEndpoint = devsite::Endpoint;

namespace {

constexpr auto kSiteTimeout = 400ms;
constexpr auto kRunFor = 4s;
constexpr int kThreads = 6;

bool startsWithAny(const std::string& text, std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes) {
        if (text.starts_with(p)) return true;
    }
    return false;
}

// Failure texts of the site client that reach the page unchanged.
const std::initializer_list<const char*> kSiteTexts = {
    "сайт недоступен: ", "ответ сайта не распознан: ", "ошибка сайта (HTTP ",
    "сервис временно недоступен"};

bool isAccountStatus(const Json& j) {
    if (!j.is_object() || !j["logged_in"].is_boolean() || !j["active"].is_boolean()) return false;
    if (!j["logged_in"].get<bool>() && (j.contains("email") || j["active"].get<bool>()))
        return false;
    return true;
}

bool isConnectionStatus(const Json& j) {
    return j.is_object() && j["connected"].is_boolean();
}

// Whether `out` is an answer that operation `name` may give.
::testing::AssertionResult allowed(const std::string& name, const Json& args,
                                   const CallOutcome& out) {
    auto bad = [&] {
        return ::testing::AssertionFailure()
               << name << args.dump() << " -> "
               << (out.ok ? "ok " + out.result.dump() : "error " + out.error);
    };
    const std::string& e = out.error;
    if (name == "Account") {
        if (!out.ok || !isAccountStatus(out.result)) return bad();
    } else if (name == "Login") {
        if (out.ok ? !(isAccountStatus(out.result) && out.result["logged_in"] == true)
                   : !(startsWithAny(e, {"сайт недоступен: ", "вход не удался (HTTP "}) ||
                       e == "неверный email или пароль" || e == "Неверный логин или пароль" ||
                       e == "сайт вернул пустой токен"))
            return bad();
    } else if (name == "Logout" || name == "Disconnect" || name == "SetNode") {
        if (!out.ok || !out.result.is_null()) return bad();
    } else if (name == "Connect") {
        if (out.ok ? !(isConnectionStatus(out.result))
                   : !(startsWithAny(e, kSiteTexts) ||
                       startsWithAny(e, {"подписка неактивна — оформите на ",
                                         "start xray: ", "start sing-box (TUN): "}) ||
                       e == "нужно войти в аккаунт" || e == "сессия истекла — войдите снова"))
            return bad();
    } else if (name == "Status") {
        if (!out.ok || !isConnectionStatus(out.result)) return bad();
    } else if (name == "Mode") {
        if (!out.ok || (out.result != "tun" && out.result != "proxy")) return bad();
    } else if (name == "SetMode") {
        const std::string m = args[0];
        if (m != "tun" && m != "proxy") {
            if (out.ok || e != "неизвестный режим: " + m) return bad();
        } else if (!out.ok && e != "сначала отключитесь, потом меняйте режим") {
            return bad();
        }
    } else if (name == "Nodes") {
        if (out.ok ? !(out.result.is_null() || out.result.is_array())
                   : !(startsWithAny(e, kSiteTexts) || e == "unauthorized"))
            return bad();
    } else if (name == "SelectedNode") {
        if (!out.ok || !out.result.is_string()) return bad();
    } else if (name == "GetStats") {
        // A refused token is "nothing to show", never an error.
        if (out.ok ? !(out.result.is_null() || out.result.size() == 7)
                   : (e.empty() || e == "unauthorized"))
            return bad();
    } else {
        return bad();
    }
    return ::testing::AssertionSuccess();
}

std::string slowBody(SiteEndpoint ep) {
    switch (ep) {
        case SiteEndpoint::Login:
            return R"({"token":"unknown-to-the-site","email":"demo@telmir.example","active":true})";
        case SiteEndpoint::Connection:
            return R"({"active":true,"uuid":"u","host":"198.51.100.7","port":443,"network":"tcp",
                       "endpoints":[{"uuid":"u","host":"198.51.100.8","port":8443,"inbound_id":2,
                                     "network":"grpc"}]})";
        case SiteEndpoint::Stats:
            return R"({"up":10,"down":20,"total":0})";
    }
    return "{}";
}

TEST(AppStress, AllOperationsOverlapping) {
    auto& env = apptest::AppTestEnv::get();
    env.resetState();
    devsite::Site site;
    ASSERT_TRUE(site.start());
    ::setenv("TELMIR_SITE_URL", site.url().c_str(), 1);
    auto app = NewApp(kSiteTimeout);
    Dispatcher dispatcher(app);
    app->expectStartup();
    std::thread startup([app] { app->startup(nullptr); });

    std::atomic<bool> stop{false};
    // The site's mood changes all the time: slow, failing, silent or fine.
    std::thread weather([&] {
        std::mt19937 rng(7);
        while (!stop) {
            for (SiteEndpoint ep :
                 {SiteEndpoint::Login, SiteEndpoint::Connection, SiteEndpoint::Stats}) {
                devsite::Script s;
                s.times = 2;
                switch (rng() % 7) {
                    case 0:  // slow but well-formed
                        s.delayMs = 150;
                        s.body = slowBody(ep);
                        break;
                    case 1:
                        s.status = 500;
                        s.body = "<html>oops</html>";
                        break;
                    case 2:
                        s.status = 401;
                        s.body = "{}";
                        break;
                    case 3:
                        s.status = 503;
                        s.body = R"({"active":true})";
                        break;
                    case 4:  // silent past the time limit
                        s.delayMs = 1500;
                        s.body = "{}";
                        break;
                    default:
                        continue;  // the site's own answer
                }
                site.script(ep, s);
            }
            std::this_thread::sleep_for(60ms);
        }
    });

    const auto& names = Dispatcher::operations();
    std::atomic<int> calls{0};
    std::mutex tallyMu;
    std::map<std::string, std::pair<int, int>> tally;  // name -> ok, failed
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            const auto until = std::chrono::steady_clock::now() + kRunFor;
            while (std::chrono::steady_clock::now() < until) {
                const std::string& name = names[rng() % names.size()];
                Json args = Json::array();
                if (name == "Login") args = {"demo@telmir.example", "demo"};
                if (name == "SetMode") {
                    const char* modes[] = {"tun", "proxy", "TUN"};
                    args = Json::array({modes[rng() % 3]});
                }
                if (name == "SetNode") {
                    const char* nodes[] = {"", "198.51.100.8:8443", "nowhere:1"};
                    args = Json::array({nodes[rng() % 3]});
                }
                CallOutcome out;
                if (t % 2 == 0) {
                    out = dispatcher.invoke(name, args);
                } else {  // through the dispatcher's own tasks
                    std::promise<CallOutcome> answer;
                    dispatcher.dispatch(name, args,
                                        [&](CallOutcome o) { answer.set_value(std::move(o)); });
                    out = answer.get_future().get();
                }
                EXPECT_TRUE(allowed(name, args, out));
                ++calls;
                std::lock_guard lock(tallyMu);
                (out.ok ? tally[name].first : tally[name].second)++;
            }
        });
    }
    for (auto& w : workers) w.join();
    stop = true;
    weather.join();
    startup.join();

    // No core runs that Status does not report.
    const bool xray = app->xray().IsConnected();
    const bool singbox = app->singbox().IsConnected();
    EXPECT_FALSE(xray && singbox);
    if (xray) {
        EXPECT_EQ(app->Mode(), "proxy");
    }
    if (singbox) {
        EXPECT_EQ(app->Mode(), "tun");
    }
    EXPECT_EQ(app->Status().Connected, xray || singbox);

    app->shutdown(nullptr);
    EXPECT_FALSE(app->xray().IsConnected());
    EXPECT_FALSE(app->singbox().IsConnected());
    for (const auto& [name, n] : tally) {
        std::printf("%-12s ok %4d  failed %4d\n", name.c_str(), n.first, n.second);
    }
    std::printf(
        "%d calls in %lld s\n", calls.load(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRunFor).count()));
}

}  // namespace

namespace {

// A mode change that lands between Connect's reading of the mode and its
// core start would leave a core running that Status does not look at.
TEST(AppStress, ConnectAndSetModeNeverDisagree) {
    apptest::AppTestEnv::get().resetState();
    devsite::Site site;
    ASSERT_TRUE(site.start());
    ::setenv("TELMIR_SITE_URL", site.url().c_str(), 1);
    auto app = NewApp(kSiteTimeout);
    ASSERT_TRUE(app->Login("demo@telmir.example", "demo"));

    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (int i = 0; !stop; ++i) (void)app->SetMode(i % 2 ? "tun" : "proxy");
    });
    const auto until = std::chrono::steady_clock::now() + 2s;
    int connects = 0;
    while (std::chrono::steady_clock::now() < until) {
        auto r = app->Connect();
        if (r) {
            ++connects;
            EXPECT_TRUE(r->Connected) << "mode " << app->Mode();
            EXPECT_TRUE(app->Status().Connected);
        } else {
            ADD_FAILURE() << r.error().text();
        }
        ASSERT_TRUE(app->Disconnect());
    }
    stop = true;
    switcher.join();
    std::printf("%d connects\n", connects);
    app->shutdown(nullptr);
}

}  // namespace

namespace {

// Sign-ins and sign-outs racing each other: the session file ends up saying
// what memory says, whichever file operation the disk saw last.
TEST(AppStress, SessionFileFollowsTheLastChange) {
    auto& env = apptest::AppTestEnv::get();
    devsite::Site site;
    ASSERT_TRUE(site.start());
    ::setenv("TELMIR_SITE_URL", site.url().c_str(), 1);
    for (int round = 0; round < 10; ++round) {
        env.resetState();
        auto app = NewApp(kSiteTimeout);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rng(round * 10 + t);
                for (int i = 0; i < 15; ++i) {
                    if (rng() % 2) {
                        (void)app->Login("demo@telmir.example", "demo");
                    } else {
                        (void)app->Logout();
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        auto saved = loadAuth();
        ASSERT_TRUE(saved);
        const bool signedIn = app->Account().LoggedIn;
        EXPECT_EQ(saved->has_value(), signedIn) << "round " << round;
    }
}

}  // namespace
