/*
 * Exercises SiteClient's three operations (Login, Connection, Stats) against DevSiteFixture, an
 * in-process HTTP(S) site whose answers each test scripts per endpoint with status, body, headers,
 * delay and repeat count. The small helpers build those scripts and fold any Result into one
 * Outcome, so table-driven cases can compare all three operations the same way. Tests then read
 * the fixture's per-endpoint request and connection counters and last request to check what
 * actually reached the wire. Each test makes its own fixture and client, and some tests also set
 * environment variables or certificate authorities that the client picks up.
 */
#include "site_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devsite_fixture.h"
#include "scoped_env.h"
#include "test_tls.h"

using namespace telmir;

using devsite::Endpoint;
using devsite::Script;

namespace {

constexpr const char* kEmail = "demo@telmir.example";
constexpr const char* kPassword = "demo";

// Builds a script that answers an endpoint with the given status and body for `times` requests. It
// sets no headers, so callers add Location, Set-Cookie and the like afterwards.
Script answer(int status, std::string body, int times = 1) {
    Script s;
    s.status = status;
    s.body = std::move(body);
    s.times = times;
    return s;
}

// A redirect answer with an empty body. `location` may be absolute or relative, and both forms are
// used below to tell same-site from cross-origin redirects.
Script redirect(int status, const std::string& location, int times = 1) {
    Script s = answer(status, "", times);
    s.headers["Location"] = location;
    return s;
}

// Signs in with the fixed credentials against whatever the fixture serves unscripted. On failure
// it records a non-fatal expectation and returns an empty token, so the calling test carries on
// and fails at its own later asserts.
std::string loginToken(const SiteClient& client) {
    auto r = client.Login(kEmail, kPassword);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? r->Token : "";
}

// The outcome of one call, whatever the operation.
struct Outcome {
    bool ok = false;
    std::string text;
    bool unauthorized = false;  // the sentinel itself, not wrapped
};

template <class T>
Outcome outcome(const Result<T>& r) {
    // The unauthorized flag uses equality with the errUnauthorized() sentinel rather than the
    // text. A failure whose text only reads "unauthorized" would therefore still leave the flag
    // false.
    if (r) return {true, "", false};
    return {false, r.error().text(), r.error() == errUnauthorized()};
}

// Connection and Stats get a fixed literal token. With a script set, the fixture serves the
// scripted answer whatever the token, as the "connection ok" case below shows.
Outcome call(const SiteClient& client, Endpoint e) {
    switch (e) {
        case Endpoint::Login:
            return outcome(client.Login(kEmail, kPassword));
        case Endpoint::Connection:
            return outcome(client.Connection("token"));
        case Endpoint::Stats:
            return outcome(client.Stats("token"));
    }
    // Reached only for an Endpoint value outside the three cases. It yields a failed Outcome with
    // empty text.
    return {};
}

// A full connection answer with two endpoint entries. The second entry omits sni, public_key, flow
// and the like, which lets the tests check that missing keys come back as empty strings. It is
// reused as the body of the 401 and 503 cases as well.
const std::string kConnectionJson = R"({
  "active": true, "subscription_until": "2027-01-31", "uuid": "u-1", "host": "198.51.100.7",
  "port": 443, "sni": "www.example.com", "public_key": "pk", "short_id": "ab", "fingerprint": "chrome",
  "flow": "xtls-rprx-vision", "security": "reality", "network": "tcp", "vless_url": "vless://x",
  "endpoints": [
    {"uuid": "u-1", "inbound_id": 7, "host": "198.51.100.7", "port": 443, "sni": "a.example",
     "public_key": "pk1", "short_id": "01", "fingerprint": "chrome", "flow": "xtls-rprx-vision",
     "security": "reality", "network": "tcp"},
    {"uuid": "u-2", "inbound_id": 8, "host": "198.51.100.8", "port": 8443, "network": "grpc",
     "service_name": "svc"}
  ]})";

}  // namespace

