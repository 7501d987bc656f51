#include "dispatcher.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace telmir {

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
    for (const NodeInfo& n : nodes) list.push_back(telmir::toJson(n));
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

// Calls run on worker threads: a call is handed to an idle worker, or to a
// new one when none is idle, so a call seldom waits behind another one (a
// call that waits 15 s for a silent site holds only its own worker). Idle
// workers stay for the next calls, which spares a thread start per call.
// Their number is bounded: the page has a few calls out at a time (one
// statistics call a second, each waiting at most 15 s), and a flood of calls
// must queue, not make a thread each.
constexpr size_t kMaxWorkers = 24;
struct Dispatcher::Impl {
    std::shared_ptr<App> app;
    std::mutex mu;
    std::condition_variable work;  // a job is queued, or stopping
    std::condition_variable idle;  // inFlight reached 0
    struct Job {
        std::function<CallOutcome()> run;
        std::function<void(CallOutcome)> done;
    };
    std::deque<Job> queue;
    size_t idleWorkers = 0;
    size_t inFlight = 0;
    bool stopping = false;
    std::vector<std::thread> workers;

    // Each worker holds Impl (and so the App) until it ends.
    static void workerLoop(std::shared_ptr<Impl> self) {
        std::unique_lock lock(self->mu);
        ++self->idleWorkers;
        while (true) {
            self->work.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
            --self->idleWorkers;
            if (self->queue.empty()) return;  // stopping
            Job job = std::move(self->queue.front());
            self->queue.pop_front();
            lock.unlock();
            CallOutcome outcome = job.run();
            // Free for the next call before the answer goes out, so a caller
            // that sends its next call on reading this answer finds this
            // worker instead of starting another.
            lock.lock();
            ++self->idleWorkers;
            lock.unlock();
            if (job.done) job.done(std::move(outcome));
            job = {};  // the call's captures go before it counts as done
            lock.lock();
            if (--self->inFlight == 0) self->idle.notify_all();
        }
    }

    ~Impl() {
        // Reached on a worker only when the Dispatcher let go while calls
        // were in flight; those workers end on their own.
        for (auto& t : workers) {
            if (t.joinable()) t.detach();
        }
    }
};

Dispatcher::Dispatcher(std::shared_ptr<App> app) : impl_(std::make_shared<Impl>()) {
    impl_->app = std::move(app);
}

// With nothing in flight the workers are idle and are joined here, so the App
// is released on this thread. Calls still in flight (a window that closes)
// are not waited for: their workers keep Impl and the App until they end.
Dispatcher::~Dispatcher() {
    std::vector<std::thread> workers;
    bool join;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        join = impl_->inFlight == 0;
        if (join) workers = std::move(impl_->workers);
    }
    impl_->work.notify_all();
    for (auto& t : workers) t.join();
}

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
    Impl::Job job{[app = impl_->app, name = std::move(name), args = std::move(args)] {
                      return invokeOn(*app, name, args);
                  },
                  std::move(done)};
    bool needWorker;
    {
        std::lock_guard lock(impl_->mu);
        ++impl_->inFlight;
        impl_->queue.push_back(std::move(job));
        needWorker =
            impl_->queue.size() > impl_->idleWorkers && impl_->workers.size() < kMaxWorkers;
    }
    if (!needWorker) {
        impl_->work.notify_one();
        return;
    }
    try {
        std::thread worker(&Impl::workerLoop, impl_);
        std::lock_guard lock(impl_->mu);
        impl_->workers.push_back(std::move(worker));
    } catch (const std::system_error& e) {
        // No new thread: the call waits for the next worker that comes free,
        // or, when there is no worker at all, is answered with the reason
        // (running it here could hold the window's thread for 15 s).
        std::optional<Impl::Job> orphan;
        {
            std::lock_guard lock(impl_->mu);
            if (impl_->workers.empty() && !impl_->queue.empty()) {
                orphan = std::move(impl_->queue.front());
                impl_->queue.pop_front();
            }
        }
        if (!orphan) {
            impl_->work.notify_one();
            return;
        }
        if (orphan->done) orphan->done(failure(std::string("no thread for the call: ") + e.what()));
        orphan.reset();
        std::lock_guard lock(impl_->mu);
        if (--impl_->inFlight == 0) impl_->idle.notify_all();
    }
}

void Dispatcher::waitIdle() {
    std::unique_lock lock(impl_->mu);
    impl_->idle.wait(lock, [&] { return impl_->inFlight == 0; });
}

}  // namespace telmir
