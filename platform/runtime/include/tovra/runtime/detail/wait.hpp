#pragma once
// Waiting machinery shared by every primitive of the runtime.
//
// A wait registers with one or more sources (a queue, a mutex, a timer...). Every wait carries a
// Claim: whoever takes the claim first (a source with a value, or the cancellation of the waiting
// task) completes the wait; everybody else leaves it alone. A source hands a value over only
// after it has taken the claim, so a value is never lost to a wait that has already been
// completed by another source or cancelled.
//
// Nothing of a wait is allocated or reference-counted: its state lives in the waiting coroutine's
// frame, and each source links a node of that frame into its own list under its own mutex. The
// frame stays alive while any node is linked, because the wait ends only after every registration
// is gone again: the party that took the claim unlinked its node (or delivered without linking
// one), and the frame unlinks the others, under their sources' mutexes, before it goes on.
// A parked wait is kept by its own handler: it ends when a source or the task's cancellation
// completes it, and the runtime's shutdown cancels every task.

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
#include <new>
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

// Hands the value to the waiter; called only by the party that took the claim. A plain function
// and its context, both owned by the waiting frame.
template <class R>
struct Deliver {
    void* context = nullptr;
    void (*fn)(void*, R&&) = nullptr;

    void operator()(R r) const { fn(context, std::move(r)); }
};

// One registration of a wait with one source, kept inside the source object in the waiting
// frame. Copying gives a fresh, unregistered node (a source is copied or moved only before it
// is armed).
template <class R>
class Waiter {
  public:
    Waiter() = default;
    Waiter(const Waiter&) noexcept {}
    Waiter& operator=(const Waiter&) noexcept { return *this; }

    Claim* claim = nullptr;
    Deliver<R> deliver;

  private:
    template <class, class>
    friend class WaiterList;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    bool linked_ = false;
};

// FIFO of waiters inside a primitive, linked through the waiters themselves; guarded by the
// primitive's own mutex. `N` is Waiter<R> or a type derived from it.
template <class R, class N = Waiter<R>>
class WaiterList {
  public:
    WaiterList() = default;
    WaiterList(const WaiterList&) = delete;
    WaiterList& operator=(const WaiterList&) = delete;

    void push(N& n) {
        Waiter<R>& w = n;
        w.prev_ = tail_;
        w.next_ = nullptr;
        if (tail_ != nullptr) {
            tail_->next_ = &w;
        } else {
            head_ = &w;
        }
        tail_ = &w;
        w.linked_ = true;
        ++size_;
    }

    // Unlinks the waiter if it is still listed; idempotent.
    void remove(N& n) {
        Waiter<R>& w = n;
        if (!w.linked_) {
            return;
        }
        (w.prev_ != nullptr ? w.prev_->next_ : head_) = w.next_;
        (w.next_ != nullptr ? w.next_->prev_ : tail_) = w.prev_;
        w.prev_ = w.next_ = nullptr;
        w.linked_ = false;
        --size_;
    }

    // Takes the claim of the first waiter that is still waiting and answers it, unlinked; the
    // caller must deliver to it. Waiters already completed elsewhere are dropped on the way.
    N* pop_claimed() {
        while (head_ != nullptr) {
            N& n = static_cast<N&>(*head_);
            remove(n);
            if (n.claim->take()) {
                return &n;
            }
        }
        return nullptr;
    }

    // Claims every waiter still waiting (for a wake-up of all).
    std::vector<Deliver<R>> pop_all_claimed() {
        std::vector<Deliver<R>> out;
        while (N* n = pop_claimed()) {
            out.push_back(n->deliver);
        }
        return out;
    }

    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return size_; }

  private:
    Waiter<R>* head_ = nullptr;
    Waiter<R>* tail_ = nullptr;
    std::size_t size_ = 0;
};

