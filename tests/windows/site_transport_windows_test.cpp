// The WinHTTP transport's safeguards against servers on 127.0.0.1: redirects
// (how many, where to, with which headers and body), the 4 MiB limit, the
// one deadline over the whole exchange, and the texts the site client shows.
// The servers are scripted_sites.py on the Linux side, which the Wine runner
// starts; the authority of the HTTPS one is in TELMIR_WINE_TLS_CA.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "scripted_site_windows.h"
#include "site_client.h"
#include "site_transport.h"
#include "wine_windows.h"

namespace telmir {
namespace {

using test::Answer;
using test::ScriptedSite;
using namespace std::chrono_literals;

constexpr const char* kStats = "/api/app/stats";
constexpr const char* kLogin = "/api/app/login";
// The largest answer body the transport keeps: BodyLimit tests exactly this size and one byte
// more.
constexpr size_t kLimit = 4 * 1024 * 1024;
constexpr const char* kNoServers =
    "no test servers: run tests/windows/scripted_sites.py and name them in "
    "TELMIR_WINE_SCRIPTED_SITES (as tests/windows/run_wine_tests.sh does)";

// A redirect answer for a scripted path. With times greater than one, the same redirect serves a
// chain of requests; -1 makes it endless.
Answer redirect(int status, const std::string& location, int times = 1) {
    Answer a;
    a.status = status;
    a.headers["Location"] = location;
    a.times = times;
    return a;
}

Answer body(std::string text) {
    Answer a;
    a.body = std::move(text);
    return a;
}

// No body is set, so the transport sends a GET carrying only the given extra headers.
SiteExchange get(SiteTransport& t, const char* path, std::vector<std::string> headers = {}) {
    SiteRequest r;
    r.path = path;
    r.headers = std::move(headers);
    return t.perform(r);
}

// A transport error is reported before a body error. An empty result means neither happened, and
// the case tables use that to stand for success.
std::string failure(const SiteExchange& x) {
    if (x.transportError) return x.transportError->text();
    if (x.bodyError) return x.bodyError->text();
    return "";
}

// Where a redirect may go, and what goes along.
TEST(SiteTransportWindowsTest, RedirectTable) {
    ScriptedSite site("site"), elsewhere("elsewhere");
    ASSERT_TRUE(site.started() && elsewhere.started()) << kNoServers;
    // there differs from the site only in port, while hostName reaches the same elsewhere server
    // through another host name. Together they tell a change of port from a change of name.
    const std::string there = elsewhere.url() + kStats;
    const std::string hostName = "http://localhost:" + std::to_string(elsewhere.port()) + kStats;
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // of the site's stats path
        bool signIn;                  // a POST that carries the password
        std::string error;            // empty: answered 200
        int siteRequests;
        int elsewhereRequests;
        bool authorizationThere;  // at the last request that arrived
    };
    // In "ten are followed", ten redirected requests plus the final one give 11 requests at the
    // site. With 11 scripted redirects, the eleventh request is itself a redirect, and the
    // transport stops without sending a twelfth. That leaves the count at 11, now with the error.
    const std::vector<Case> cases = {
        {"within the site, absolute", {redirect(302, site.url() + kStats)}, false, "", 2, 0, true},
        {"within the site, relative", {redirect(301, kStats)}, false, "", 2, 0, true},
        {"to another port: followed without the token",
         {redirect(307, there)},
         false,
         "",
         1,
         1,
         false},
        {"to another host name: followed without the token",
         {redirect(302, hostName)},
         false,
         "",
         1,
         1,
         false},
        {"ten are followed", {redirect(302, kStats, 10)}, false, "", 11, 0, true},
        {"the eleventh is not",
         {redirect(302, kStats, 11)},
         false,
         "stopped after 10 redirects",
         11,
         0,
         true},
        {"a loop ends",
         {redirect(302, kStats, -1)},
         false,
         "stopped after 10 redirects",
         11,
         0,
         true},
        {"to another scheme",
         {redirect(302, "ftp://127.0.0.1/x")},
         false,
         "redirect to an unusable address: \"ftp://127.0.0.1/x\"",
         1,
         0,
         true},
        {"sign-in: 307 to another port",
         {redirect(307, there)},
         true,
         "redirect to another site refused",
         1,
         0,
         false},
        {"sign-in: 308 to another port",
         {redirect(308, there)},
         true,
         "redirect to another site refused",
         1,
         0,
         false},
        {"sign-in: 302 to another host name",
         {redirect(302, hostName)},
         true,
         "redirect to another site refused",
         1,
         0,
         false},
        {"sign-in: 307 within the site", {redirect(307, kStats)}, true, "", 2, 0, true},
    };
    // One transport serves every case, so the cases also show it carries nothing from one exchange
    // into the next. The servers are reset for each case instead.
    auto transport = makeSiteTransport(site.url(), 10s);
    const std::string password = R"({"email":"a@b","password":"secret"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting both servers first means the request counts and last requests checked below
        // belong to this case alone.
        site.reset();
        elsewhere.reset();
        for (const Answer& a : c.answers) site.script(kStats, a);
        SiteRequest r;
        r.path = kStats;
        r.headers = {"Authorization: Bearer tok"};
        if (c.signIn) {
            r.body = &password;
            r.headers.push_back("Content-Type: application/json");
            // sameOriginOnly marks a sign-in. A redirect that leaves the site is then refused,
            // rather than followed without the token as an ordinary request would be.
            r.sameOriginOnly = true;
        }
        SiteExchange x = transport->perform(r);
        EXPECT_EQ(failure(x), c.error);
        // answered is true exactly when no error text is expected, so every refused redirect also
        // counts as not answered.
        EXPECT_EQ(x.answered, c.error.empty());
        if (c.error.empty()) {
            EXPECT_EQ(x.status, 200);
        }
        EXPECT_EQ(site.requests(kStats), c.siteRequests);
        EXPECT_EQ(elsewhere.requests(kStats), c.elsewhereRequests);
        if (c.signIn && !c.error.empty()) {
            // Connections are checked as well as requests, so even a connection opened without a
            // completed request would show the password heading elsewhere.
            EXPECT_EQ(elsewhere.connections(), 0) << "the password went elsewhere";
        }
        // The request to inspect is the last one that arrived: at elsewhere when the chain ended
        // there, otherwise at the site.
        auto seen = c.elsewhereRequests > 0 ? elsewhere.last(kStats) : site.last(kStats);
        ASSERT_TRUE(seen);
        if (c.error.empty()) {
            EXPECT_EQ(seen->hasHeader("Authorization"), c.authorizationThere);
        }
        // 307 and 308 send the body again, to the same site only.
        if (c.signIn && c.error.empty()) {
            EXPECT_EQ(seen->method, "POST");
            EXPECT_EQ(seen->body, password);
        }
    }
}

