// The binding contract between the page and App, independent of any window:
// an operation name plus a JSON array of arguments in, JSON or an error text
// out. Each call runs on a task of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "call_outcome.h"
#include "json_util.h"

namespace telmir {

class Dispatcher {
  public:
    explicit Dispatcher(std::shared_ptr<App> app);
    ~Dispatcher();

    // The twelve bound operation names.
    static const std::vector<std::string>& operations();

    // Runs synchronously on the caller's thread (argument checks included).
    CallOutcome invoke(std::string_view name, const Json& args);
    // Runs `invoke` on a task of its own; `done` is called on that task.
    void dispatch(std::string name, Json args, std::function<void(CallOutcome)> done);
    // Blocks until every dispatched call has called its `done`.
    void waitIdle();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace telmir
