// The site's HTTP exchanges through WinHTTP: the system's TLS and trusted
// roots, connections pooled by the session, a proxy only from the standard
// proxy variables. Redirects are followed here, not by WinHTTP, so that one
// never leads from https back to http, a request with the password never
// leaves its origin and a bearer token never goes to another host.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <optional>

#include "site_transport.h"
#include "wide_text_windows.h"

namespace telmir {

namespace {

// Cap on the whole answer body, checked against bytes already held plus each chunk announced as
// available: exactly 4 MiB passes, one byte more fails with bodyError and an empty body.
constexpr size_t kMaxBody = 4 * 1024 * 1024;
// Most redirects one exchange will follow.
constexpr int kMaxRedirects = 10;

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle and closes it on destruction; copying is deleted so each handle is
// closed once. A default or failed open holds null and tests false.
class Internet {
  public:
    explicit Internet(HINTERNET h = nullptr) : h_(h) {}
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    ~Internet() {
        if (h_ != nullptr) ::WinHttpCloseHandle(h_);
    }
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    HINTERNET h_;
};

// Windows' own texts of the common failures, for systems whose WinHTTP
// carries none (Wine).
const char* knownHttpText(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            return "The operation timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "The server name or address could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "A connection with the server could not be established";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "The connection with the server was terminated abnormally";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "The server returned an invalid or unrecognized response";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "A security error occurred";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "An error occurred in the secure channel support";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "The certificate authority is invalid or incorrect";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return "The host name in the certificate is invalid or does not match";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "The date in the certificate is invalid or has expired";
        default:
            return nullptr;
    }
}

// Turns a Windows or WinHTTP error code into an Error; every transport and body failure in perform
// goes through here.
Error httpError(DWORD code) {
    // WinHTTP's own codes have their texts in its module.
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        // When the text found for the code starts with "error ", the fixed text from knownHttpText
        // replaces it for the codes listed there; other codes keep that text.
        std::string text = windowsErrorText(code, ::GetModuleHandleW(L"winhttp.dll"));
        if (text.starts_with("error ")) {
            if (const char* known = knownHttpText(code)) text = known;
        }
        return Error(text);
    }
    return Error(windowsErrorText(code));
}

Error lastHttpError() {
    return httpError(::GetLastError());
}

std::wstring lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

// A parsed http or https address as crack builds it: pathAndQuery is never empty and never holds a
// fragment.
struct Url {
    std::wstring text;
    std::wstring scheme, host, pathAndQuery;
    INTERNET_PORT port = 0;
    bool secure = false;

    std::wstring origin() const {
        return lower(scheme) + L"|" + lower(host) + L"|" + std::to_wstring(port);
    }
};

// Splits text into a Url, or nothing when WinHTTP cannot parse it, the scheme is neither http nor
// https, or the host is empty.
std::optional<Url> crack(const std::wstring& text) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths of -1 ask WinHttpCrackUrl for pointers into text rather than copies into buffers;
    // the assigns below copy the pieces out.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts)) {
        return std::nullopt;
    }
    Url u;
    u.text = text;
    u.scheme.assign(parts.lpszScheme, parts.dwSchemeLength);
    u.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    u.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    u.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // A fragment never goes on the wire.
    if (auto hash = u.pathAndQuery.find(L'#'); hash != std::wstring::npos) {
        u.pathAndQuery.resize(hash);
    }
    if (u.pathAndQuery.empty()) u.pathAndQuery = L"/";
    u.port = parts.nPort;
    const std::wstring scheme = lower(u.scheme);
    if (scheme != L"http" && scheme != L"https") return std::nullopt;
    u.secure = scheme == L"https";
    if (u.host.empty()) return std::nullopt;
    return u;
}

// A Location header's target, relative or not, against the address it came from.
std::wstring resolve(const Url& from, std::wstring location) {
    while (!location.empty() && std::iswspace(location.front())) location.erase(0, 1);
    while (!location.empty() && std::iswspace(location.back())) location.pop_back();
    size_t colon = location.find(L':');
    size_t firstSep = location.find_first_of(L"/?#");
    if (colon != std::wstring::npos && (firstSep == std::wstring::npos || colon < firstSep)) {
        return location;  // absolute
    }
    std::wstring authority = from.scheme + L"://" + from.host;
    const bool defaultPort = (from.secure && from.port == INTERNET_DEFAULT_HTTPS_PORT) ||
                             (!from.secure && from.port == INTERNET_DEFAULT_HTTP_PORT);
    if (!defaultPort) authority += L":" + std::to_wstring(from.port);
    // Checked before the single slash: a scheme-relative target keeps the current scheme but may
    // name any host.
    if (location.starts_with(L"//")) return from.scheme + L":" + location;
    if (location.starts_with(L"/")) return authority + location;
    // The directory of the current path: from "/a/b/c?x=1" the base is "/a/b/", so "d" resolves to
    // "/a/b/d"; with no slash at all the base becomes empty.
    std::wstring base = from.pathAndQuery.substr(0, from.pathAndQuery.find(L'?'));
    base.resize(base.rfind(L'/') + 1);
    // A query-only target replaces just the query: "?y" from "/a/b/c?x=1" gives "/a/b/c?y".
    if (location.starts_with(L"?")) {
        return authority + from.pathAndQuery.substr(0, from.pathAndQuery.find(L'?')) + location;
    }
    return authority + base + location;
}

