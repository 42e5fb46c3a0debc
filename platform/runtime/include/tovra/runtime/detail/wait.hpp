#pragma once
// Waiting machinery shared by every primitive of the runtime.
//
// A wait registers a waiter with one or more sources (a queue, a mutex, a timer...). Every waiter
// carries a Claim: whoever takes the claim first (a source with a value, or the cancellation of
// the waiting task) completes the wait; everybody else leaves it alone. A source hands a value
// over only after it has taken the claim, so a value is never lost to a wait that has already
// been completed by another source or cancelled.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovra::rt {

namespace asio = boost::asio;

// A coroutine of the runtime.
template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

namespace detail {

// Decides once which party completes a wait.
class Claim {
  public:
    bool take() noexcept { return !taken_.exchange(true, std::memory_order_acq_rel); }
    bool taken() const noexcept { return taken_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> taken_{false};
};

// Hands the value to the waiter; called only by the party that took the claim.
template <class R>
using Deliver = std::move_only_function<void(R)>;

// Removes a registration from its source; idempotent, called on the waiting task's executor.
using Disarm = std::move_only_function<void()>;

template <class R>
struct Waiter {
    std::shared_ptr<Claim> claim;
    Deliver<R> deliver;
};

// FIFO of waiters inside a primitive; guarded by the primitive's own mutex.
template <class R>
class WaiterList {
  public:
    void push(std::shared_ptr<Claim> claim, Deliver<R> deliver) {
        list_.push_back(Waiter<R>{std::move(claim), std::move(deliver)});
    }

    // Takes the claim of the first waiter that is still waiting and answers its delivery; the
    // caller must deliver. Waiters already completed elsewhere are dropped on the way.
    std::optional<Deliver<R>> pop_claimed() {
        while (!list_.empty()) {
            Waiter<R> w = std::move(list_.front());
            list_.pop_front();
            if (w.claim->take()) {
                return std::optional<Deliver<R>>(std::move(w.deliver));
            }
        }
        return std::nullopt;
    }

    // Claims every waiter still waiting (for a wake-up of all).
    std::vector<Deliver<R>> pop_all_claimed() {
        std::vector<Deliver<R>> out;
        while (auto d = pop_claimed()) {
            out.push_back(std::move(*d));
        }
        return out;
    }

    void remove(const Claim* claim) {
        std::erase_if(list_, [claim](const Waiter<R>& w) { return w.claim.get() == claim; });
    }

    bool empty() const noexcept { return list_.empty(); }
    // Registered waiters, including any already completed elsewhere and not yet dropped.
    std::size_t size() const noexcept { return list_.size(); }

  private:
    std::deque<Waiter<R>> list_;
};

// Registers a waiter in `list` (the caller holds `mutex`) and answers the disarm that removes it
// again. `State` is the shared state owning both.
template <class R, class State>
Disarm enlist(const std::shared_ptr<State>& state, std::mutex& mutex, WaiterList<R>& list,
              const std::shared_ptr<Claim>& claim, std::type_identity_t<Deliver<R>> deliver) {
    (void)mutex;  // held by the caller
    list.push(claim, std::move(deliver));
    // The claim is named by a weak reference, not its address: once the wait is over its claim
    // may be freed and a new waiter's claim allocated at the same address before this runs, and
    // removing by address would then take out that other, live waiter.
    return [weak = std::weak_ptr<State>(state), &list, &mutex, wc = std::weak_ptr<Claim>(claim)]() {
        auto c = wc.lock();
        if (!c) {
            return;  // freed: no list holds it any more
        }
        if (auto s = weak.lock()) {
            std::lock_guard lock(mutex);
            list.remove(c.get());
        }
    };
}

// Whether a wait whose value is already there may go on without giving up its thread. Every
// so many ready waits in a row on one thread answer false, so that a task on a busy queue still
// lets the other tasks of its worker run (defined in the library).
bool continue_ready_wait() noexcept;
// A wait parked its task: the streak of ready waits on this thread starts again.
void reset_ready_streak() noexcept;

// The outcome of one wait, and the suspended coroutine's handler once the wait has parked.
//
// A source that can deliver while the wait is still arming completes it in place: the waiting
// coroutine then goes on without a trip through its executor. Only a wait that parked is resumed
// by a post to its own executor (its task's strand).
template <class V>
class Completion : public Claim {
  public:
    // Records the outcome and resumes the waiter if it has parked. Called once, by whoever took
    // the claim, from any thread.
    void complete(boost::system::error_code ec, std::optional<V> value) {
        ec_ = ec;
        value_ = std::move(value);
        if (state_.exchange(kDone, std::memory_order_acq_rel) == kParked) {
            resumer_->resume(ec_, std::move(value_));
        }
    }

