#pragma once
// Tasks: join handles, timers and timeouts.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <string>
#include <system_error>

#include "tovra/runtime/detail/slot.hpp"
#include "tovra/runtime/scope_guard.hpp"
#include "tovra/runtime/select.hpp"

namespace tovra::rt {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// How a task ended when it did not return normally.
struct JoinError {
    enum class Kind {
        Panicked,  // it threw
        Aborted,   // abort() was called, or the runtime stopped before it ended
    };
    Kind kind = Kind::Aborted;
    std::string detail;

    bool is_panic() const noexcept { return kind == Kind::Panicked; }
    bool is_aborted() const noexcept { return kind == Kind::Aborted; }
    std::string message() const {
        if (kind == Kind::Panicked) {
            return "task panicked: " + detail;
        }
        return detail.empty() ? std::string("task was aborted") : "task was aborted: " + detail;
    }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

// What aborting a task needs: its strand and the signal bound to it. Owned by the running task
// (its completion handler), so that nothing of the executor outlives the runtime through a
// JoinHandle.
struct TaskControl {
    explicit TaskControl(Executor s) : strand(std::move(s)) {}
    Executor strand;
    asio::cancellation_signal signal;
};

// The part of a task's state that does not depend on its result type.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
  public:
    TaskStateBase() = default;
    virtual ~TaskStateBase() = default;
    TaskStateBase(const TaskStateBase&) = delete;
    TaskStateBase& operator=(const TaskStateBase&) = delete;

    bool is_finished() const noexcept { return finished_.load(std::memory_order_acquire); }
    bool abort_requested() const noexcept {
        return abort_requested_.load(std::memory_order_acquire);
    }

    // Asks the task to end at its next suspension. The signal is raised on the task's strand,
    // and only once the task has taken its first step there: raised before it (a shutdown aborts
    // a task that another thread is just starting), the start itself would throw the
    // cancellation out of the worker thread and end the process. Until then the raise waits on
    // the strand behind the first step.
    void abort() {
        if (is_finished() || abort_requested_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        if (auto control = control_.lock()) {
            raise_when_started(std::move(control), shared_from_this());
        }
    }
    // Called by the task on its strand when it takes its first step.
    void mark_started() noexcept { started_.store(true, std::memory_order_release); }

    void attach(const std::shared_ptr<TaskControl>& control) { control_ = control; }
    std::exception_ptr panic() const { return panic_; }

    // Called once when the task has ended (the runtime drops it from its list).
    std::move_only_function<void()> on_finish;
    // The runtime's list of running tasks, guarded by its lock. A listed task is alive: its
    // frame keeps the state until the task has ended and left the list.
    TaskStateBase* listed_prev = nullptr;
    TaskStateBase* listed_next = nullptr;

  protected:
    void mark_finished() {
        finished_.store(true, std::memory_order_release);
        if (on_finish) {
            auto f = std::move(on_finish);
            on_finish = nullptr;
            f();
        }
    }

    std::exception_ptr panic_;

  private:
    static void raise_when_started(std::shared_ptr<TaskControl> control,
                                   std::shared_ptr<TaskStateBase> self) {
        auto& strand = control->strand;
        asio::post(strand, [control = std::move(control), self = std::move(self)]() mutable {
            if (self->started_.load(std::memory_order_acquire)) {
                control->signal.emit(asio::cancellation_type::all);
            } else if (!self->is_finished()) {
                raise_when_started(std::move(control), std::move(self));
            }
        });
    }

    std::weak_ptr<TaskControl> control_;
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> abort_requested_{false};
};

template <class T>
JoinResult<T> join_taken_twice() {
    return std::unexpected(JoinError{JoinError::Kind::Aborted, "result already taken"});
}

template <class T>
class TaskState final : public TaskStateBase {
  public:
    TaskState() : result_(&join_taken_twice<T>) {}

    void finish(JoinResult<T> r, std::exception_ptr panic = nullptr) {
        if (is_finished()) {
            return;
        }
        panic_ = std::move(panic);
        // Finished becomes visible before the result, so a joiner always sees is_finished().
        mark_finished();
        (void)result_.put(std::move(r));
    }

    // The result lives in this state: its source keeps the whole state.
    typename Slot<JoinResult<T>>::Source join_source() {
        return {std::shared_ptr<Slot<JoinResult<T>>>(shared_from_this(), &result_)};
    }

  private:
    Slot<JoinResult<T>> result_;
};

// Ends the task as aborted when its frame goes away without an outcome (a stopping runtime
// destroys frames, also ones that never started): no joiner waits forever. A parameter of the
// task's frame, so it is there from the frame's first moment.
template <class T>
class Finisher {
  public:
    explicit Finisher(std::shared_ptr<TaskState<T>> st) : st_(std::move(st)) {}
    Finisher(Finisher&&) noexcept = default;
    Finisher& operator=(Finisher&&) = delete;
    ~Finisher() {
        // A task that ended by itself has its outcome already; its end costs no allocation here.
        if (st_ && !st_->is_finished()) {
            st_->finish(
                std::unexpected(JoinError{JoinError::Kind::Aborted, "the runtime stopped"}));
        }
    }
    TaskState<T>* operator->() const noexcept { return st_.get(); }