// As browsers do: 303 (and 301 or 302 after a POST) go on as a GET without
// the body.
TEST(SiteTransportWindowsTest, SeeOtherDropsTheBody) {
    ScriptedSite site("site");
    ASSERT_TRUE(site.started()) << kNoServers;
    auto transport = makeSiteTransport(site.url(), 10s);
    // Each of these statuses, following a POST, must reach the stats path as a GET without the
    // body or its Content-Type.
    for (int status : {301, 302, 303}) {
        SCOPED_TRACE(status);
        site.reset();
        site.script(kLogin, redirect(status, kStats));
        const std::string payload = "{}";
        SiteRequest r;
        r.path = kLogin;
        r.body = &payload;
        r.headers = {"Content-Type: application/json"};
        SiteExchange x = transport->perform(r);
        EXPECT_EQ(failure(x), "");
        auto seen = site.last(kStats);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->method, "GET");
        EXPECT_EQ(seen->body, "");
        EXPECT_FALSE(seen->hasHeader("Content-Type"));
    }
}

TEST(SiteTransportWindowsTest, BodyLimit) {
    ScriptedSite site("site");
    ASSERT_TRUE(site.started()) << kNoServers;
    auto transport = makeSiteTransport(site.url(), 10s);
    // atLimit is exactly kLimit bytes, so atLimit + "x" is the smallest body that crosses the
    // limit.
    const std::string atLimit(kLimit, 'x');
    struct Case {
        const char* name;
        Answer answer;
        std::string error;
        size_t size;
    };
    // cut announces 1000 bytes but sends only its 12-byte body and then drops the line. So the
    // error reports 1000 - 12 = 988 bytes remaining.
    Answer cut = body(R"({"host":"h",)");
    cut.declaredLength = 1000;
    Answer chunkedOver = body(atLimit + "x");
    // Sent in 64 KiB pieces with no usable announced length, the oversized body must be caught
    // while it streams in.
    chunkedOver.dripBytes = 64 * 1024;
    const std::vector<Case> cases = {
        {"exactly 4 MiB", body(atLimit), "", kLimit},
        {"one byte more", body(atLimit + "x"), "answer body larger than 4 MiB", 0},
        {"one byte more, in pieces", chunkedOver, "answer body larger than 4 MiB", 0},
        {"cut short", cut, "transfer closed with 988 bytes remaining to read", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site.script(kStats, c.answer);
        SiteExchange x = get(*transport, kStats);
        // Body problems still count as an answer with status 200 and no transport error. Only
        // bodyError reports them, and the body is left empty (size 0) whenever there is an error.
        EXPECT_TRUE(x.answered);
        EXPECT_EQ(x.status, 200);
        EXPECT_FALSE(x.transportError);
        EXPECT_EQ(x.bodyError ? x.bodyError->text() : "", c.error);
        EXPECT_EQ(x.body.size(), c.size);
    }

    // The site client's texts around them.
    SiteClient client(site.url());
    site.script("/api/app/connection", body(atLimit + "x"));
    // For Connection, the site client wraps the body error in its "not recognised" text; for Stats
    // it passes the same error on unchanged, as the next check shows.
    EXPECT_EQ(client.Connection("t").error().text(),
              "ответ сайта не распознан: answer body larger than 4 MiB");
    site.script(kStats, body(atLimit + "x"));
    EXPECT_EQ(client.Stats("t").error().text(), "answer body larger than 4 MiB");
}

// One deadline over the whole exchange: a slow head, a slow body, and a
// chain of redirects each well inside it alone.
TEST(SiteTransportWindowsTest, OneDeadlineOverTheExchange) {
    ScriptedSite site("site");
    ASSERT_TRUE(site.started()) << kNoServers;
    // Each case fails only through the shared 600 ms deadline. The head waits 5 s. The body's 100
    // bytes arrive 100 ms apart, about 10 s in all. Ten hops of 150 ms take 1.5 s together,
    // although each single hop fits inside the deadline.
    Answer slowHead = body("{}");
    slowHead.delayMs = 5000;
    Answer slowBody = body(std::string(100, 'x'));
    slowBody.dripBytes = 1;
    slowBody.dripMs = 100;
    Answer slowHop = redirect(302, kStats, 10);
    slowHop.delayMs = 150;
    struct Case {
        const char* name;
        Answer answer;
        bool answered;
    } cases[] = {
        {"the head does not come", slowHead, false},
        {"the body trickles", slowBody, true},
        {"each redirect is slow", slowHop, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site.reset();
        site.script(kStats, c.answer);
        // A fresh transport is made for each case with a 600 ms deadline. A duration between 550
        // and 2000 ms shows the exchange ended at that deadline, not at a per-step timeout or at
        // the server's own end.
        auto transport = makeSiteTransport(site.url(), 600ms);
        auto started = std::chrono::steady_clock::now();
        SiteExchange x = get(*transport, kStats);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 550ms);
        EXPECT_LT(took, 2000ms);
        // The trickling body counts as answered because its head arrived in time. The other two
        // cases never deliver a final head.
        EXPECT_EQ(x.answered, c.answered);
        EXPECT_EQ(failure(x), "The operation timed out");
    }

    // With a 300 ms client, Login prefixes its "site unavailable" text, written in Russian, while
    // Stats gives the transport text alone.
    SiteClient client(site.url(), 300ms);
    site.script(kStats, slowHead);
    site.script(kLogin, slowHead);
    auto stats = client.Stats("t");
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().text(), "The operation timed out");
    auto login = client.Login("a@b", "c");
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().text(), "сайт недоступен: The operation timed out");
    EXPECT_EQ(SiteClient::kDefaultTimeout, 15s);
}