    // True when the outcome is already recorded; the value may then be taken in place.
    bool done() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }
    std::optional<V> take_value() { return std::move(value_); }

    // Parks the waiter's handler; resumes it at once (by a post) when the outcome came first.
    template <class Handler>
    void park(Handler handler) {
        resumer_ = std::make_unique<HandlerResumer<Handler>>(std::move(handler));
        int arming = kArming;
        if (!state_.compare_exchange_strong(arming, kParked, std::memory_order_acq_rel)) {
            resumer_->resume(ec_, std::move(value_));
        }
    }

    // Registrations to remove once the wait is over; touched only on the waiting task's strand.
    std::vector<Disarm> disarms;
    // One source only: it drops its own registration when it delivers, so only a cancelled wait
    // has anything to disarm (saves a lock of the source per wait).
    bool sole_source = false;

  private:
    static constexpr int kArming = 0;
    static constexpr int kParked = 1;
    static constexpr int kDone = 2;

    struct Resumer {
        virtual ~Resumer() = default;
        virtual void resume(boost::system::error_code ec, std::optional<V> value) = 0;
    };

    template <class Handler>
    struct HandlerResumer final : Resumer {
        explicit HandlerResumer(Handler h) : handler(std::move(h)) {}
        // Deferred: woken from a runtime thread, the task runs next on that thread once the waker
        // gives it up, instead of waking another worker for every hand-over; woken from any
        // other thread, it is posted as usual.
        void resume(boost::system::error_code ec, std::optional<V> value) override {
            asio::defer(asio::append(std::move(handler), ec, std::move(value)));
        }
        Handler handler;
    };

    std::atomic<int> state_{kArming};
    boost::system::error_code ec_;
    std::optional<V> value_;
    std::unique_ptr<Resumer> resumer_;
};

template <class V>
struct CancelWait {
    std::shared_ptr<Completion<V>> completion;

    void operator()(asio::cancellation_type_t) {
        if (!completion->take()) {
            return;
        }
        for (auto& d : completion->disarms) {
            d();
        }
        completion->disarms.clear();
        completion->complete(asio::error::operation_aborted, std::nullopt);
    }
};

// Adds a registration's disarm unless it is empty (a source that delivered or declined at once).
inline void keep_disarm(std::vector<Disarm>& disarms, Disarm d) {
    if (d) {
        disarms.push_back(std::move(d));
    }
}

// Runs what is still registered elsewhere once the wait is over.
template <class V>
void disarm_rest(Completion<V>& c) {
    if (!c.sole_source) {
        for (auto& d : c.disarms) {
            d();
        }
    }
    c.disarms.clear();
}

// Suspends the calling coroutine until one of the sources armed by `armer` delivers.
// armer(executor, completion, disarms) registers with each source in order.
// The executor handed to the sources is the waiting task's only when one of them asks for it
// (`static constexpr bool uses_executor = true;`, as a timer does); the others get an empty one,
// which saves copying the task's strand on every wait.
template <class V, bool UsesExecutor, class Armer>
Task<V> suspend(Armer armer) {
    auto c = std::make_shared<Completion<V>>();
    Executor ex;
    if constexpr (UsesExecutor) {
        ex = co_await asio::this_coro::executor;
    }
    armer(std::as_const(ex), c, c->disarms);
    if (c->done() && continue_ready_wait()) {
        std::optional<V> out = c->take_value();
        disarm_rest(*c);
        co_return std::move(*out);
    }
    reset_ready_streak();
    // Parked, the frame names its wait only weakly: the parked handler owns the frame, and a
    // strong reference back would keep both alive for ever once no source can deliver any more.
    std::weak_ptr<Completion<V>> weak = c;
    std::optional<V> out =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(boost::system::error_code, std::optional<V>)>(
            [&c](auto handler) {
                std::shared_ptr<Completion<V>> wait = std::move(c);
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected() && !wait->taken()) {
                    slot.template emplace<CancelWait<V>>(CancelWait<V>{wait});
                }
                wait->park(std::move(handler));
            },
            asio::use_awaitable);
    // Gone means no source holds a registration any more.
    if (auto live = weak.lock()) {
        disarm_rest(*live);
    }
    co_return std::move(*out);
}

