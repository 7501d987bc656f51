#include "dispatcher.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

CallOutcome success(Json result) {
    return CallOutcome{true, std::move(result), {}};
}
CallOutcome failure(std::string text) {
    return CallOutcome{false, nullptr, std::move(text)};
}

template <class T>
CallOutcome fromResult(const Result<T>& r) {
    if (!r) return failure(r.error().text());
    return success(toJson(*r));
}

CallOutcome fromResult(const Result<void>& r) {
    if (!r) return failure(r.error().text());
    return success(nullptr);
}

template <class T>
CallOutcome fromResult(const Result<std::optional<T>>& r) {
    if (!r) return failure(r.error().text());
    if (!r->has_value()) return success(nullptr);
    return success(toJson(**r));
}

Json nodesJson(const std::vector<NodeInfo>& nodes) {
    Json list = Json::array();
    for (const NodeInfo& n : nodes) list.push_back(::toJson(n));
    return list;
}

struct Operation {
    const char* name;
    size_t arity;
    CallOutcome (*run)(App& app, const std::vector<std::string>& args);
};

const Operation kOperations[] = {
    {"Account", 0, [](App& a, const auto&) { return success(toJson(a.Account())); }},
    {"Login", 2, [](App& a, const auto& v) { return fromResult(a.Login(v[0], v[1])); }},
    {"Logout", 0, [](App& a, const auto&) { return fromResult(a.Logout()); }},
    {"Connect", 0, [](App& a, const auto&) { return fromResult(a.Connect()); }},
    {"Disconnect", 0, [](App& a, const auto&) { return fromResult(a.Disconnect()); }},
    {"Status", 0, [](App& a, const auto&) { return success(toJson(a.Status())); }},
    {"Mode", 0, [](App& a, const auto&) { return success(Json(a.Mode())); }},
    {"SetMode", 1, [](App& a, const auto& v) { return fromResult(a.SetMode(v[0])); }},
    {"Nodes", 0,
     [](App& a, const auto&) {
         auto r = a.Nodes();
         if (!r) return failure(r.error().text());
         if (!r->has_value()) return success(nullptr);
         return success(nodesJson(**r));
     }},
    {"SelectedNode", 0, [](App& a, const auto&) { return success(Json(a.SelectedNode())); }},
    {"SetNode", 1,
     [](App& a, const auto& v) {
         a.SetNode(v[0]);
         return success(nullptr);
     }},
    {"GetStats", 0, [](App& a, const auto&) { return fromResult(a.GetStats()); }},
};

}  // namespace

// Tasks are threads that the dispatcher joins once they have ended (at the
// next dispatch, or in waitIdle), so nothing of a call outlives waitIdle.
struct Dispatcher::Impl {
    std::shared_ptr<App> app;
    std::mutex mu;
    std::condition_variable idle;
    size_t inFlight = 0;
    std::unordered_map<std::thread::id, std::thread> tasks;  // started, not yet joined
    std::vector<std::thread::id> ended;                      // ran to their last step

    // Takes the threads of ended tasks out for joining (under mu).
    std::vector<std::thread> takeEnded(bool all) {
        std::vector<std::thread> out;
        if (all) {
            for (auto& [id, t] : tasks) out.push_back(std::move(t));
            tasks.clear();
            ended.clear();
            return out;
        }
        std::erase_if(ended, [&](std::thread::id id) {
            auto it = tasks.find(id);
            if (it == tasks.end()) return false;  // not registered yet
            out.push_back(std::move(it->second));
            tasks.erase(it);
            return true;
        });
        return out;
    }

    ~Impl() {
        // Only reached when the last task held the last reference: that task
        // (and any other still here) is on its way out and cannot be joined
        // from itself.
        for (auto& [id, t] : tasks) {
            if (t.joinable()) t.detach();
        }
    }
};

Dispatcher::Dispatcher(std::shared_ptr<App> app) : impl_(std::make_shared<Impl>()) {
    impl_->app = std::move(app);
}

// Calls still in flight keep Impl and the App alive on their own tasks; a
// window that closes does not wait for them.
Dispatcher::~Dispatcher() = default;

const std::vector<std::string>& Dispatcher::operations() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const Operation& op : kOperations) v.emplace_back(op.name);
        return v;
    }();
    return names;
}

namespace {

CallOutcome invokeOn(App& app, std::string_view name, const Json& args) {
    const Operation* op = nullptr;
    for (const Operation& candidate : kOperations) {
        if (name == candidate.name) op = &candidate;
    }
    if (op == nullptr) return failure("unknown operation: " + std::string(name));

    const std::string prefix = "App." + std::string(name) + ": ";
    if (!args.is_array()) return failure(prefix + "arguments must be a JSON array");
    if (args.size() != op->arity) {
        return failure(prefix + "expected " + std::to_string(op->arity) + " argument" +
                       (op->arity == 1 ? "" : "s") + ", got " + std::to_string(args.size()));
    }
    std::vector<std::string> values;
    values.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        if (!args[i].is_string()) {
            return failure(prefix + "argument " + std::to_string(i + 1) + " must be a string");
        }
        values.push_back(args[i].get<std::string>());
    }
    try {
        return op->run(app, values);
    } catch (const std::exception& e) {
        // Nothing should throw here; keep a stray one from ending the process.
        return failure(prefix + e.what());
    }
}

}  // namespace

CallOutcome Dispatcher::invoke(std::string_view name, const Json& args) {
    return invokeOn(*impl_->app, name, args);
}

void Dispatcher::dispatch(std::string name, Json args, std::function<void(CallOutcome)> done) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(impl_->mu);
        ++impl_->inFlight;
        ended = impl_->takeEnded(false);
    }
    for (auto& t : ended) t.join();

    auto finish = [](Impl& impl, const std::function<void(CallOutcome)>& callback,
                     CallOutcome outcome, bool onTask) {
        if (callback) callback(std::move(outcome));
        {
            std::lock_guard lock(impl.mu);
            --impl.inFlight;
            if (onTask) impl.ended.push_back(std::this_thread::get_id());
        }
        impl.idle.notify_all();
    };
    // A thread per call: a call that waits for a silent site holds only its
    // own thread. The task keeps Impl (and with it the App) alive.
    const std::string label = "App." + name;
    auto task = [impl = impl_, name = std::move(name), args = std::move(args), done, finish] {
        finish(*impl, done, invokeOn(*impl->app, name, args), true);
    };
    try {
        std::thread thread(std::move(task));
        const auto id = thread.get_id();
        std::lock_guard lock(impl_->mu);
        impl_->tasks.emplace(id, std::move(thread));
    } catch (const std::system_error& e) {
        finish(*impl_, done, failure(label + ": cannot start a task: " + e.what()), false);
    }
}

void Dispatcher::waitIdle() {
    std::vector<std::thread> all;
    {
        std::unique_lock lock(impl_->mu);
        impl_->idle.wait(lock, [&] { return impl_->inFlight == 0; });
        all = impl_->takeEnded(true);
    }
    for (auto& t : all) t.join();
}