TEST(SiteTransportWindowsTest, NoAnswer) {
    ScriptedSite closed("closed");
    ASSERT_TRUE(closed.started()) << kNoServers;
    // The "closed" entry names a port nobody serves, so the first case's connection is refused.
    const int freePort = closed.port();
    // The text names the operation's own path where the address is unusable.
    struct Case {
        std::string url;
        std::string error;  // "{path}" stands for the path
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(freePort),
         "A connection with the server could not be established"},
        {"http://[::1", "The server name or address could not be resolved"},
        {"file:///etc", "invalid site address: \"file:///etc{path}\""},
    };
    // Replaces the first "{path}" with the operation's path; 6 is the length of that marker.
    auto withPath = [](std::string text, const std::string& path) {
        if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SiteClient client(c.url);
        auto login = client.Login("a@b", "c");
        ASSERT_FALSE(login);
        EXPECT_EQ(login.error().text(), "сайт недоступен: " + withPath(c.error, kLogin));
        // Login keeps the underlying transport error as the inner error beneath its own text.
        ASSERT_NE(login.error().inner(), nullptr);
        auto stats = client.Stats("t");
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().text(), withPath(c.error, kStats));
    }
}

// The stand-in site's authority in the machine's trusted roots for as long
// as the object lives.
class TrustedRoot {
  public:
    // Decodes the PEM file to DER in two calls: the first learns the size and the second fills the
    // buffer. If reading, decoding or opening the store fails, cert_ stays null, and added()
    // reports false.
    explicit TrustedRoot(const std::wstring& pemFile) {
        std::ifstream in(std::filesystem::path(pemFile), std::ios::binary);
        std::string pem(std::istreambuf_iterator<char>(in), {});
        DWORD size = 0;
        if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                    CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
            return;
        }
        std::vector<BYTE> der(size);
        ::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                               CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
        // The user's store (Windows asks the user first; the runner's Wine does not).
        store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                 L"Root");
        if (store_ == nullptr) return;
        ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                           CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
    }
    ~TrustedRoot() {
        // Removing the certificate on destruction keeps the authority trusted only while the
        // object lives; the store is closed afterwards.
        if (cert_ != nullptr) ::CertDeleteCertificateFromStore(cert_);
        if (store_ != nullptr) ::CertCloseStore(store_, 0);
    }
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;
    bool added() const { return cert_ != nullptr; }

  private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT cert_ = nullptr;
};