// A source of one value: `arm(executor, claim, deliver)` delivers at once if it can take the
// claim now, else registers a waiter; it answers the disarm (possibly empty). A source that
// delivers to a registered waiter has removed that registration already.
template <class S>
struct SourceTraits {
    using value_type = typename S::value_type;
    static constexpr bool uses_executor = requires { requires S::uses_executor; };
    static Disarm arm(S& s, const Executor& ex, const std::shared_ptr<Claim>& claim,
                      Deliver<value_type> deliver) {
        return s.arm(ex, claim, std::move(deliver));
    }
};

// An absent optional source never delivers (for example a link that is not there).
template <class S>
struct SourceTraits<std::optional<S>> {
    using value_type = typename S::value_type;
    static constexpr bool uses_executor = SourceTraits<S>::uses_executor;
    static Disarm arm(std::optional<S>& s, const Executor& ex, const std::shared_ptr<Claim>& claim,
                      Deliver<value_type> deliver) {
        if (!s) {
            return {};
        }
        return s->arm(ex, claim, std::move(deliver));
    }
};

template <class S>
using source_value_t = typename SourceTraits<std::remove_cvref_t<S>>::value_type;

template <class S>
Task<source_value_t<S>> wait(S source) {
    using R = source_value_t<S>;
    return suspend<R, SourceTraits<S>::uses_executor>(
        [src = std::move(source)](const Executor& ex, const std::shared_ptr<Completion<R>>& c,
                                  std::vector<Disarm>& disarms) mutable {
            c->sole_source = true;
            std::shared_ptr<Claim> claim = c;
            keep_disarm(disarms, SourceTraits<S>::arm(src, ex, claim, [c](R r) {
                            c->complete({}, std::optional<R>(std::move(r)));
                        }));
        });
}

// Waits for the source and drops its value. The source is taken at the call, so the awaitable
// does not refer to the object that made it.
template <class S>
Task<void> wait_void(S source) {
    co_await wait(std::move(source));
}

// Blocks the calling plain thread until the source delivers. Never call it on a runtime thread.
template <class S>
source_value_t<S> block_wait(S source) {
    using R = source_value_t<S>;
    struct Sync {
        std::mutex m;
        std::condition_variable cv;
        std::optional<R> value;
    };
    auto sync = std::make_shared<Sync>();
    auto claim = std::make_shared<Claim>();
    Disarm d = SourceTraits<S>::arm(source, Executor(), claim, [sync](R r) {
        std::lock_guard lock(sync->m);
        sync->value.emplace(std::move(r));
        sync->cv.notify_one();
    });
    std::unique_lock lock(sync->m);
    sync->cv.wait(lock, [&] { return sync->value.has_value(); });
    R out = std::move(*sync->value);
    lock.unlock();
    if (d) {
        d();
    }
    return out;
}

}  // namespace detail
}  // namespace tovra::rt