// Every status and body rule of the three operations, against scripted answers.
TEST(SiteClientTest, StatusAndTextTable) {
    // One scripted answer and the expected outcome of a single call. The `prefix` cases must be
    // strictly longer than `want`, which proves that the library's own detail follows the fixed
    // text.
    struct Case {
        const char* name;
        Endpoint endpoint;
        int status;
        std::string body;
        std::string want;       // empty: success
        bool prefix = false;    // `want` is followed by the wrapped library text
        bool sentinel = false;  // errUnauthorized itself
    };
    // A body that is not JSON. It drives every parse_error case and the cases where the status
    // alone must decide the result.
    const std::string html = "<html><body>Bad Gateway</body></html>";
    // Login tolerates wrongly typed extra fields, and it folds a non-JSON 200 into the empty-token
    // text. On 401 it takes the site's "error" message with any key case, but only when that
    // message is non-empty. Connection returns the bare sentinel on any 401 body. It gives a fixed
    // text only for a 503 whose body parses, and otherwise a wrapped parse error. Stats returns
    // JSON errors bare, and any other status as "stats: HTTP n" whatever the body. A float such as
    // 1e3 or 1.5 in an integer field is a type_error.
    const std::vector<Case> cases = {
        {"login ok", Endpoint::Login, 200, R"({"token":"t1"})", ""},
        {"login ok, other fields of wrong type", Endpoint::Login, 200,
         R"({"token":"t1","active":"yes"})", ""},
        {"login empty token", Endpoint::Login, 200, R"({"token":""})", "сайт вернул пустой токен"},
        {"login 200 not JSON", Endpoint::Login, 200, html, "сайт вернул пустой токен"},
        {"login 401 not JSON", Endpoint::Login, 401, html, "неверный email или пароль"},
        {"login 401 empty message", Endpoint::Login, 401, R"({"error":""})",
         "неверный email или пароль"},
        {"login 401 site message", Endpoint::Login, 401, R"({"error":"Аккаунт заблокирован"})",
         "Аккаунт заблокирован"},
        {"login 401 message in other case", Endpoint::Login, 401, R"({"Error":"Нет доступа"})",
         "Нет доступа"},
        {"login 500", Endpoint::Login, 500, R"({"token":"t1"})", "вход не удался (HTTP 500)"},
        {"login 403", Endpoint::Login, 403, "", "вход не удался (HTTP 403)"},
        {"login 302 without Location", Endpoint::Login, 302, "", "вход не удался (HTTP 302)"},

        {"connection ok", Endpoint::Connection, 200, kConnectionJson, ""},
        {"connection without endpoints", Endpoint::Connection, 200, R"({"host":"h","uuid":"u"})",
         ""},
        {"connection null body", Endpoint::Connection, 200, "null", ""},
        {"connection 401", Endpoint::Connection, 401, kConnectionJson, "unauthorized", false, true},
        {"connection 401 HTML", Endpoint::Connection, 401, html, "unauthorized", false, true},
        {"connection 503 JSON", Endpoint::Connection, 503, kConnectionJson,
         "сервис временно недоступен"},
        {"connection 503 HTML", Endpoint::Connection, 503, html,
         "ответ сайта не распознан: [json.exception.parse_error", true},
        {"connection 502 JSON", Endpoint::Connection, 502, kConnectionJson,
         "ошибка сайта (HTTP 502)"},
        {"connection 404 empty", Endpoint::Connection, 404, "",
         "ответ сайта не распознан: [json.exception.parse_error", true},
        {"connection port as string", Endpoint::Connection, 200, R"({"host":"h","port":"443"})",
         "ответ сайта не распознан: [json.exception.type_error", true},
        {"connection array body", Endpoint::Connection, 200, "[]",
         "ответ сайта не распознан: [json.exception.type_error", true},
        {"connection bad endpoint entry", Endpoint::Connection, 200,
         R"({"endpoints":[{"inbound_id":1.5}]})",
         "ответ сайта не распознан: [json.exception.type_error", true},

        {"stats ok", Endpoint::Stats, 200, R"({"up":1,"down":2,"total":3})", ""},
        {"stats 200 HTML", Endpoint::Stats, 200, html, "[json.exception.parse_error", true},
        {"stats 200 wrong type", Endpoint::Stats, 200, R"({"up":1e3})",
         "[json.exception.type_error", true},
        {"stats 401", Endpoint::Stats, 401, "", "unauthorized", false, true},
        {"stats 403", Endpoint::Stats, 403, R"({"up":1})", "stats: HTTP 403"},
        {"stats 500 HTML", Endpoint::Stats, 500, html, "stats: HTTP 500"},
    };

    // A single client serves every case, so one row's answer can affect the next only through the
    // client. Each script is consumed by that row's one call.
    DevSiteFixture site;
    ASSERT_TRUE(site.started());
    SiteClient client(site.url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `answer` defaults to one use, so this script is spent by the single call that follows.
        site.script(c.endpoint, answer(c.status, c.body));
        Outcome got = call(client, c.endpoint);
        if (c.want.empty()) {
            EXPECT_TRUE(got.ok) << got.text;
            continue;
        }
        ASSERT_FALSE(got.ok);
        if (c.prefix) {
            EXPECT_TRUE(got.text.starts_with(c.want)) << got.text;
            EXPECT_GT(got.text.size(), c.want.size());
        } else {
            EXPECT_EQ(got.text, c.want);
        }
        // Checked only for failing rows. Rows that expect "unauthorized" must produce the sentinel
        // itself, and every other failure must not.
        EXPECT_EQ(got.unauthorized, c.sentinel);
    }
}

