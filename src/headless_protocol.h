// The headless host's line protocol: one JSON request per line in, one JSON
// answer per line out.
#pragma once

#include <optional>
#include <string>

#include "json_util.h"

namespace telmir {

struct BadRequest {
    Json id;  // null when the request has none
    std::string error;
};

// Lines of blanks only are skipped.
bool isBlankLine(const std::string& line);

// Checks one request line; on success fills `id`, `call` and `args` (an
// empty array when absent or null), otherwise returns the answer to send.
std::optional<BadRequest> parseRequest(const std::string& line, Json& id, std::string& call,
                                       Json& args);

// The answer line, members in protocol order (id, ok, then result or
// error), ending in a line break; invalid UTF-8 is replaced.
std::string answerLine(const Json& id, bool ok, const Json& resultOrError);

}  // namespace telmir
