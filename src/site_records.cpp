/*
 * Decodes the site's JSON answers into the login, connection and stats records. Each decoder
 * parses the first JSON value in the body and requires an object. A JSON null is also let through
 * and leaves the record at its defaults. A fill function then decodes every field and reports the
 * first failure. decodeRecord drops the partly filled record on failure, while decodeLoginFields
 * keeps whatever was filled and ignores the error.
 */
#include "site_records.h"

#include "json_util.h"

namespace telmir {

namespace {

// The fill functions decode every field they can and return the first
// failure, like a decoder that skips the fields it cannot fill.
Result<void> firstError(std::initializer_list<Result<void>> results) {
    // Every result here was computed beforehand as an argument, left to right, so every field was
    // already attempted. This loop only picks the first failure in argument order.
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
    // A list item that is not an object fails here and its record stays at defaults.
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
    // A missing "endpoints" key is no error and leaves the list untouched.
    if (list == nullptr) return {};
    if (!list->is_array()) {
        return fail("[json.exception.type_error.302] type must be array, but is " +
                    std::string(list->type_name()) + " (member \"endpoints\")");
    }
    Result<void> first;
    // Failing items are still kept: an array of three with a bad second item yields three records
    // plus the second item's error.
    out.clear();
    for (const Json& item : *list) {
        EndpointInfo e;
        auto r = fillEndpoint(item, e);
        // Once first holds a failure it is no longer truthy, so later errors do not replace it.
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
    // A JSON null skips fill entirely and returns success with default fields.
    if (doc->is_null()) return {};
    return fill(*doc, out);
}

template <class Record>
Result<Record> decodeRecord(std::string_view body, Result<void> (*fill)(const Json&, Record&)) {
    Record out;
    // On any failure only the error is returned, and the partly filled record is discarded.
    if (auto ok = decodeInto(body, out, fill); !ok) return fail(ok.error());
    return out;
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

// Login judges by HTTP status, so fields that did decode, such as the site's error text, still
// reach it when another field is malformed.
void decodeLoginFields(std::string_view body, LoginResult& out) {
    (void)decodeInto<LoginResult>(body, out, fillLogin);
}

}  // namespace telmir