TEST(SiteClientTest, RecordsCarryTheAnswer) {
    DevSiteFixture site;
    ASSERT_TRUE(site.started());
    SiteClient client(site.url());

    // The keys arrive in mixed case, there is an unknown array, and text follows the closing
    // brace. Login must still fill its record: keys match without regard to case and only the
    // first JSON value is read.
    site.script(Endpoint::Login,
                answer(200, R"({"Token":"t1","EMAIL":"A@b.c","active":true,)"
                            R"("subscription_until":"2027-01-31","extra":[1,2]}trailing)"));
    auto login = client.Login("a@b.c", "pw");
    ASSERT_TRUE(login) << login.error().text();
    EXPECT_EQ(login->Token, "t1");
    EXPECT_EQ(login->Email, "A@b.c");
    EXPECT_TRUE(login->Active);
    EXPECT_EQ(login->SubscriptionUntil, "2027-01-31");

    site.script(Endpoint::Connection, answer(200, kConnectionJson));
    auto conn = client.Connection("t1");
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(conn->Active);
    EXPECT_EQ(conn->Host, "198.51.100.7");
    EXPECT_EQ(conn->Port, 443);
    EXPECT_EQ(conn->Flow, "xtls-rprx-vision");
    EXPECT_EQ(conn->VLESSURL, "vless://x");
    ASSERT_EQ(conn->Endpoints.size(), 2u);
    EXPECT_EQ(conn->Endpoints[0].InboundID, 7);
    EXPECT_EQ(conn->Endpoints[0].SNI, "a.example");
    EXPECT_EQ(conn->Endpoints[1].Network, "grpc");
    EXPECT_EQ(conn->Endpoints[1].ServiceName, "svc");
    EXPECT_EQ(conn->Endpoints[1].Flow, "");

    // 503 hands over the record beside the error.
    site.script(Endpoint::Connection, answer(503, kConnectionJson));
    // Connection's optional out-parameter is filled from a parseable 503 body even though the call
    // fails. This lets a caller still use the last known endpoints.
    ConnectionInfo on503;
    auto busy = client.Connection("t1", &on503);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "сервис временно недоступен");
    EXPECT_EQ(on503.Host, "198.51.100.7");
    EXPECT_EQ(on503.Endpoints.size(), 2u);

    // `up` is INT64_MAX and `down` is negative, and `total` is larger than 2^32 (4294967296). The
    // Stats fields must hold the full signed 64-bit range without clamping.
    site.script(Endpoint::Stats,
                answer(200, R"({"email":"e","up":9223372036854775807,"down":-5,"all_time":1,)"
                            R"("online":2,"enabled":true,"total":107374182400})"));
    auto stats = client.Stats("t1");
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->Up, INT64_MAX);
    EXPECT_EQ(stats->Down, -5);
    EXPECT_EQ(stats->Total, 107374182400);
    EXPECT_TRUE(stats->Enabled);
}

