#include "tovra/runtime/runtime.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovra::rt {

Runtime::Runtime(RuntimeOptions options) : options_(options) {
    std::size_t workers = options_.worker_threads;
    if (workers == 0) {
        workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    }
    io_.emplace(static_cast<int>(workers));
    work_.emplace(io_->get_executor());
    blocking_.emplace(options_.blocking_threads, options_.blocking_idle);
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { io_->run(); });
    }
}

Runtime::~Runtime() {
    shutdown();
}

// A task's strand is scheduled as a continuation of whatever a worker thread is running when it
// hands the strand work: the strand runs next on that worker (once the current handler returns)
// instead of waking another one. Waking a waiter already works this way (a deferred resume); this
// covers the rest of a task's own steps, above all the step after a task that ended without
// suspending, which co_spawn always posts. Posted to another worker, that step freed the task's
// frame, state and strand there while the spawner kept allocating the next ones: every allocation
// then missed both threads' caches and took the allocator's lock. Posts from threads outside the
// runtime are unchanged, and a worker that takes a handler while more wait still wakes another.
namespace {

Executor task_strand(asio::io_context& io) {
    return asio::prefer(asio::make_strand(io.get_executor()),
                        asio::execution::relationship.continuation);
}

}  // namespace

bool Runtime::track(const std::shared_ptr<detail::TaskStateBase>& st,
                    std::shared_ptr<detail::TaskControl>& control) {
    std::lock_guard lock(tasks_mutex_);
    if (stopping_) {
        return false;
    }
    control = std::make_shared<detail::TaskControl>(task_strand(*io_));
    st->attach(control);
    detail::TaskStateBase* task = st.get();
    task->listed_prev = nullptr;
    task->listed_next = tasks_;
    if (tasks_ != nullptr) {
        tasks_->listed_prev = task;
    }
    tasks_ = task;
    task->on_finish = [this, task] {
        std::lock_guard inner(tasks_mutex_);
        unlist(task);
        if (tasks_ == nullptr) {
            tasks_cv_.notify_all();
        }
    };
    return true;
}

void Runtime::unlist(detail::TaskStateBase* st) {
    (st->listed_prev != nullptr ? st->listed_prev->listed_next : tasks_) = st->listed_next;
    if (st->listed_next != nullptr) {
        st->listed_next->listed_prev = st->listed_prev;
    }
    st->listed_prev = st->listed_next = nullptr;
}

void Runtime::refuse_on_runtime_thread(const char* what) const {
    if (in_runtime_thread()) {
        std::fprintf(stderr, "tovra runtime: %s called on a runtime thread\n", what);
        std::abort();
    }
}

void Runtime::shutdown() {
    refuse_on_runtime_thread("shutdown");
    std::vector<std::shared_ptr<detail::TaskStateBase>> alive;
    {
        std::lock_guard lock(tasks_mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        for (auto* st = tasks_; st != nullptr; st = st->listed_next) {
            alive.push_back(st->shared_from_this());
        }
    }
    for (auto& st : alive) {
        st->abort();
    }
    alive.clear();
    {
        std::unique_lock lock(tasks_mutex_);
        tasks_cv_.wait_for(lock, options_.shutdown_grace, [this] { return tasks_ == nullptr; });
    }
    blocking_->join();
    work_.reset();
    io_->stop();
    for (auto& t : workers_) {
        t.join();
    }
    workers_.clear();
    // Destroying the context destroys the frames of tasks that did not unwind in time.
    io_.reset();
    blocking_.reset();
    {
        std::lock_guard lock(tasks_mutex_);
        // What is still listed is kept by frames that never end; they no longer report here.
        while (tasks_ != nullptr) {
            auto* st = tasks_;
            st->on_finish = nullptr;
            unlist(st);
        }
        stopped_ = true;
    }
}

}  // namespace tovra::rt
