/*
 * Turns request bodies and wire records into values. The first JSON value of a body is parsed, and
 * keys are looked up exactly and then case-insensitively. Typed field decoders copy a present,
 * non-null value into the caller's variable, or fail with text worded as nlohmann's errors. Output
 * is indented text, and a non-recursive depth check guards nested input.
 */
#include "json_util.h"

#include <limits>
#include <sstream>
#include <utility>
#include <vector>

namespace telmir {

namespace {
// ASCII folding only: bytes 0x80 and above must match exactly, so "ID" equals "id" but accented
// letters never fold.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Worded as nlohmann's own type errors, naming the member.
std::string typeError(std::string_view key, std::string_view want, const Json& v) {
    return "[json.exception.type_error.302] type must be " + std::string(want) + ", but is " +
           std::string(v.type_name()) + " (member \"" + std::string(key) + "\")";
}
}  // namespace

Result<Json> parseFirstJsonValue(std::string_view body) {
    // The stream form parses non-strictly: it stops after the first value.
    try {
        // The view is copied into the stream; a parse error surfaces as a Json::exception, caught
        // below.
        std::istringstream in{std::string(body)};
        Json v;
        in >> v;
        return v;
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

const Json* findWireKey(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const Json* found = nullptr;
    // An exact match wins; otherwise the first case-insensitive match in key order wins, so with
    // members "ID" and "Id" a lookup of "id" finds "ID", as 'D' sorts before 'd'.
    if (auto it = obj.find(key); it != obj.end()) {
        found = &*it;
    } else {
        for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
            if (equalsIgnoreCase(it2.key(), key)) {
                found = &*it2;
                break;
            }
        }
    }
    if (found == nullptr || found->is_null()) return nullptr;
    return found;
}

Result<void> decodeString(const Json& obj, std::string_view key, std::string& out) {
    const Json* v = findWireKey(obj, key);
    if (v == nullptr) return {};
    if (!v->is_string()) return fail(typeError(key, "string", *v));
    out = v->get_ref<const std::string&>();
    return {};
}

Result<void> decodeInt64(const Json& obj, std::string_view key, int64_t& out) {
    const Json* v = findWireKey(obj, key);
    if (v == nullptr) return {};
    // A parsed non-negative integer is stored as unsigned and takes the next branch; a float such
    // as 1.0 matches neither branch and fails as not an integer.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<int64_t>();
        return {};
    }
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        // 9223372036854775807 passes, 9223372036854775808 fails.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return fail("[json.exception.out_of_range.406] number " + std::to_string(u) +
                        " overflows int64 (member \"" + std::string(key) + "\")");
        }
        out = static_cast<int64_t>(u);
        return {};
    }
    return fail(typeError(key, "integer", *v));
}

Result<void> decodeBool(const Json& obj, std::string_view key, bool& out) {
    const Json* v = findWireKey(obj, key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return fail(typeError(key, "boolean", *v));
    out = v->get<bool>();
    return {};
}

Result<void> requireObject(const Json& v) {
    if (v.is_object() || v.is_null()) return {};
    return fail("[json.exception.type_error.302] type must be object, but is " +
                std::string(v.type_name()));
}

std::string dumpIndented(const Json& doc) {
    // Invalid UTF-8 in outside input is replaced rather than thrown on.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool nestedDeeperThan(const Json& v, size_t limit) {
    std::vector<std::pair<const Json*, size_t>> todo{{&v, 1}};
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        if (!node->is_structured()) continue;
        // The root counts as level 1 and scalars are skipped before the check, so with limit 1,
        // [1] passes and [[1]] fails.
        if (depth > limit) return true;
        for (const Json& child : *node) todo.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace telmir