TEST(SiteClientTest, RequestsHaveTheExpectedShape) {
    DevSiteFixture site;
    ASSERT_TRUE(site.started());
    SiteClient client(site.url());

    // The login answer sets a cookie, and the Stats request below checks that no Cookie header
    // goes back. Session state travels only in the bearer token.
    Script withCookie = answer(200, R"({"token":"tok"})");
    withCookie.headers["Set-Cookie"] = "sid=1; Path=/";
    site.script(Endpoint::Login, withCookie);
    ASSERT_TRUE(client.Login("a\"b@x", "пароль\n"));
    auto login = site.lastRequest(Endpoint::Login);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->method, "POST");
    EXPECT_EQ(login->body, R"({"email":"a\"b@x","password":"пароль\n"})");
    auto type = login->headers.find("Content-Type");
    ASSERT_NE(type, login->headers.end());
    EXPECT_EQ(type->second, "application/json");

    (void)client.Stats("tok with spaces");
    auto stats = site.lastRequest(Endpoint::Stats);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->method, "GET");
    auto auth = stats->headers.find("Authorization");
    ASSERT_NE(auth, stats->headers.end());
    EXPECT_EQ(auth->second, "Bearer tok with spaces");
    EXPECT_EQ(stats->headers.count("Cookie"), 0u);
    EXPECT_EQ(stats->body, "");

    // A token cannot smuggle header lines into the request.
    int64_t before = site.counters().stats;
    // The CR LF is refused before any request is sent. Stats returns the library's message bare,
    // while Connection wraps the same text in its unreachable-site prefix.
    auto injected = client.Stats("tok\r\nX-Extra: 1");
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().text(), "invalid header field value for \"Authorization\"");
    // Built with an explicit length of 8 so that the embedded NUL and the bytes after it stay in
    // the token.
    auto injectedConn = client.Connection(std::string("tok\0rest", 8));
    ASSERT_FALSE(injectedConn);
    EXPECT_EQ(injectedConn.error().text(),
              "сайт недоступен: invalid header field value for \"Authorization\"");
    // The unchanged counters show that neither refused call produced a request at the fixture.
    EXPECT_EQ(site.counters().stats, before);
    EXPECT_EQ(site.counters().connection, 0);
}

