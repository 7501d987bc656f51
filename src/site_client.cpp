#include "site_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "json_util.h"

namespace {

// Larger answers are not buffered: the transfer is aborted.
constexpr size_t kMaxBody = 4 * 1024 * 1024;
constexpr long kMaxRedirects = 10;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer's outcome. `answered` tells an answer whose head arrived
// (its body may still have failed) from no answer at all.
struct Exchange {
    bool answered = false;
    long status = 0;
    std::string body;
    std::optional<Error> bodyError;  // the body could not be read in full
    std::optional<Error> transportError;
};

struct Transfer {
    std::string body;
    bool tooLarge = false;
    // The request carries the password: a redirect may not take it to
    // another origin (307 and 308 send the body again).
    bool sameOriginOnly = false;
    bool crossOrigin = false;  // such a redirect came and was refused
    bool headDone = false;
    bool redirectHead = false;  // the last head carried a Location
    long headStatus = 0;
    CURL* curl = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->body.size() + n > kMaxBody) {
        t->tooLarge = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Scheme, host and port (the scheme's default when none is given).
std::optional<std::string> originOf(CURLU* u) {
    std::string out;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* v = nullptr;
        if (curl_url_get(u, part, &v, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) !=
            CURLUE_OK) {
            return std::nullopt;
        }
        std::string piece(v);
        curl_free(v);
        for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += piece + "|";
    }
    return out;
}

// Whether `location` (a Location header's value, relative or not) stays on
// the origin of the address the transfer is at.
bool sameOrigin(CURL* h, std::string_view location) {
    while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) {
        location.remove_prefix(1);
    }
    while (!location.empty() && (location.back() == '\r' || location.back() == '\n' ||
                                 location.back() == ' ' || location.back() == '\t')) {
        location.remove_suffix(1);
    }
    char* current = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) {
        return false;
    }
    UrlPtr from(curl_url(), curl_url_cleanup), to(curl_url(), curl_url_cleanup);
    if (!from || !to || curl_url_set(from.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
        curl_url_set(to.get(), CURLUPART_URL, current, 0) != CURLUE_OK) {
        return false;
    }
    // Set on top of the current address, a relative reference resolves.
    if (curl_url_set(to.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
        return false;
    }
    auto a = originOf(from.get()), b = originOf(to.get());
    return a && b && *a == *b;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->headDone = false;
        t->redirectHead = false;
    } else if (line == "\r\n" || line == "\n") {
        t->headDone = true;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->headStatus);
    } else if (startsWithIgnoreCase(line, "location:")) {
        t->redirectHead = true;
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        if (t->sameOriginOnly && code >= 300 && code < 400 &&
            !sameOrigin(t->curl, line.substr(9))) {
            t->crossOrigin = true;
            return 0;  // aborts the transfer before the redirect is followed
        }
    }
    return n;
}

std::string transportText(CURLcode code, const char* detail) {
    if (detail != nullptr && detail[0] != '\0') return detail;
    return curl_easy_strerror(code);
}

template <auto Free>
struct CurlDeleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter<curl_slist_free_all>>;

}  // namespace

struct SiteClient::Impl {
    std::string baseURL;
    std::chrono::milliseconds timeout;
    std::string caFile;      // SSL_CERT_FILE at construction
    std::string redirectTo;  // protocols a redirect may lead to
    CURLSH* share = nullptr;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];

    // Idle easy handles, kept to spare their setup on every call.
    std::mutex poolMu;
    std::vector<CURL*> pool;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->shareLocks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->shareLocks[data].unlock();
    }

    // Sets what every request shares; calls add their own parts.
    void configure(CURL* h) const {
        curl_easy_setopt(h, CURLOPT_SHARE, share);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirectTo.c_str());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A proxy's own answer to CONNECT is no answer of the site.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // The build's default CA path stays, so the system's roots still count.
        if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    }

    CURL* takeHandle() {
        {
            std::lock_guard lock(poolMu);
            if (!pool.empty()) {
                CURL* h = pool.back();
                pool.pop_back();
                return h;
            }
        }
        CURL* h = curl_easy_init();
        if (h != nullptr) configure(h);
        return h;
    }

    void giveBack(CURL* h) {
        // Nothing of one call may point into the next.
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        std::lock_guard lock(poolMu);
        pool.push_back(h);
    }

    Exchange perform(const char* path, const curl_slist* headers, const std::string* postBody,
                     bool sameOriginOnly = false);
};

