// The headless host's request lines: every line gets exactly one answer,
// which is one line of valid JSON carrying the request's id (or null).
// Operations that stay inside the process run for real; those that would
// reach the site or the desktop stop at their argument checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "app.h"
#include "dispatcher.h"
#include "headless_protocol.h"

using namespace telmir;

namespace {

void checkAnswer(const std::string& line, const Json& id) {
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    Json answer = Json::parse(line, nullptr, false);
    if (!answer.is_object() || !answer.contains("ok") || answer["id"] != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<App> app = NewApp();
    static Dispatcher dispatcher(app);
    static const std::set<std::string> local = {"Mode", "SetMode", "SelectedNode", "SetNode"};

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string line; std::getline(in, line);) {
        if (isBlankLine(line)) continue;
        Json id;
        std::string call;
        Json args;
        if (auto bad = parseRequest(line, id, call, args)) {
            checkAnswer(answerLine(bad->id, false, bad->error), bad->id);
            continue;
        }
        CallOutcome outcome;
        const auto& ops = Dispatcher::operations();
        const bool known = std::find(ops.begin(), ops.end(), call) != ops.end();
        if (!known || local.contains(call) || !args.is_array() || args.size() > 2) {
            outcome = dispatcher.invoke(call, args);
        } else {
            outcome = CallOutcome{true, Json(call), {}};
        }
        checkAnswer(answerLine(id, outcome.ok, outcome.ok ? outcome.result : Json(outcome.error)),
                    id);
    }
    return 0;
}