// Bodies that cannot be read or parsed end in an error, never a crash or a hang.
TEST(SiteClientTest, UnreadableBodies) {
    DevSiteFixture site;
    ASSERT_TRUE(site.started());
    SiteClient client(site.url());
    // The body limit is 4 MiB, that is 4194304 bytes. A body of exactly that size is accepted and
    // one more byte is rejected.
    constexpr size_t kLimit = 4 * 1024 * 1024;

    // Exactly at the limit is still read. The padding lies behind the first
    // JSON value, which is all that is parsed.
    const std::string value = R"({"host":"h"})";
    // The 12-byte JSON value is followed by 4194292 spaces, for 4194304 bytes in all.
    std::string atLimit = value + std::string(kLimit - value.size(), ' ');
    site.script(Endpoint::Connection, answer(200, atLimit));
    auto big = client.Connection("t");
    ASSERT_TRUE(big) << big.error().text();
    EXPECT_EQ(big->Host, "h");

    std::string overLimit = atLimit + " ";
    site.script(Endpoint::Connection, answer(200, overLimit));
    EXPECT_EQ(client.Connection("t").error().text(),
              "ответ сайта не распознан: answer body larger than 4 MiB");
    site.script(Endpoint::Stats, answer(200, overLimit));
    EXPECT_EQ(client.Stats("t").error().text(), "answer body larger than 4 MiB");
    site.script(Endpoint::Login, answer(200, R"({"token":"t"})" + overLimit));
    // A valid token followed by an oversized tail still gives the same text as the "login empty
    // token" row. Login reports any unreadable 200 body that way.
    EXPECT_EQ(client.Login("a", "b").error().text(), "сайт вернул пустой токен");
    // The status still counts where the body is not needed.
    site.script(Endpoint::Connection, answer(401, overLimit));
    EXPECT_TRUE(client.Connection("t").error() == errUnauthorized());
    site.script(Endpoint::Stats, answer(500, overLimit));
    EXPECT_EQ(client.Stats("t").error().text(), "stats: HTTP 500");

    // Cut short: the site announces more than it sends.
    Script cut = answer(200, R"({"host":"h",)");
    // The declared Content-Length exceeds the bytes sent, so the transfer ends early. The expected
    // text carries libcurl's "transfer closed" detail behind Connection's prefix.
    cut.declaredLength = 1000;
    site.script(Endpoint::Connection, cut);
    auto cutConn = client.Connection("t");
    ASSERT_FALSE(cutConn);
    EXPECT_TRUE(cutConn.error().text().starts_with("ответ сайта не распознан: "))
        << cutConn.error().text();
    EXPECT_NE(cutConn.error().text().find("transfer closed"), std::string::npos)
        << cutConn.error().text();

    // Each body goes to one operation; both decode the same way.
    struct Bad {
        const char* name;
        Endpoint endpoint;
        std::string body;
    };
    // Each body goes to one endpoint, but both endpoints share the decoder. The loop only checks
    // the error class: Stats returns it bare and Connection returns it with its prefix. Very deep
    // nesting, unclosed input, invalid UTF-8 and an embedded NUL must all come back as a json
    // exception.
    const std::vector<Bad> bad = {
        {"deep nesting, closed", Endpoint::Connection,
         std::string(50000, '[') + std::string(50000, ']')},
        {"deep nesting, open", Endpoint::Stats, std::string(100000, '[')},
        {"deep objects", Endpoint::Connection,
         [] {
             std::string s;
             // 20000 repetitions of `{"a":` give an object nested that deep that is never closed.
             for (int i = 0; i < 20000; ++i) s += R"({"a":)";
             return s;
         }()},
        {"invalid UTF-8", Endpoint::Stats, "{\"email\":\"\xff\xfe\"}"},
        {"invalid UTF-8", Endpoint::Connection, "{\"host\":\"\xff\xfe\"}"},
        {"cut JSON", Endpoint::Connection, R"({"host":"198.51)"},
        {"NUL bytes", Endpoint::Stats, std::string("{\"up\"\0:1}", 9)},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        site.script(b.endpoint, answer(200, b.body));
        Outcome got = call(client, b.endpoint);
        ASSERT_FALSE(got.ok);
        std::string want = b.endpoint == Endpoint::Stats
                               ? "[json.exception."
                               : "ответ сайта не распознан: [json.exception.";
        EXPECT_TRUE(got.text.starts_with(want)) << got.text;
    }
}

TEST(SiteClientTest, NoAnswer) {
    // A port that nobody listens on: bind one, then let it go.
    int freePort = 0;
    {
        DevSiteFixture gone;
        ASSERT_TRUE(gone.started());
        freePort = gone.port();
    }
    SiteClient closed("http://127.0.0.1:" + std::to_string(freePort));
    // A malformed IPv6 URL and a non-HTTP scheme have to fail the same way a closed port does,
    // with no request made.
    SiteClient badURL("http://[::1");
    SiteClient otherScheme("file:///etc");
    for (const SiteClient* c : {&closed, &badURL, &otherScheme}) {
        SCOPED_TRACE(c->BaseURL());
        auto login = c->Login(kEmail, kPassword);
        ASSERT_FALSE(login);
        EXPECT_TRUE(login.error().text().starts_with("сайт недоступен: ")) << login.error().text();
        // Login keeps the transport error as its inner error behind the prefixed text.
        ASSERT_NE(login.error().inner(), nullptr);
        auto conn = c->Connection("t");
        ASSERT_FALSE(conn);
        EXPECT_TRUE(conn.error().text().starts_with("сайт недоступен: ")) << conn.error().text();
        // Stats returns the transport error bare: the same library text, up
        // to the elapsed time libcurl puts in it ("after 4 ms").
        auto stats = c->Stats("t");
        ASSERT_FALSE(stats);
        // The elapsed time is normalised because the two calls are separate attempts whose
        // millisecond counts can differ.
        const std::regex elapsed("after [0-9]+ ms");
        EXPECT_EQ(
            std::regex_replace("сайт недоступен: " + stats.error().text(), elapsed, "after N ms"),
            std::regex_replace(conn.error().text(), elapsed, "after N ms"));
    }
}

