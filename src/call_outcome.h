// What one call of the page's operations comes back with, for any host of
// the page: JSON or an error text.
#pragma once

#include <string>

#include "json_util.h"

namespace telmir {

struct CallOutcome {
    bool ok = false;
    Json result;        // null for an absent record/list or no result
    std::string error;  // the error's text when !ok
};

}  // namespace telmir