// The registration part of a source whose waiters wait in a WaiterList guarded by a mutex:
// enlist links the node (the caller holds the mutex), disarm unlinks it again. disarm is called
// on the waiting task's strand only, so `armed` needs no lock.
template <class R, class N = Waiter<R>>
struct Registration {
    N node;
    bool armed = false;

    void enlist(WaiterList<R, N>& list, Claim& claim, Deliver<R> deliver) {
        node.claim = &claim;
        node.deliver = deliver;
        list.push(node);
        armed = true;
    }

    void disarm(std::mutex& mutex, WaiterList<R, N>& list) {
        if (!armed) {
            return;
        }
        armed = false;
        std::lock_guard lock(mutex);
        list.remove(node);
    }
};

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
    Completion() = default;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    // Records the outcome and resumes the waiter if it has parked. Called once, by whoever took
    // the claim, from any thread. Once the waiter may run, nothing here is touched any more.
    void complete(boost::system::error_code ec, std::optional<V> value) {
        ec_ = ec;
        value_ = std::move(value);
        if (state_.exchange(kDone, std::memory_order_acq_rel) == kParked) {
            resume_now();
        }
    }

    // True when the outcome is already recorded; the value may then be taken in place.
    bool done() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }
    std::optional<V> take_value() { return std::move(value_); }

    // Parks the waiter's handler; resumes it at once (by a post) when the outcome came first.
    template <class Handler>
    void park(Handler handler) {
        static_assert(sizeof(Handler) <= kStorage && alignof(Handler) <= alignof(std::max_align_t));
        ::new (static_cast<void*>(storage_)) Handler(std::move(handler));
        resume_ = &resume_handler<Handler>;
        int arming = kArming;
        if (!state_.compare_exchange_strong(arming, kParked, std::memory_order_acq_rel)) {
            resume_now();
        }
    }

    // The slot our cancellation handler sits in, cleared once the wait is over.
    asio::cancellation_slot slot;

  private:
    static constexpr int kArming = 0;
    static constexpr int kParked = 1;
    static constexpr int kDone = 2;
    static constexpr std::size_t kStorage = 8 * sizeof(void*);

    void resume_now() {
        auto resume = std::exchange(resume_, nullptr);
        resume(storage_, ec_, std::move(value_));
    }

    // Deferred: woken from a runtime thread, the task runs next on that thread once the waker
    // gives it up, instead of waking another worker for every hand-over; woken from any other
    // thread, it is posted as usual. The handler leaves the frame before it is dispatched.
    template <class Handler>
    static void resume_handler(void* storage, boost::system::error_code ec,
                               std::optional<V>&& value) {
        Handler* h = std::launder(static_cast<Handler*>(storage));
        Handler local(std::move(*h));
        h->~Handler();
        asio::defer(asio::append(std::move(local), ec, std::move(value)));
    }

    std::atomic<int> state_{kArming};
    boost::system::error_code ec_;
    std::optional<V> value_;
    void (*resume_)(void*, boost::system::error_code, std::optional<V>&&) = nullptr;
    alignas(std::max_align_t) unsigned char storage_[kStorage];
};

// Completes a parked wait as cancelled. Runs on the waiting task's strand while the wait is
// parked (the slot is cleared before the frame goes on).
template <class V, class Armer>
struct CancelWait {
    Completion<V>* completion;
    Armer* armer;

    void operator()(asio::cancellation_type_t) {
        if (!completion->take()) {
            return;
        }
        armer->disarm();
        completion->complete(asio::error::operation_aborted, std::nullopt);
    }
};