TEST(SiteClientTest, TimeLimitCoversTheWait) {
    DevSiteFixture site;
    ASSERT_TRUE(site.started());
    // A 300 ms limit against a 5000 ms delay on every endpoint. If the limit did not cover the
    // wait for the answer, the three calls would take about 15 s instead of staying under 3 s.
    SiteClient client(site.url(), std::chrono::milliseconds(300));
    // A repeat count of -1 is also used for the endless redirect loop further down.
    Script slow = answer(200, R"({"token":"t"})", -1);
    slow.delayMs = 5000;
    site.script(Endpoint::Login, slow);
    site.script(Endpoint::Connection, slow);
    site.script(Endpoint::Stats, slow);

    auto started = std::chrono::steady_clock::now();
    auto login = client.Login(kEmail, kPassword);
    auto conn = client.Connection("t");
    auto stats = client.Stats("t");
    auto took = std::chrono::steady_clock::now() - started;

    EXPECT_LT(took, std::chrono::milliseconds(3000));
    ASSERT_FALSE(login);
    ASSERT_FALSE(conn);
    ASSERT_FALSE(stats);
    EXPECT_NE(stats.error().text().find("timed out"), std::string::npos) << stats.error().text();
    // Login's outer text is exactly the unreachable-site prefix followed by its inner error's
    // text.
    EXPECT_EQ(login.error().text(), "сайт недоступен: " + login.error().inner()->text());
    EXPECT_TRUE(conn.error().text().starts_with("сайт недоступен: ")) << conn.error().text();
    EXPECT_EQ(SiteClient::kDefaultTimeout, std::chrono::seconds(15));
}

TEST(SiteClientTest, CertificateVerification) {
    auto certs = TestCertificates::make();
    ASSERT_TRUE(certs) << certs.error().text();
    DevSiteFixture site(*certs);
    ASSERT_TRUE(site.started());
    ASSERT_TRUE(site.url().starts_with("https://"));

    {
        // With SSL_CERT_FILE unset, the fixture's test authority is not trusted. The handshake
        // fails and no login request reaches the fixture, which the zero counter shows.
        ScopedEnv env("SSL_CERT_FILE", nullptr);
        SiteClient client(site.url());
        auto login = client.Login(kEmail, kPassword);
        ASSERT_FALSE(login);
        EXPECT_TRUE(login.error().text().starts_with("сайт недоступен: ")) << login.error().text();
        EXPECT_NE(login.error().text().find("certificate"), std::string::npos);
        EXPECT_EQ(site.counters().login, 0);
    }
    {
        // A different authority in SSL_CERT_FILE does not help.
        auto other = TestCertificates::make("Other Test CA");
        ASSERT_TRUE(other);
        ScopedEnv env("SSL_CERT_FILE", other->caFile().c_str());
        // Each block builds its own client after the environment is changed. ScopedEnv restores
        // the variable when the block ends.
        SiteClient client(site.url());
        auto stats = client.Stats("t");
        ASSERT_FALSE(stats);
        EXPECT_NE(stats.error().text().find("certificate"), std::string::npos);
    }
    {
        ScopedEnv env("SSL_CERT_FILE", certs->caFile().c_str());
        SiteClient client(site.url());
        // With the issuing authority in SSL_CERT_FILE, both the login and a following
        // authenticated call succeed over TLS.
        std::string token = loginToken(client);
        auto conn = client.Connection(token);
        ASSERT_TRUE(conn) << conn.error().text();
        EXPECT_EQ(conn->Endpoints.size(), 2u);
    }
}

