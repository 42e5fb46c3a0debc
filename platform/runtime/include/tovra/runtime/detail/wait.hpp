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
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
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
    std::weak_ptr<State> weak = state;
    // The claim is named by a weak reference, not its address: once the wait is over its claim
    // may be freed and a new waiter's claim allocated at the same address before this runs, and
    // removing by address would then take out that other, live waiter.
    return [weak, &list, &mutex, wc = std::weak_ptr<Claim>(claim)]() {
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

// Type-erased completion of one suspended coroutine.
template <class V>
class Completion : public Claim {
  public:
    virtual ~Completion() = default;
    virtual void complete(boost::system::error_code ec, std::optional<V> value) = 0;
};

template <class V, class Handler>
class HandlerCompletion final : public Completion<V> {
  public:
    explicit HandlerCompletion(Handler h)
        : handler_(std::move(h)), executor_(asio::get_associated_executor(*handler_)) {}

    void complete(boost::system::error_code ec, std::optional<V> value) override {
        Handler h = std::move(*handler_);
        handler_.reset();
        asio::post(executor_, asio::append(std::move(h), ec, std::move(value)));
    }

    Executor executor() const { return executor_; }
    Handler& handler() { return *handler_; }

  private:
    std::optional<Handler> handler_;
    asio::associated_executor_t<Handler> executor_;
};

template <class V>
struct CancelWait {
    std::shared_ptr<Completion<V>> completion;
    std::shared_ptr<std::vector<Disarm>> disarms;

    void operator()(asio::cancellation_type_t) {
        if (!completion->take()) {
            return;
        }
        for (auto& d : *disarms) {
            if (d) {
                d();
            }
        }
        disarms->clear();
        completion->complete(asio::error::operation_aborted, std::nullopt);
    }
};

// Suspends the calling coroutine until one of the sources armed by `armer` delivers.
// armer(executor, completion, disarms) registers with each source in order.
template <class V, class Armer>
Task<V> suspend(Armer armer) {
    auto disarms = std::make_shared<std::vector<Disarm>>();
    std::optional<V> out =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(boost::system::error_code, std::optional<V>)>(
            [&armer, &disarms](auto handler) {
                using H = decltype(handler);
                auto op = std::make_shared<HandlerCompletion<V, H>>(std::move(handler));
                auto slot = asio::get_associated_cancellation_slot(op->handler());
                std::shared_ptr<Completion<V>> completion = op;
                armer(Executor(op->executor()), completion, *disarms);
                if (slot.is_connected() && !op->taken()) {
                    slot.template emplace<CancelWait<V>>(CancelWait<V>{completion, disarms});
                }
            },
            asio::use_awaitable);
    for (auto& d : *disarms) {
        if (d) {
            d();
        }
    }
    co_return std::move(*out);
}

// A source of one value: `arm(executor, claim, deliver)` delivers at once if it can take the
// claim now, else registers a waiter; it answers the disarm (possibly empty).
template <class S>
struct SourceTraits {
    using value_type = typename S::value_type;
    static Disarm arm(S& s, const Executor& ex, const std::shared_ptr<Claim>& claim,
                      Deliver<value_type> deliver) {
        return s.arm(ex, claim, std::move(deliver));
    }
};

// An absent optional source never delivers (for example a link that is not there).
template <class S>
struct SourceTraits<std::optional<S>> {
    using value_type = typename S::value_type;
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
    return suspend<R>([src = std::move(source)](const Executor& ex,
                                                const std::shared_ptr<Completion<R>>& c,
                                                std::vector<Disarm>& disarms) mutable {
        std::shared_ptr<Claim> claim = c;
        disarms.push_back(SourceTraits<S>::arm(
            src, ex, claim, [c](R r) { c->complete({}, std::optional<R>(std::move(r))); }));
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