TEST(SiteTransportWindowsTest, Https) {
    ScriptedSite secure("secure"), stranger("stranger"), plain("elsewhere");
    ASSERT_TRUE(secure.started() && stranger.started() && plain.started()) << kNoServers;
    std::wstring caFile;
    ASSERT_TRUE(readEnvironment(L"TELMIR_WINE_TLS_CA", caFile)) << kNoServers;
    // By name: the certificate names both, but see below for the address.
    const std::string secureUrl = "https://localhost:" + std::to_string(secure.port());
    const std::string strangerUrl = "https://localhost:" + std::to_string(stranger.port());

    TrustedRoot root(caFile);
    ASSERT_TRUE(root.added());
    // Another authority: refused before anything is asked.
    {
        // stranger presents a certificate from another authority. It must be refused during the
        // handshake, and the zero request count below proves nothing reached the server.
        auto x = get(*makeSiteTransport(strangerUrl, 10s), kStats);
        EXPECT_FALSE(x.answered);
        ASSERT_TRUE(x.transportError);
        const std::string text = x.transportError->text();
        // Under Wine the refusal may come with the secure-channel text instead of one mentioning
        // the certificate. Either ending is accepted, and the Wine one is printed.
        if (test::underWine() && text.find("certificate") == std::string::npos) {
            // Windows answers ERROR_WINHTTP_SECURE_FAILURE.
            std::printf(
                "[   WINE   ] an untrusted authority ends in \"%s\" "
                "(ERROR_WINHTTP_SECURE_CHANNEL_ERROR)\n",
                text.c_str());
            EXPECT_EQ(text, "An error occurred in the secure channel support");
        } else {
            EXPECT_EQ(text, "A security error occurred");
        }
        EXPECT_EQ(stranger.requests(kStats), 0);
    }

    auto transport = makeSiteTransport(secureUrl, 10s);
    SiteExchange trusted = get(*transport, kStats);
    // If Wine's WinHTTP does not trust the added root, the rest of the test cannot run and ends
    // here after printing why.
    if (test::underWine() && !trusted.answered) {
        // Wine's WinHTTP checks the chain against the roots it took from
        // the host; one added to the prefix's stores is not among them.
        std::printf(
            "[   WINE   ] a root added to the Root store is not trusted by this Wine's "
            "WinHTTP (\"%s\"): https to http and redirects within https are "
            "checked on Windows only\n",
            failure(trusted).c_str());
        return;
    }
    EXPECT_EQ(failure(trusted), "");
    // A certificate for the address the client was given.
    {
        const std::string byAddress = "https://127.0.0.1:" + std::to_string(secure.port());
        auto x = get(*makeSiteTransport(byAddress, 10s), kStats);
        if (test::underWine() && !x.answered) {
            std::printf(
                "[   WINE   ] a certificate for IP 127.0.0.1 is refused (\"%s\"); "
                "by host name it is accepted\n",
                failure(x).c_str());
        } else {
            EXPECT_EQ(failure(x), "");
        }
    }
    // A redirect from https to http must be refused before the plain server gets any connection,
    // even with the Authorization header present.
    secure.script("/api/app/connection", redirect(302, plain.url() + "/api/app/connection"));
    SiteExchange x = get(*transport, "/api/app/connection", {"Authorization: Bearer t"});
    EXPECT_FALSE(x.answered);
    EXPECT_EQ(failure(x), "redirect from https to http refused");
    EXPECT_EQ(plain.connections(), 0);

    // Within https a redirect is followed.
    secure.script(kStats, redirect(302, secureUrl + kStats));
    // Queued after the redirect just above, the 401 answers the second request. The site client
    // maps it to errUnauthorized, and the site sees exactly 2 requests at the stats path.
    secure.script(kStats, [] {
        Answer a;
        a.status = 401;
        return a;
    }());
    SiteClient client(secureUrl);
    auto stats = client.Stats("not-a-session");
    ASSERT_FALSE(stats);
    EXPECT_TRUE(stats.error() == errUnauthorized()) << stats.error().text();
    EXPECT_EQ(secure.requests(kStats), 2);
}

}  // namespace
}  // namespace telmir
