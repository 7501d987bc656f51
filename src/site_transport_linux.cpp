// The site's HTTP exchanges through libcurl: shared connections, TLS with the
// system's roots, redirects only onward to https and, for a request that
// carries the password, only to the same origin.
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "site_transport.h"

namespace telmir {

namespace {

// Larger answers are not buffered: the transfer is aborted.
constexpr size_t kMaxBody = 4 * 1024 * 1024;
constexpr long kMaxRedirects = 10;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

class CurlTransport final : public SiteTransport {
  public:
    CurlTransport(std::string baseURL, std::chrono::milliseconds timeout);
    ~CurlTransport() override;
    SiteExchange perform(const SiteRequest& request) override;

  private:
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
        static_cast<CurlTransport*>(user)->shareLocks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<CurlTransport*>(user)->shareLocks[data].unlock();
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
};

CurlTransport::CurlTransport(std::string baseURL_, std::chrono::milliseconds timeout_) {
    initCurlOnce();
    baseURL = std::move(baseURL_);
    timeout = timeout_;
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && f[0] != '\0') caFile = f;
    // No way back from https to plain http.
    redirectTo = startsWithIgnoreCase(baseURL, "https:") ? "https" : "http,https";
    share = curl_share_init();
    if (share != nullptr) {
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // Not the connection cache: libcurl's shared one is not safe between
        // threads (a known libcurl bug; it corrupted the heap under a flood of
        // calls). Each pooled handle keeps its own connections instead.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

CurlTransport::~CurlTransport() {
    for (CURL* h : pool) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
}

SiteExchange CurlTransport::perform(const SiteRequest& request) {
    SiteExchange out;
    HeaderList headerList;
    for (const std::string& line : request.headers) {
        curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
        if (grown == nullptr) {
            out.transportError = Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            return out;
        }
        if (!headerList) headerList.reset(grown);
    }
    const curl_slist* headers = headerList.get();
    const std::string* postBody = request.body;
    const bool sameOriginOnly = request.sameOriginOnly;
    const char* path = request.path;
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

}  // namespace

std::unique_ptr<SiteTransport> makeSiteTransport(std::string baseURL,
                                                 std::chrono::milliseconds timeout) {
    return std::make_unique<CurlTransport>(std::move(baseURL), timeout);
}

}  // namespace telmir