TEST(SiteClientTest, RedirectSafeguards) {
    DevSiteFixture site;
    DevSiteFixture elsewhere;
    ASSERT_TRUE(site.started() && elsewhere.started());
    SiteClient client(site.url());
    std::string token = loginToken(client);

    // Within the site the token goes along.
    site.script(Endpoint::Stats, redirect(302, site.url() + "/api/app/stats"));
    auto same = client.Stats(token);
    ASSERT_TRUE(same) << same.error().text();
    auto seen = site.lastRequest(Endpoint::Stats);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->headers.count("Authorization"), 1u);

    // To another host it does not.
    site.script(Endpoint::Stats, redirect(307, elsewhere.url() + "/api/app/stats"));
    auto other = client.Stats(token);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error() == errUnauthorized());
    auto there = elsewhere.lastRequest(Endpoint::Stats);
    ASSERT_TRUE(there);
    EXPECT_EQ(there->headers.count("Authorization"), 0u);

    // Ten redirects are followed, the eleventh is not.
    site.reset();
    // Ten scripted redirects followed by the default answer give 11 requests in total and a
    // success.
    site.script(Endpoint::Stats, redirect(302, "/api/app/stats", 10));
    EXPECT_TRUE(client.Stats(token));
    EXPECT_EQ(site.counters().stats, 11);
    site.reset();
    // With 11 scripted redirects the client stops after following ten. The counter still reads 11
    // because the twelfth request is never made.
    site.script(Endpoint::Stats, redirect(302, "/api/app/stats", 11));
    auto tooMany = client.Stats(token);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(site.counters().stats, 11);
    // An endless 301 loop back to the same path has to end in the prefixed unreachable-site error,
    // not hang.
    site.script(Endpoint::Connection, redirect(301, "/api/app/connection", -1));
    auto loop = client.Connection(token);
    ASSERT_FALSE(loop);
    EXPECT_TRUE(loop.error().text().starts_with("сайт недоступен: ")) << loop.error().text();
}

// The e-mail and password never follow a redirect to another origin; within
// the site they do.
TEST(SiteClientTest, SignInBodyStaysOnTheSite) {
    DevSiteFixture site;
    DevSiteFixture elsewhere;
    ASSERT_TRUE(site.started() && elsewhere.started());
    SiteClient client(site.url());
    struct Case {
        const char* name;
        int status;
        std::string location;
        bool refused;
    } cases[] = {
        {"307 to another port", 307, elsewhere.url() + "/api/app/login", true},
        {"308 to another port", 308, elsewhere.url() + "/api/app/login", true},
        {"307 to localhost (another host name)", 307,
         "http://localhost:" + std::to_string(elsewhere.port()) + "/api/app/login", true},
        {"307 within the site, relative", 307, "/api/app/login", false},
        {"307 within the site, absolute", 307, site.url() + "/api/app/login", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site.reset();
        elsewhere.reset();
        site.script(Endpoint::Login, redirect(c.status, c.location));
        auto r = client.Login("demo@telmir.example", "demo");
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "сайт недоступен: redirect to another site refused");
            EXPECT_EQ(elsewhere.counters().login, 0);
            // A connection count of zero shows that the refusal happens before the client even
            // connects to the other fixture, so the body is never exposed.
            EXPECT_EQ(elsewhere.counters().connections, 0) << "the password went elsewhere";
        } else {
            ASSERT_TRUE(r) << r.error().text();
            // Two login hits: the one that redirected and the one that was followed.
            EXPECT_EQ(site.counters().login, 2);
        }
    }
}

TEST(SiteClientTest, NoRedirectFromHttpsToHttp) {
    auto certs = TestCertificates::make();
    ASSERT_TRUE(certs) << certs.error().text();
    DevSiteFixture secure(*certs);
    DevSiteFixture plain;
    ASSERT_TRUE(secure.started() && plain.started());
    ScopedEnv env("SSL_CERT_FILE", certs->caFile().c_str());
    SiteClient client(secure.url());

    // A redirect from the HTTPS fixture to the plain fixture is refused before any connection to
    // it is made.
    secure.script(Endpoint::Connection, redirect(302, plain.url() + "/api/app/connection"));
    auto conn = client.Connection("t");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().text().starts_with("сайт недоступен: ")) << conn.error().text();
    EXPECT_EQ(plain.counters().connection, 0);
    EXPECT_EQ(plain.counters().connections, 0);
}