Exchange SiteClient::Impl::perform(const char* path, const curl_slist* headers,
                                   const std::string* postBody, bool sameOriginOnly) {
    Exchange out;
    CURL* h = takeHandle();
    if (h == nullptr) {
        out.transportError = Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return out;
    }
    std::string url = baseURL + path;
    Transfer t;
    t.curl = h;
    t.sameOriginOnly = sameOriginOnly;
    char detail[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (postBody != nullptr) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    giveBack(h);

    if (rc == CURLE_OK) {
        out.answered = true;
        out.status = status;
        out.body = std::move(t.body);
        return out;
    }
    // A failure after a final head (not a redirect being followed, not an
    // interim 1xx) is a body that could not be read.
    if (t.headDone && t.headStatus >= 200 &&
        !(t.redirectHead && t.headStatus < 400 && t.headStatus >= 300)) {
        out.answered = true;
        out.status = t.headStatus;
        out.bodyError =
            t.tooLarge ? Error("answer body larger than 4 MiB") : Error(transportText(rc, detail));
        return out;
    }
    if (t.crossOrigin) {
        out.transportError = Error("redirect to another site refused");
        return out;
    }
    out.transportError = Error(transportText(rc, detail));
    return out;
}

namespace {

// The fill functions decode every field they can and return the first
// failure, like a decoder that skips the fields it cannot fill.
Result<void> firstError(std::initializer_list<Result<void>> results) {
    for (const auto& r : results) {
        if (!r) return r;
    }
    return {};
}

Result<void> fillLogin(const Json& v, LoginResult& r) {
    return firstError({decodeString(v, "token", r.Token), decodeString(v, "email", r.Email),
                       decodeBool(v, "active", r.Active),
                       decodeString(v, "subscription_until", r.SubscriptionUntil),
                       decodeString(v, "error", r.Error)});
}

Result<void> fillEndpoint(const Json& v, EndpointInfo& e) {
    if (auto ok = requireObject(v); !ok) return ok;
    return firstError(
        {decodeString(v, "uuid", e.UUID), decodeInt64(v, "inbound_id", e.InboundID),
         decodeString(v, "host", e.Host), decodeInt64(v, "port", e.Port),
         decodeString(v, "sni", e.SNI), decodeString(v, "public_key", e.PublicKey),
         decodeString(v, "short_id", e.ShortID), decodeString(v, "fingerprint", e.Fingerprint),
         decodeString(v, "flow", e.Flow), decodeString(v, "security", e.Security),
         decodeString(v, "network", e.Network), decodeString(v, "service_name", e.ServiceName)});
}

Result<void> fillEndpoints(const Json& v, std::vector<EndpointInfo>& out) {
    const Json* list = findWireKey(v, "endpoints");
    if (list == nullptr) return {};
    if (!list->is_array()) {
        return fail("[json.exception.type_error.302] type must be array, but is " +
                    std::string(list->type_name()) + " (member \"endpoints\")");
    }
    Result<void> first;
    out.clear();
    for (const Json& item : *list) {
        EndpointInfo e;
        auto r = fillEndpoint(item, e);
        if (!r && first) first = r;
        out.push_back(std::move(e));
    }
    return first;
}

Result<void> fillConnection(const Json& v, ConnectionInfo& r) {
    return firstError(
        {decodeBool(v, "active", r.Active),
         decodeString(v, "subscription_until", r.SubscriptionUntil),
         decodeString(v, "uuid", r.UUID), decodeString(v, "host", r.Host),
         decodeInt64(v, "port", r.Port), decodeString(v, "sni", r.SNI),
         decodeString(v, "public_key", r.PublicKey), decodeString(v, "short_id", r.ShortID),
         decodeString(v, "fingerprint", r.Fingerprint), decodeString(v, "flow", r.Flow),
         decodeString(v, "security", r.Security), decodeString(v, "network", r.Network),
         decodeString(v, "vless_url", r.VLESSURL), fillEndpoints(v, r.Endpoints),
         decodeString(v, "error", r.Error)});
}

Result<void> fillStats(const Json& v, StatsResponse& r) {
    return firstError({decodeString(v, "email", r.Email), decodeInt64(v, "up", r.Up),
                       decodeInt64(v, "down", r.Down), decodeInt64(v, "all_time", r.AllTime),
                       decodeInt64(v, "online", r.Online), decodeBool(v, "enabled", r.Enabled),
                       decodeInt64(v, "total", r.Total)});
}

// Fills `out` as far as the body allows; the result tells whether all of it
// decoded.
template <class Record>
Result<void> decodeInto(std::string_view body, Record& out,
                        Result<void> (*fill)(const Json&, Record&)) {
    auto doc = parseFirstJsonValue(body);
    if (!doc) return fail(doc.error());
    if (auto ok = requireObject(*doc); !ok) return ok;
    if (doc->is_null()) return {};
    return fill(*doc, out);
}

template <class Record>
Result<Record> decodeRecord(std::string_view body, Result<void> (*fill)(const Json&, Record&)) {
    Record out;
    if (auto ok = decodeInto(body, out, fill); !ok) return fail(ok.error());
    return out;
}

std::string bearer(const std::string& token) {
    return "Authorization: Bearer " + token;
}

// A token from outside must not add header lines of its own (nor be cut at
// a NUL): control characters other than tab make the request unsendable.
std::optional<Error> checkToken(const std::string& token) {
    for (unsigned char c : token) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return Error("invalid header field value for \"Authorization\"");
        }
    }
    return std::nullopt;
}

}  // namespace

