// Decoding of the site's wire records and encoding helpers for page records.
//
// Wire rules: a key matches exactly or, failing that, without regard to
// letter case; missing or null leaves the field as it is; a value of the wrong
// JSON type fails the decoding; integers are signed 64-bit.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "errors.h"

namespace telmir {

using Json = nlohmann::json;

// Parses the first JSON value of `body`; trailing data is ignored.
// The error text is nlohmann's own.
Result<Json> parseFirstJsonValue(std::string_view body);

// Finds `key` in object `obj`: exact match first, then case-insensitive
// (ASCII). Returns nullptr when absent or null.
const Json* findWireKey(const Json& obj, std::string_view key);

// Field decoders: absent/null leaves `out` untouched; wrong type fails.
Result<void> decodeString(const Json& obj, std::string_view key, std::string& out);
Result<void> decodeInt64(const Json& obj, std::string_view key, int64_t& out);
Result<void> decodeBool(const Json& obj, std::string_view key, bool& out);
// Fails unless `v` is an object (null is accepted as an empty record).
Result<void> requireObject(const Json& v);

// Whether `v` holds arrays or objects more than `limit` levels deep. Looks
// without recursion, so any depth that parsed can be asked about; copying
// such a value would recurse once per level.
bool nestedDeeperThan(const Json& v, size_t limit);

// The arguments of a page call: never deeper than an array of plain values,
// with some room.
inline constexpr size_t kMaxArgsDepth = 8;

// Two-space indented text, members already in ascending key order
// (nlohmann::json's object is a std::map).
std::string dumpIndented(const Json& doc);

}  // namespace telmir