TEST(SiteClientTest, ConnectionsAreReused) {
    DevSiteFixture site;
    ASSERT_TRUE(site.started());
    SiteClient client(site.url());
    std::string token = loginToken(client);
    // Login, one Connection call and twenty Stats calls must all share a single kept-alive
    // connection.
    ASSERT_TRUE(client.Connection(token));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.Stats(token));
    EXPECT_EQ(site.counters().connections, 1);

    // Overlapping calls need at most one connection per caller in flight.
    constexpr int kThreads = 4;
    constexpr int kCalls = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                if (!client.Stats(token)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto c = site.counters();
    // 20 earlier Stats calls plus 4 × 25 threaded ones makes 120. The Login and Connection calls
    // are not counted in `stats`.
    EXPECT_EQ(c.stats, 20 + kThreads * kCalls);
    EXPECT_LE(c.connections, kThreads);

    // Afterwards the cached connections serve again.
    int64_t before = c.connections;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.Stats(token));
    EXPECT_EQ(site.counters().connections, before);
}

TEST(SiteClientTest, TlsConnectionsAreReused) {
    auto certs = TestCertificates::make();
    ASSERT_TRUE(certs) << certs.error().text();
    DevSiteFixture site(*certs);
    ASSERT_TRUE(site.started());
    ScopedEnv env("SSL_CERT_FILE", certs->caFile().c_str());
    SiteClient client(site.url());
    // Over TLS, the login and ten Stats calls also share one connection, so the handshake is done
    // once.
    std::string token = loginToken(client);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.Stats(token));
    EXPECT_EQ(site.counters().connections, 1);
}

// The stand-in's own behaviour that other tests lean on.
TEST(SiteClientTest, StandInSiteSession) {
    DevSiteFixture site;
    ASSERT_TRUE(site.started());
    SiteClient client(site.url());
    // Without a script, the fixture runs a real session: a wrong password returns its own message
    // text, and an unknown token returns the sentinel.
    EXPECT_EQ(client.Login(kEmail, "wrong").error().text(), "Неверный логин или пароль");
    std::string token = loginToken(client);
    EXPECT_TRUE(client.Connection("nope").error() == errUnauthorized());
    auto idle = client.Stats(token);
    ASSERT_TRUE(idle);
    // Traffic is zero before any Connection call. After it, each Stats call reports a strictly
    // larger `up` and `down` and a positive `total`.
    EXPECT_EQ(idle->Up, 0);
    auto conn = client.Connection(token);
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->UUID.empty());
    EXPECT_EQ(conn->Endpoints.size(), 2u);
    auto first = client.Stats(token);
    auto second = client.Stats(token);
    ASSERT_TRUE(first && second);
    EXPECT_GT(second->Down, first->Down);
    EXPECT_GT(second->Up, first->Up);
    EXPECT_GT(first->Total, 0);
}

TEST(SiteClientTest, ProxyFromEnvironment) {
    DevSiteFixture site;
    DevSiteFixture proxy;  // answers the proxied request itself, with 404
    ASSERT_TRUE(site.started() && proxy.started());
    ScopedEnv noProxy("no_proxy", nullptr);
    ScopedEnv noProxyUpper("NO_PROXY", nullptr);
    ScopedEnv httpProxy("http_proxy", proxy.url().c_str());
    SiteClient client(site.url());
    auto stats = client.Stats("t");
    ASSERT_FALSE(stats);
    // The proxy fixture answers the forwarded request itself with 404. The site fixture receives
    // no connection, which proves the traffic went through the proxy.
    EXPECT_EQ(stats.error().text(), "stats: HTTP 404");
    EXPECT_EQ(proxy.counters().connections, 1);
    EXPECT_EQ(site.counters().connections, 0);
}