Result<LoginResult> decodeLoginResult(std::string_view body) {
    return decodeRecord<LoginResult>(body, fillLogin);
}
Result<ConnectionInfo> decodeConnectionInfo(std::string_view body) {
    return decodeRecord<ConnectionInfo>(body, fillConnection);
}
Result<StatsResponse> decodeStatsResponse(std::string_view body) {
    return decodeRecord<StatsResponse>(body, fillStats);
}

SiteClient::SiteClient(std::string baseURL, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    initCurlOnce();
    impl_->baseURL = std::move(baseURL);
    impl_->timeout = timeout;
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && f[0] != '\0') {
        impl_->caFile = f;
    }
    // No way back from https to plain http.
    impl_->redirectTo = startsWithIgnoreCase(impl_->baseURL, "https:") ? "https" : "http,https";
    impl_->share = curl_share_init();
    if (impl_->share != nullptr) {
        curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

SiteClient::~SiteClient() {
    for (CURL* h : impl_->pool) curl_easy_cleanup(h);
    if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

const std::string& SiteClient::BaseURL() const {
    return impl_->baseURL;
}

Result<LoginResult> SiteClient::Login(const std::string& email, const std::string& password) const {
    // Keys in this order: "email" sorts before "password".
    Json doc = {{"email", email}, {"password", password}};
    std::string body = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    // A long body must not wait for "100 Continue".
    if (headers) curl_slist_append(headers.get(), "Expect:");  // appends behind the head

    Exchange x = impl_->perform("/api/app/login", headers.get(), &body, /*sameOriginOnly=*/true);
    if (!x.answered) return failWrap("сайт недоступен", *x.transportError);

    // Fields that do not decode stay empty; the status decides.
    LoginResult result;
    if (!x.bodyError) (void)decodeInto<LoginResult>(x.body, result, fillLogin);
    if (x.status == 401) {
        if (!result.Error.empty()) return fail(result.Error);
        return fail("неверный email или пароль");
    }
    if (x.status == 200) {
        // A token that cannot go into a header would fail every later request
        // locally: as good as none.
        if (result.Token.empty() ||
            result.Token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return fail("сайт вернул пустой токен");
        }
        return result;
    }
    return fail("вход не удался (HTTP " + std::to_string(x.status) + ")");
}

Result<ConnectionInfo> SiteClient::Connection(const std::string& token,
                                              ConnectionInfo* on503) const {
    if (auto bad = checkToken(token)) return failWrap("сайт недоступен", *bad);
    HeaderList headers(curl_slist_append(nullptr, bearer(token).c_str()));
    Exchange x = impl_->perform("/api/app/connection", headers.get(), nullptr);
    if (!x.answered) return failWrap("сайт недоступен", *x.transportError);
    if (x.status == 401) return fail(errUnauthorized());
    if (x.bodyError) return failWrap("ответ сайта не распознан", *x.bodyError);
    auto info = decodeConnectionInfo(x.body);
    if (!info) return failWrap("ответ сайта не распознан", info.error());
    if (x.status == 503) {
        if (on503 != nullptr) *on503 = std::move(*info);
        return fail("сервис временно недоступен");
    }
    if (x.status == 200) return info;
    return fail("ошибка сайта (HTTP " + std::to_string(x.status) + ")");
}

Result<StatsResponse> SiteClient::Stats(const std::string& token) const {
    if (auto bad = checkToken(token)) return fail(*bad);
    HeaderList headers(curl_slist_append(nullptr, bearer(token).c_str()));
    Exchange x = impl_->perform("/api/app/stats", headers.get(), nullptr);
    if (!x.answered) return fail(*x.transportError);
    if (x.status == 401) return fail(errUnauthorized());
    if (x.status != 200) return fail("stats: HTTP " + std::to_string(x.status));
    if (x.bodyError) return fail(*x.bodyError);
    return decodeStatsResponse(x.body);
}
