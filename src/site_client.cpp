#include "site_client.h"

#include <optional>
#include <utility>

#include "json_util.h"

namespace telmir {

namespace {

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

struct SiteClient::Impl {
    std::string baseURL;
    std::unique_ptr<SiteTransport> transport;
};

SiteClient::SiteClient(std::string baseURL, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->baseURL = baseURL;
    impl_->transport = makeSiteTransport(std::move(baseURL), timeout);
}

SiteClient::~SiteClient() = default;

const std::string& SiteClient::BaseURL() const {
    return impl_->baseURL;
}

Result<LoginResult> SiteClient::Login(const std::string& email, const std::string& password) const {
    // Keys in this order: "email" sorts before "password".
    Json doc = {{"email", email}, {"password", password}};
    std::string body = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    // A long body must not wait for "100 Continue".
    SiteExchange x =
        impl_->transport->perform({.path = "/api/app/login",
                                   .headers = {"Content-Type: application/json", "Expect:"},
                                   .body = &body,
                                   .sameOriginOnly = true});
    if (!x.answered) return failWrap("сайт недоступен", *x.transportError);

    // Fields that do not decode stay empty; the status decides.
    LoginResult result;
    if (!x.bodyError) decodeLoginFields(x.body, result);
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
    SiteExchange x =
        impl_->transport->perform({.path = "/api/app/connection", .headers = {bearer(token)}});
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
    SiteExchange x =
        impl_->transport->perform({.path = "/api/app/stats", .headers = {bearer(token)}});
    if (!x.answered) return fail(*x.transportError);
    if (x.status == 401) return fail(errUnauthorized());
    if (x.status != 200) return fail("stats: HTTP " + std::to_string(x.status));
    if (x.bodyError) return fail(*x.bodyError);
    return decodeStatsResponse(x.body);
}

}  // namespace telmir
