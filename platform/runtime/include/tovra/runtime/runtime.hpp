#pragma once
// The runtime: one io_context with its worker threads, and a pool for blocking calls.
//
// Usage:
//   tovra::rt::Runtime runtime({.worker_threads = 2});
//   auto [tx, rx] = tovra::rt::mpsc::channel<int>(64);
//   auto handle = runtime.spawn([](auto rx) -> tovra::rt::Task<int> {
//       int sum = 0;
//       while (auto v = co_await rx.recv()) sum += *v;     // ends when every sender is gone
//       co_return sum;
//   }(std::move(rx)));
//   auto bytes = co_await runtime.spawn_blocking([] { return read_file(); });   // in a task
//   auto r = co_await tovra::rt::timeout(2s, some_task());  // r: std::expected<T, Elapsed>
//   auto sum = runtime.block_on(handle.join());              // GTK thread or tests only
//
//   auto ev = co_await tovra::rt::select(tovra::rt::biased, rx.recv_source(),
//                                        tovra::rt::Deadline{at});       // first ready wins
//   tovra::rt::ScopeGuard g([&] { cleanup(); });  // runs even when the task is aborted
//
// Coroutine lambdas: pass what they use as parameters, never as captures (the lambda object is
// gone before the task runs). g++ 12: never co_await inside a conditional (?:) expression; it
// destroys the temporary awaitable twice. Await into a local first.
//
// Every primitive (queues, one-shot, watch, broadcast, AsyncMutex, Notify, Semaphore,
// CancellationToken) is thread-safe: it may be used from tasks, the GTK thread and plain threads;
// a waiting task is resumed on its own executor. Tasks run on their own strand, so a task never
// runs on two threads at once. Errors are values; a task that throws is reported to its
// JoinHandle as a panic, never rethrown into the runtime.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "tovra/runtime/broadcast.hpp"
#include "tovra/runtime/cancel.hpp"
#include "tovra/runtime/detail/blocking_pool.hpp"
#include "tovra/runtime/mpsc.hpp"
#include "tovra/runtime/oneshot.hpp"
#include "tovra/runtime/scope_guard.hpp"
#include "tovra/runtime/select.hpp"
#include "tovra/runtime/sync.hpp"
#include "tovra/runtime/task.hpp"
#include "tovra/runtime/watch.hpp"

namespace tovra::rt {

struct RuntimeOptions {
    std::size_t worker_threads = 0;  // 0: one per processor, at least 2
    // The blocking pool starts a thread for a job when none is idle, so a job never waits behind
    // long ones (transfers) until this many run at once; beyond it jobs queue. A pool thread
    // idle for blocking_idle ends.
    std::size_t blocking_threads = 512;
    Duration blocking_idle = std::chrono::seconds(10);
    // How long shutdown() waits for aborted tasks to unwind before it drops their frames.
    Duration shutdown_grace = std::chrono::seconds(5);
};

class Runtime {
  public:
    Runtime() : Runtime(RuntimeOptions{}) {}
    explicit Runtime(RuntimeOptions options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Aborts every task, waits for them to unwind (destructors run), stops the workers and the
    // blocking pool (a blocking call still running is waited for). Idempotent. Never call it on a
    // runtime thread: the process aborts with a message.
    void shutdown();

    Executor executor() const { return io_->get_executor(); }
    // True on the runtime's worker threads.
    bool in_runtime_thread() const { return io_ && io_->get_executor().running_in_this_thread(); }

    // Starts the task on its own strand. After shutdown the handle reports Aborted at once.
    template <class T>
    JoinHandle<T> spawn(Task<T> task) {
        auto st = std::make_shared<detail::TaskState<T>>();
        std::shared_ptr<detail::TaskControl> control;
        if (!track(st, control)) {
            st->finish(std::unexpected(JoinError{JoinError::Kind::Aborted, "the runtime stopped"}));
            return JoinHandle<T>(std::move(st));
        }
        detail::launch_attached<T>(control, st, std::move(task));
        return JoinHandle<T>(std::move(st));
    }

    // Runs fn on the blocking pool and answers its result to the awaiting task; an exception of
    // fn is rethrown in the task (a panic of that task). If the task is aborted meanwhile, fn
    // still runs to its end and its result is dropped.
    template <class F>
    Task<std::invoke_result_t<F>> spawn_blocking(F fn) {
        using R = std::invoke_result_t<F>;
        using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        using Outcome = std::variant<std::exception_ptr, Stored>;
        auto slot = std::make_shared<detail::Slot<Outcome>>(
            +[]() -> Outcome { return std::make_exception_ptr(std::logic_error("taken twice")); });
        blocking_->post([slot, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    (void)slot->put(Outcome(std::in_place_index<1>));
                } else {
                    (void)slot->put(Outcome(std::in_place_index<1>, fn()));
                }
            } catch (...) {
                (void)slot->put(Outcome(std::in_place_index<0>, std::current_exception()));
            }
        });
        ScopeGuard forget([&slot] { slot->drop_taker(); });
        Outcome out = co_await detail::wait(slot->source());
        if (out.index() == 0) {
            std::rethrow_exception(std::get<0>(out));
        }
        if constexpr (!std::is_void_v<R>) {
            co_return std::move(std::get<1>(out));
        }
    }

    // Runs the task and blocks the calling thread until it ends. For the GTK thread, plain
    // threads and tests only, never on a runtime thread: there it would deadlock, so it answers
    // an Aborted error at once without running the task.
    template <class T>
    JoinResult<T> block_on(Task<T> task) {
        if (in_runtime_thread()) {
            return std::unexpected(
                JoinError{JoinError::Kind::Aborted, "block_on called on a runtime thread"});
        }
        auto handle = spawn(std::move(task));
        return detail::block_wait(handle.join_source());
    }

  private:
    // Lists the task and gives it its control (on a new strand), both under the list's lock:
    // shutdown's abort reads the control of every listed task, also of one that another thread
    // is spawning at that moment. False once the runtime is stopping.
    bool track(const std::shared_ptr<detail::TaskStateBase>& st,
               std::shared_ptr<detail::TaskControl>& control);
    void refuse_on_runtime_thread(const char* what) const;
    void unlist(detail::TaskStateBase* st);

    RuntimeOptions options_;
    mutable std::optional<asio::io_context> io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::optional<detail::BlockingPool> blocking_;
    std::vector<std::thread> workers_;

    std::mutex tasks_mutex_;
    std::condition_variable tasks_cv_;
    detail::TaskStateBase* tasks_ = nullptr;  // running tasks, linked through their states
    bool stopping_ = false;
    bool stopped_ = false;
};

}  // namespace tovra::rt