// Suspends the calling coroutine until one of the sources armed by `armer` delivers.
// armer.arm(executor, completion) registers with each source in order; armer.disarm() removes
// what is still registered. An armer with `sole` set has one source, which drops its own
// registration when it delivers: only a cancelled wait has anything to disarm then.
// The executor handed to the sources is the waiting task's only when one of them asks for it
// (`static constexpr bool uses_executor = true;`, as a timer does); the others get an empty one,
// which saves copying the task's strand on every wait.
template <class V, bool UsesExecutor, class Armer>
Task<V> suspend(Armer armer) {
    Completion<V> c;
    Executor ex;
    if constexpr (UsesExecutor) {
        ex = co_await asio::this_coro::executor;
    }
    armer.arm(std::as_const(ex), c);
    if (c.done() && continue_ready_wait()) {
        std::optional<V> out = c.take_value();
        if constexpr (!Armer::sole) {
            armer.disarm();
        }
        co_return std::move(*out);
    }
    reset_ready_streak();
    std::optional<V> out =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(boost::system::error_code, std::optional<V>)>(
            [&c, &armer](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected() && !c.taken()) {
                    slot.template emplace<CancelWait<V, Armer>>(CancelWait<V, Armer>{&c, &armer});
                    c.slot = slot;
                }
                c.park(std::move(handler));
            },
            asio::use_awaitable);
    if (c.slot.is_connected()) {
        c.slot.clear();
    }
    if constexpr (!Armer::sole) {
        armer.disarm();
    }
    co_return std::move(*out);
}

// A source of one value: `arm(executor, claim, deliver)` delivers at once if it can take the
// claim now, else registers; `disarm()` removes a registration still there (idempotent, on the
// waiting task's strand). A source that delivers to a registered waiter has removed that
// registration already. A source is not moved once armed.
template <class S>
struct SourceTraits {
    using value_type = typename S::value_type;
    static constexpr bool uses_executor = requires { requires S::uses_executor; };
    static void arm(S& s, const Executor& ex, Claim& claim, Deliver<value_type> deliver) {
        s.arm(ex, claim, deliver);
    }
    static void disarm(S& s) { s.disarm(); }
};

// An absent optional source never delivers (for example a link that is not there).
template <class S>
struct SourceTraits<std::optional<S>> {
    using value_type = typename S::value_type;
    static constexpr bool uses_executor = SourceTraits<S>::uses_executor;
    static void arm(std::optional<S>& s, const Executor& ex, Claim& claim,
                    Deliver<value_type> deliver) {
        if (s) {
            s->arm(ex, claim, deliver);
        }
    }
    static void disarm(std::optional<S>& s) {
        if (s) {
            s->disarm();
        }
    }
};

template <class S>
using source_value_t = typename SourceTraits<std::remove_cvref_t<S>>::value_type;

template <class S>
struct SoleArmer {
    using R = source_value_t<S>;
    static constexpr bool sole = true;
    S source;

    void arm(const Executor& ex, Completion<R>& c) {
        SourceTraits<S>::arm(source, ex, c, Deliver<R>{&c, &deliver});
    }
    void disarm() { SourceTraits<S>::disarm(source); }

    static void deliver(void* c, R&& r) {
        static_cast<Completion<R>*>(c)->complete({}, std::optional<R>(std::move(r)));
    }
};

template <class S>
Task<source_value_t<S>> wait(S source) {
    return suspend<source_value_t<S>, SourceTraits<S>::uses_executor>(
        SoleArmer<S>{std::move(source)});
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
    } sync;
    Claim claim;
    // Notified under the lock: the waiting thread can leave (and drop `sync`) only after the
    // deliverer has let the mutex go.
    SourceTraits<S>::arm(source, Executor(), claim, Deliver<R>{&sync, +[](void* p, R&& r) {
                                                                   auto& s = *static_cast<Sync*>(p);
                                                                   std::lock_guard lock(s.m);
                                                                   s.value.emplace(std::move(r));
                                                                   s.cv.notify_one();
                                                               }});
    std::unique_lock lock(sync.m);
    sync.cv.wait(lock, [&] { return sync.value.has_value(); });
    R out = std::move(*sync.value);
    lock.unlock();
    SourceTraits<S>::disarm(source);
    return out;
}

}  // namespace detail
}  // namespace tovra::rt
