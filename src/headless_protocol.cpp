/*
 * Reads and writes the headless host's JSON lines: parseRequest checks a request step by step and
 * stops at the first failure, echoing the id once it is known, while answerLine builds the answer
 * by hand so its members keep protocol order.
 */
#include "headless_protocol.h"

namespace telmir {

std::string answerLine(const Json& id, bool ok, const Json& resultOrError) {
    auto dump = [](const Json& v) {
        // Output is compact, and replacing invalid UTF-8 keeps dump from throwing on bad strings.
        return v.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    return "{\"id\":" + dump(id) + (ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"error\":") +
           dump(resultOrError) + "}\n";
}

bool isBlankLine(const std::string& line) {
    return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::optional<BadRequest> parseRequest(const std::string& line, Json& id, std::string& call,
                                       Json& args) {
    // Parsing without exceptions yields a discarded value on bad input instead of throwing.
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded()) return BadRequest{nullptr, "request is not valid JSON"};
    if (!request.is_object()) return BadRequest{nullptr, "request must be a JSON object"};
    auto idIt = request.find("id");
    if (idIt == request.end() || !idIt->is_number()) {
        return BadRequest{nullptr, "request needs a numeric \"id\""};
    }
    // From here on, every failure echoes this id so the caller can match the answer to its
    // request.
    id = *idIt;
    auto callIt = request.find("call");
    if (callIt == request.end() || !callIt->is_string()) {
        return BadRequest{id, "request needs a string \"call\""};
    }
    call = callIt->get<std::string>();
    auto argsIt = request.find("args");
    if (argsIt == request.end() || argsIt->is_null()) {
        args = Json::array();
    } else if (!argsIt->is_array()) {
        return BadRequest{id, "\"args\" must be a JSON array"};
    } else if (nestedDeeperThan(*argsIt, kMaxArgsDepth)) {
        return BadRequest{id, "bad request: \"args\" nested too deeply"};
    } else {
        args = std::move(*argsIt);  // a copy would recurse once per level
    }
    return std::nullopt;
}

}  // namespace telmir