// The standard proxy variables, as curl reads them: http_proxy (lower case
// only) for http, https_proxy or HTTPS_PROXY for https, then all_proxy or
// ALL_PROXY; no_proxy or NO_PROXY lists hosts that go direct.
std::optional<std::wstring> envValue(std::initializer_list<const wchar_t*> names) {
    // Returns the first variable in the given order that is set and non-empty, so an empty
    // https_proxy falls through to HTTPS_PROXY.
    for (const wchar_t* name : names) {
        std::wstring v;
        if (readEnvironment(name, v) && !v.empty()) return v;
    }
    return std::nullopt;
}

// True when host matches an entry of the comma-separated no_proxy list: "*" matches every host,
// and an entry matches the host itself or any name ending in a dot plus the entry.
bool bypassed(const std::wstring& host) {
    auto list = envValue({L"no_proxy", L"NO_PROXY"});
    if (!list) return false;
    const std::wstring h = lower(host);
    size_t at = 0;
    while (at <= list->size()) {
        size_t comma = list->find(L',', at);
        std::wstring entry =
            list->substr(at, comma == std::wstring::npos ? std::wstring::npos : comma - at);
        // After the last entry, at moves past the end, which ends the loop; a trailing or doubled
        // comma yields an empty entry that is skipped.
        at = comma == std::wstring::npos ? list->size() + 1 : comma + 1;
        while (!entry.empty() && std::iswspace(entry.front())) entry.erase(0, 1);
        while (!entry.empty() && std::iswspace(entry.back())) entry.pop_back();
        if (entry == L"*") return true;
        if (!entry.empty() && entry.front() == L'.') entry.erase(0, 1);
        entry = lower(entry);
        if (entry.empty()) continue;
        if (h == entry || (h.size() > entry.size() && h.ends_with(L"." + entry))) return true;
    }
    return false;
}

// "host:port" of the proxy for `url`, none for a direct connection, or an
// error for a proxy WinHTTP cannot speak to (only HTTP proxies).
Result<std::optional<std::wstring>> proxyFor(const Url& url) {
    // https requests take https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY in that order; http ones
    // never read HTTP_PROXY.
    auto value = url.secure ? envValue({L"https_proxy", L"HTTPS_PROXY", L"all_proxy", L"ALL_PROXY"})
                            : envValue({L"http_proxy", L"all_proxy", L"ALL_PROXY"});
    // No variable set, or a host on the no_proxy list, means a direct connection: a success
    // holding no proxy.
    if (!value || bypassed(url.host)) return std::nullopt;
    std::wstring proxy = *value;
    // A scheme other than http fails the whole exchange; no scheme at all is taken as a bare host
    // and port.
    if (auto sep = proxy.find(L"://"); sep != std::wstring::npos) {
        if (lower(proxy.substr(0, sep)) != L"http") {
            return fail("proxy " + utf8FromWide(proxy) + ": only http:// proxies are supported");
        }
        proxy.erase(0, sep + 3);
    }
    if (auto slash = proxy.find(L'/'); slash != std::wstring::npos) proxy.resize(slash);
    if (auto at = proxy.rfind(L'@'); at != std::wstring::npos) proxy.erase(0, at + 1);
    if (proxy.empty()) return std::nullopt;
    return proxy;
}

// Case-insensitive test that a raw header line starts with name followed at once by a colon:
// "authorization: x" matches "Authorization", "Authorization : x" does not.
bool headerNamed(const std::string& line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

class WinHttpTransport final : public SiteTransport {
  public:
    // The session is opened with no proxy; a proxy is set per request later from the environment.
    // A failed open leaves session_ null, which perform reports on each call.
    WinHttpTransport(std::string baseURL, std::chrono::milliseconds timeout)
        : baseURL_(std::move(baseURL)),
          timeout_(timeout),
          session_(::WinHttpOpen(L"TELMIR/0.2.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {
        if (!session_) return;
        // TLS 1.2 and 1.3 where the system knows 1.3; Windows 7 needs 1.2
        // asked for.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000;
        // If the system rejects the combined flags, TLS 1.2 alone is set instead.
        if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            ::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                               sizeof protocols);
        }
    }

    SiteExchange perform(const SiteRequest& request) override;

  private:
    const std::string baseURL_;
    const std::chrono::milliseconds timeout_;
    Internet session_;
};