  private:
    std::shared_ptr<TaskState<T>> st_;
};

// Runs the task and records how it ended; never throws.
template <class T>
Task<void> run_task(Finisher<T> st, Task<T> task) {
    st->mark_started();
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            st->finish(JoinResult<T>());
        } else {
            T value = co_await std::move(task);
            st->finish(JoinResult<T>(std::move(value)));
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted && st->abort_requested()) {
            st->finish(std::unexpected(JoinError{JoinError::Kind::Aborted, {}}));
        } else {
            st->finish(std::unexpected(JoinError{JoinError::Kind::Panicked, e.what()}),
                       std::current_exception());
        }
    } catch (const std::exception& e) {
        st->finish(std::unexpected(JoinError{JoinError::Kind::Panicked, e.what()}),
                   std::current_exception());
    } catch (...) {
        st->finish(std::unexpected(JoinError{JoinError::Kind::Panicked, "unknown exception"}),
                   std::current_exception());
    }
}

// Starts the task on `strand` (a strand executor: the task must never run on two threads).
// Starts the task on its control's strand; the control is attached to the state already.
template <class T>
void launch_attached(const std::shared_ptr<TaskControl>& control,
                     const std::shared_ptr<TaskState<T>>& st, Task<T> task) {
    asio::co_spawn(
        control->strand, run_task<T>(Finisher<T>(st), std::move(task)),
        asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
}

template <class T>
void launch(const Executor& strand, const std::shared_ptr<TaskState<T>>& st, Task<T> task) {
    auto control = std::make_shared<TaskControl>(strand);
    st->attach(control);
    launch_attached<T>(control, st, std::move(task));
}

template <class T>
std::shared_ptr<TaskState<T>> start_task(const Executor& strand, Task<T> task) {
    auto st = std::make_shared<TaskState<T>>();
    launch<T>(strand, st, std::move(task));
    return st;
}

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task (it keeps running).
template <class T>
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool valid() const noexcept { return state_ != nullptr; }
    // True once the task has ended, whichever way.
    bool is_finished() const noexcept { return state_ && state_->is_finished(); }
    // Ends the task at its next suspension; its destructors run. Any thread.
    void abort() {
        if (state_) {
            state_->abort();
        }
    }

    // The task's result; an error when it threw (Panicked) or was aborted. Taken once.
    Task<JoinResult<T>> join() { return detail::wait(join_source()); }

    // For select(): delivers the result once the task has ended.
    auto join_source() { return state_->join_source(); }

  private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Suspends the calling task for d (defined in the library, as are the other non-template
// awaitables: see primitives.cpp).
Task<void> sleep(Duration d);
Task<void> sleep_until(Instant at);

// For select(): becomes ready at the instant (and delivers it).
struct Deadline {
    using value_type = Instant;
    static constexpr bool uses_executor = true;  // its timer runs there
    Instant at;

    // The timer and what it completes. Its handler runs on the waiting task's strand, as does
    // disarm, so `disarmed` needs no lock and a handler that comes late touches nothing.
    struct Armed {
        Armed(const Executor& ex, Instant at) : timer(ex, at) {}
        asio::steady_timer timer;
        detail::Claim* claim = nullptr;
        detail::Deliver<Instant> deliver;
        bool disarmed = false;
    };
    std::shared_ptr<Armed> armed{};

    void arm(const Executor& ex, detail::Claim& claim, detail::Deliver<Instant> deliver) {
        if (claim.taken()) {
            return;
        }
        armed = std::make_shared<Armed>(ex, at);
        armed->claim = &claim;
        armed->deliver = deliver;
        armed->timer.async_wait([a = armed, at = at](boost::system::error_code ec) {
            if (!ec && !a->disarmed && a->claim->take()) {
                a->deliver(Instant(at));
            }
        });
    }
    void disarm() {
        if (armed) {
            armed->disarmed = true;
            armed->timer.cancel();
            armed.reset();
        }
    }
};

// The time given to timeout() ran out; the inner operation was cancelled.
struct Elapsed {
    std::string message() const { return "deadline has elapsed"; }
};

// Runs `inner` for at most d. When the time runs out the inner operation is cancelled (it ends at
// its suspension point, its destructors run) and Elapsed is answered. An inner operation that
// completes while being cancelled still answers its value, so nothing it took is lost. An inner
// exception propagates. Must run inside a task of the runtime.
template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration d, Task<T> inner) {
    auto ex = co_await asio::this_coro::executor;
    auto child = detail::start_task<T>(ex, std::move(inner));
    ScopeGuard stop_child([&child] { child->abort(); });
    auto first = co_await select(biased, child->join_source(), Deadline{Clock::now() + d});
    std::optional<JoinResult<T>> result;
    if (first.index() == 0) {
        result.emplace(std::get<0>(std::move(first)));
    } else {
        child->abort();
        JoinResult<T> late = co_await detail::wait(child->join_source());
        result.emplace(std::move(late));
    }
    stop_child.dismiss();
    if (result->has_value()) {
        if constexpr (std::is_void_v<T>) {
            co_return std::expected<T, Elapsed>();
        } else {
            co_return std::expected<T, Elapsed>(std::move(**result));
        }
    }
    if (result->error().is_panic() && child->panic()) {
        std::rethrow_exception(child->panic());
    }
    co_return std::unexpected(Elapsed{});
}

}  // namespace tovra::rt