// Builds the address from baseURL_ plus request.path, then per hop connects, sends, and either
// follows a redirect by looping or reads the body and returns. transportError means no final
// answer was had; bodyError means an answer whose body failed.
SiteExchange WinHttpTransport::perform(const SiteRequest& request) {
    SiteExchange out;
    if (!session_) {
        out.transportError = lastHttpError();
        return out;
    }
    const auto deadline = Clock::now() + timeout_;
    // Milliseconds left to the one deadline, floored at 1 so a deadline already past still gives a
    // timeout of 1 ms rather than 0 or a negative count.
    auto remaining = [&]() -> DWORD {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return static_cast<DWORD>(std::max<int64_t>(left.count(), 1));
    };
    auto expired = [&] { return Clock::now() >= deadline; };
    // A wait that ended on its timeout is the deadline's, whatever code it
    // carries (Wine's response timeout answers WSAETIMEDOUT, a moment early).
    auto waitError = [&](DWORD err) {
        const bool timedOut = expired() || err == ERROR_WINHTTP_TIMEOUT || err == WSAETIMEDOUT;
        return httpError(timedOut ? ERROR_WINHTTP_TIMEOUT : err);
    };

    // baseURL_ and request.path are joined by plain concatenation, with no separator added.
    auto first = crack(wideFromUtf8(baseURL_ + request.path));
    if (!first) {
        out.transportError = Error("invalid site address: \"" + baseURL_ + request.path + "\"");
        return out;
    }
    Url url = *first;
    // Fixed from the first address: only an exchange that began on https refuses later http
    // targets; one begun on http may switch freely.
    const bool startedSecure = url.secure;
    const std::string* body = request.body;
    // A copy, because cross-origin redirects remove Authorization and method-changing ones remove
    // Content-Type for the hops that follow.
    std::vector<std::string> headers = request.headers;

    // Each hop uses a fresh connection and request; both handles close at the end of the
    // iteration, the request first since it is declared last.
    for (int hop = 0;; ++hop) {
        // Chosen again per hop, since a redirect can change scheme or host and with them the
        // variables read and the no_proxy match.
        auto proxy = proxyFor(url);
        if (!proxy) {
            out.transportError = proxy.error();
            return out;
        }
        Internet connection(::WinHttpConnect(session_.get(), url.host.c_str(), url.port, 0));
        if (!connection) {
            out.transportError = lastHttpError();
            return out;
        }
        // POST exactly when a body is present; once a redirect has dropped the body, the next hop
        // is a GET.
        Internet req(::WinHttpOpenRequest(connection.get(), body != nullptr ? L"POST" : L"GET",
                                          url.pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          url.secure ? WINHTTP_FLAG_SECURE : 0));
        if (!req) {
            out.transportError = lastHttpError();
            return out;
        }
        // WinHTTP must not follow redirects itself, or this loop would never see the 3xx and apply
        // its checks; cookies are neither stored nor sent.
        DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
        ::WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
        if (*proxy) {
            WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, (*proxy)->data(), nullptr};
            ::WinHttpSetOption(req.get(), WINHTTP_OPTION_PROXY, &info, sizeof info);
        }
        // Each wait gets what is left of the one deadline over the whole
        // exchange; the receive timeouts alone do not bound the wait for
        // the answer's head.
        DWORD left = remaining();
        ::WinHttpSetTimeouts(req.get(), static_cast<int>(left), static_cast<int>(left),
                             static_cast<int>(left), static_cast<int>(left));
        ::WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
        // ADD with REPLACE sets each line's header, replacing a header of that name already on the
        // request.
        for (const std::string& line : headers) {
            std::wstring wide = wideFromUtf8(line);
            ::WinHttpAddRequestHeaders(req.get(), wide.c_str(), static_cast<DWORD>(wide.size()),
                                       WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
        }
        // The whole body goes in the send call itself, as both the optional data and the total
        // length.
        const DWORD bodySize = body != nullptr ? static_cast<DWORD>(body->size()) : 0;
        if (!::WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  body != nullptr ? const_cast<char*>(body->data()) : nullptr,
                                  bodySize, bodySize, 0) ||
            !::WinHttpReceiveResponse(req.get(), nullptr)) {
            DWORD err = ::GetLastError();
            out.transportError = waitError(err);
            return out;
        }
        DWORD status = 0, size = sizeof status;
        if (!::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                   WINHTTP_NO_HEADER_INDEX)) {
            out.transportError = lastHttpError();
            return out;
        }

        // Only these five codes are redirects; one without a usable Location header is returned as
        // the final answer like any other status.
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        std::wstring location;
        if (redirect) {
            // The first query only learns the size in bytes; one wide character more is reserved
            // for the terminator, and after the real query bytes no longer counts it.
            DWORD bytes = 0;
            ::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                                  WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
            if (bytes > 0) {
                location.resize(bytes / sizeof(wchar_t) + 1);
                if (::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_LOCATION,
                                          WINHTTP_HEADER_NAME_BY_INDEX, location.data(), &bytes,
                                          WINHTTP_NO_HEADER_INDEX)) {
                    location.resize(bytes / sizeof(wchar_t));
                } else {
                    location.clear();
                }
            }
        }
        if (redirect && !location.empty()) {
            // Checked only when another hop is wanted: hops 0 to 9 follow their redirect, so the
            // tenth is still followed and the eleventh fails here.
            if (hop >= kMaxRedirects) {
                out.transportError =
                    Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
                return out;
            }
            auto next = crack(resolve(url, location));
            if (!next) {
                out.transportError =
                    Error("redirect to an unusable address: \"" + utf8FromWide(location) + "\"");
                return out;
            }
            if (startedSecure && !next->secure) {
                out.transportError = Error("redirect from https to http refused");
                return out;
            }
            // Compared with the address that answered, not the first, and the header removal below
            // is permanent, so a chain that leaves the origin and later returns has no
            // Authorization left.
            const bool sameOrigin = next->origin() == url.origin();
            if (request.sameOriginOnly && !sameOrigin) {
                out.transportError = Error("redirect to another site refused");
                return out;
            }
            if (!sameOrigin) {
                std::erase_if(headers,
                              [](const std::string& h) { return headerNamed(h, "Authorization"); });
            }
            // As browsers do: after 303, and 301 or 302 to a POST, the
            // next request is a GET without the body; 307 and 308 keep both.
            if (status == 303 || ((status == 301 || status == 302) && body != nullptr)) {
                // Dropping body is what turns the next hop into a GET; Content-Type goes with it
                // because nothing is sent.
                body = nullptr;
                std::erase_if(headers,
                              [](const std::string& h) { return headerNamed(h, "Content-Type"); });
            }
            url = *next;
            continue;
        }

        // From here on, answered and status stay set even when reading the body fails below.
        out.answered = true;
        out.status = static_cast<long>(status);
        // WinHTTP ends a body cut short as if it were whole.
        DWORD announced = 0;
        size = sizeof announced;
        // hasLength is false when no numeric Content-Length came, as with a chunked answer; then a
        // short body cannot be detected.
        const bool hasLength = ::WinHttpQueryHeaders(
            req.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &announced, &size, WINHTTP_NO_HEADER_INDEX);
        // Before every wait the receive timeout is set to what is left of the deadline, so a slow
        // body cannot outlast the exchange's limit.
        for (;;) {
            DWORD left2 = remaining();
            ::WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &left2, sizeof left2);
            DWORD available = 0;
            if (!::WinHttpQueryDataAvailable(req.get(), &available)) {
                out.bodyError = waitError(::GetLastError());
                return out;
            }
            // Zero available marks the end of the body; with 100 bytes announced and 60 read, the
            // error reports 40 bytes remaining and the partial body is discarded.
            if (available == 0) {
                if (hasLength && out.body.size() < announced) {
                    out.bodyError = Error("transfer closed with " +
                                          std::to_string(announced - out.body.size()) +
                                          " bytes remaining to read");
                    out.body.clear();
                }
                return out;
            }
            if (out.body.size() + available > kMaxBody) {
                out.bodyError = Error("answer body larger than 4 MiB");
                out.body.clear();
                return out;
            }
            const size_t at = out.body.size();
            out.body.resize(at + available);
            DWORD got = 0;
            // On a failed wait the bytes read so far stay in out.body beside the error.
            if (!::WinHttpReadData(req.get(), out.body.data() + at, available, &got)) {
                out.bodyError = waitError(::GetLastError());
                return out;
            }
            out.body.resize(at + got);
            // A read that finishes past the deadline ends with a timeout even if the body was
            // about to end, keeping the bytes read so far.
            if (expired()) {
                out.bodyError = httpError(ERROR_WINHTTP_TIMEOUT);
                return out;
            }
        }
    }
}

}  // namespace

// A session that fails to open still yields a transport object; its perform calls then report the
// error.
std::unique_ptr<SiteTransport> makeSiteTransport(std::string baseURL,
                                                 std::chrono::milliseconds timeout) {
    return std::make_unique<WinHttpTransport>(std::move(baseURL), timeout);
}

}  // namespace telmir
