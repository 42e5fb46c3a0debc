#pragma once
// Multi-producer single-consumer queues: bounded (send waits for room) and unbounded (send never
// waits). Closing, or the last strong sender going away, ends the queue for the receiver once
// it has taken every buffered value. Weak senders do not keep the queue open.

#include <cstddef>
#include <expected>
#include <string>

#include "tovra/runtime/detail/wait.hpp"

namespace tovra::rt::mpsc {

// The receiver is gone or closed the queue; the value comes back.
template <class T>
struct SendError {
    T value;
    std::string message() const { return "channel closed"; }
};

template <class T>
struct TrySendError {
    enum class Kind { Full, Closed };
    Kind kind;
    T value;
    bool is_full() const noexcept { return kind == Kind::Full; }
    bool is_closed() const noexcept { return kind == Kind::Closed; }
    std::string message() const { return kind == Kind::Full ? "channel full" : "channel closed"; }
};

enum class TryRecvError {
    Empty,         // nothing buffered now, senders remain
    Disconnected,  // nothing buffered and the queue has ended
};

namespace detail {

using rt::detail::Claim;
using rt::detail::Deliver;
using rt::detail::Registration;
using rt::detail::Waiter;
using rt::detail::WaiterList;

template <class T>
class Queue : public std::enable_shared_from_this<Queue<T>> {
  public:
    using SendResult = std::expected<void, SendError<T>>;

    // A waiting send; its value stays in the sending frame until the send is admitted.
    struct SendWaiter : Waiter<SendResult> {
        std::optional<T>* value = nullptr;
    };

    explicit Queue(std::optional<std::size_t> capacity) : capacity_(capacity) {}

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::vector<Deliver<std::optional<T>>> wake;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ == 0 && buffer_.empty()) {
                wake = recv_waiters_.pop_all_claimed();
            }
        }
        for (auto& d : wake) {
            d(std::nullopt);
        }
    }

    // A strong sender from a weak one, while at least one strong sender exists.
    bool try_add_sender() {
        std::lock_guard lock(mutex_);
        if (senders_ == 0) {
            return false;
        }
        ++senders_;
        return true;
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::expected<void, TrySendError<T>> try_send(T value) {
        std::unique_lock lock(mutex_);
        if (closed_) {
            return std::unexpected(
                TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
        }
        if (full_locked()) {
            return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
        }
        push_locked(std::move(lock), std::move(value));
        return {};
    }

    std::expected<T, TryRecvError> try_recv() {
        std::unique_lock lock(mutex_);
        if (buffer_.empty()) {
            return std::unexpected(ended_locked() ? TryRecvError::Disconnected
                                                  : TryRecvError::Empty);
        }
        return pop_locked(std::move(lock));
    }

    // The receiver closes: no new values; buffered ones can still be received.
    void close() {
        std::vector<SendWaiter*> failed;
        std::vector<Deliver<std::optional<T>>> wake;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            failed = take_send_waiters_locked();
            if (buffer_.empty()) {
                wake = recv_waiters_.pop_all_claimed();
            }
        }
        fail(failed);
        for (auto& d : wake) {
            d(std::nullopt);
        }
    }

    // The receiver is gone: buffered values are dropped.
    void drop_receiver() {
        std::deque<T> dropped;
        std::vector<SendWaiter*> failed;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(buffer_);
            failed = take_send_waiters_locked();
        }
        fail(failed);
    }

    std::size_t len() const {
        std::lock_guard lock(mutex_);
        return buffer_.size();
    }
    std::size_t waiting_senders() const {
        std::lock_guard lock(mutex_);
        return send_waiters_.size();
    }
    std::size_t waiting_receivers() const {
        std::lock_guard lock(mutex_);
        return recv_waiters_.size();
    }

    struct RecvSource {
        using value_type = std::optional<T>;
        std::shared_ptr<Queue> q;
        Registration<std::optional<T>> reg{};

        void arm(const Executor&, Claim& claim, Deliver<std::optional<T>> deliver) {
            std::unique_lock lock(q->mutex_);
            if (claim.taken()) {
                return;
            }
            if (!q->buffer_.empty() || q->ended_locked()) {
                if (!claim.take()) {
                    return;
                }
                if (q->buffer_.empty()) {
                    lock.unlock();
                    deliver(std::nullopt);
                } else {
                    deliver(std::optional<T>(q->pop_locked(std::move(lock))));
                }
                return;
            }
            reg.enlist(q->recv_waiters_, claim, deliver);
        }
        void disarm() { reg.disarm(q->mutex_, q->recv_waiters_); }
    };

    struct SendSource {
        using value_type = SendResult;
        std::shared_ptr<Queue> q;
        std::optional<T> value;
        Registration<SendResult, SendWaiter> reg{};

        void arm(const Executor&, Claim& claim, Deliver<SendResult> deliver) {
            std::unique_lock lock(q->mutex_);
            if (claim.taken()) {
                return;
            }
            if (q->closed_ || !q->full_locked()) {
                if (!claim.take()) {
                    return;
                }
                if (q->closed_) {
                    lock.unlock();
                    deliver(std::unexpected(SendError<T>{std::move(*value)}));
                } else {
                    q->push_locked(std::move(lock), std::move(*value));
                    deliver(SendResult());
                }
                return;
            }
            reg.node.value = &value;
            reg.enlist(q->send_waiters_, claim, deliver);
        }
        void disarm() { reg.disarm(q->mutex_, q->send_waiters_); }
    };

  private:
    bool full_locked() const {
        return !send_waiters_.empty() || (capacity_ && buffer_.size() >= *capacity_);
    }

    bool ended_locked() const { return closed_ || senders_ == 0; }

    // Hands the value to a waiting receiver or buffers it; releases the lock.
    void push_locked(std::unique_lock<std::mutex> lock, T value) {
        if (buffer_.empty()) {
            if (auto* w = recv_waiters_.pop_claimed()) {
                Deliver<std::optional<T>> d = w->deliver;
                lock.unlock();
                d(std::optional<T>(std::move(value)));
                return;
            }
        }
        buffer_.push_back(std::move(value));
    }

    // Takes the oldest value and lets the first waiting sender in; releases the lock.
    T pop_locked(std::unique_lock<std::mutex> lock) {
        T out = std::move(buffer_.front());
        buffer_.pop_front();
        if (auto* w = send_waiters_.pop_claimed()) {
            buffer_.push_back(std::move(**w->value));
            Deliver<SendResult> admitted = w->deliver;
            lock.unlock();
            admitted(SendResult());
        }
        return out;
    }

    // The claimed waiters stay valid until they are delivered to: their frames wait for that.
    std::vector<SendWaiter*> take_send_waiters_locked() {
        std::vector<SendWaiter*> out;
        while (auto* w = send_waiters_.pop_claimed()) {
            out.push_back(w);
        }
        return out;
    }

    static void fail(std::vector<SendWaiter*>& waiters) {
        for (auto* w : waiters) {
            Deliver<SendResult> d = w->deliver;
            d(std::unexpected(SendError<T>{std::move(**w->value)}));
        }
    }

    mutable std::mutex mutex_;
    std::optional<std::size_t> capacity_;
    std::deque<T> buffer_;
    WaiterList<SendResult, SendWaiter> send_waiters_;
    WaiterList<std::optional<T>> recv_waiters_;
    std::size_t senders_ = 0;
    bool closed_ = false;
};

// A counted reference: keeps the queue open while it exists.
template <class T>
class StrongRef {
  public:
    StrongRef() = default;
    // Adopts a sender count already taken.
    explicit StrongRef(std::shared_ptr<Queue<T>> q) : q_(std::move(q)) {}
    StrongRef(const StrongRef& o) : q_(o.q_) {
        if (q_) {
            q_->add_sender();
        }
    }
    StrongRef(StrongRef&& o) noexcept = default;
    StrongRef& operator=(StrongRef o) noexcept {
        std::swap(q_, o.q_);
        return *this;
    }
    ~StrongRef() {
        if (q_) {
            q_->drop_sender();
        }
    }
    const std::shared_ptr<Queue<T>>& get() const noexcept { return q_; }

  private:
    std::shared_ptr<Queue<T>> q_;
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

// Sender of a bounded queue; copy it for more producers.
template <class T>
class Sender {
  public:
    Sender() = default;

    // Waits for room; fails (handing the value back) when the queue is closed.
    Task<std::expected<void, SendError<T>>> send(T value) {
        return rt::detail::wait(
            typename detail::Queue<T>::SendSource{ref_.get(), std::move(value)});
    }
    // Never waits: fails when the queue is full or closed.
    std::expected<void, TrySendError<T>> try_send(T value) {
        return ref_.get()->try_send(std::move(value));
    }
    // For plain threads (never the runtime's own): blocks until there is room.
    std::expected<void, SendError<T>> blocking_send(T value) {
        return rt::detail::block_wait(
            typename detail::Queue<T>::SendSource{ref_.get(), std::move(value)});
    }
    bool is_closed() const { return ref_.get()->is_closed(); }
    // Sends waiting for room: lets a test wait until a task has reached its wait.
    std::size_t waiting_senders() const { return ref_.get()->waiting_senders(); }
    bool receiver_waiting() const { return ref_.get()->waiting_receivers() > 0; }
    WeakSender<T> downgrade() const { return WeakSender<T>(ref_.get()); }
    bool valid() const noexcept { return ref_.get() != nullptr; }

  private:
    friend class WeakSender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(detail::StrongRef<T> ref) : ref_(std::move(ref)) {}
    detail::StrongRef<T> ref_;
};

// Does not keep the queue open; upgrade() fails once every strong sender is gone.
template <class T>
class WeakSender {
  public:
    WeakSender() = default;
    std::optional<Sender<T>> upgrade() const {
        if (!q_ || !q_->try_add_sender()) {
            return std::nullopt;
        }
        return Sender<T>(detail::StrongRef<T>(q_));
    }

  private:
    friend class Sender<T>;
    explicit WeakSender(std::shared_ptr<detail::Queue<T>> q) : q_(std::move(q)) {}
    std::shared_ptr<detail::Queue<T>> q_;
};

// Sender of an unbounded queue: send never waits; usable from any thread.
template <class T>
class UnboundedSender {
  public:
    UnboundedSender() = default;
    std::expected<void, SendError<T>> send(T value) {
        auto r = ref_.get()->try_send(std::move(value));
        if (!r) {
            return std::unexpected(SendError<T>{std::move(r.error().value)});
        }
        return {};
    }
    bool is_closed() const { return ref_.get()->is_closed(); }
    bool valid() const noexcept { return ref_.get() != nullptr; }

  private:
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit UnboundedSender(detail::StrongRef<T> ref) : ref_(std::move(ref)) {}
    detail::StrongRef<T> ref_;
};

// The single consumer. Dropping it closes the queue and drops what is buffered.
template <class T>
class Receiver {
  public:
    using RecvSource = typename detail::Queue<T>::RecvSource;

    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            q_ = std::move(o.q_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value; none once the queue has ended and every buffered value was taken.
    Task<std::optional<T>> recv() { return rt::detail::wait(recv_source()); }
    std::expected<T, TryRecvError> try_recv() { return q_->try_recv(); }
    // For plain threads (never the runtime's own).
    std::optional<T> blocking_recv() { return rt::detail::block_wait(recv_source()); }
    RecvSource recv_source() { return RecvSource{q_}; }

    // Refuses new values and wakes a waiting recv once the buffer is empty; any thread.
    void close() { q_->close(); }
    std::size_t len() const { return q_->len(); }
    // A recv waiting for a value: lets a test wait until a task has reached its wait.
    bool receiver_waiting() const { return q_->waiting_receivers() > 0; }
    bool valid() const noexcept { return q_ != nullptr; }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::Queue<T>> q) : q_(std::move(q)) {}
    void release() {
        if (q_) {
            q_->drop_receiver();
            q_.reset();
        }
    }
    std::shared_ptr<detail::Queue<T>> q_;
};

// A bounded queue holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto q = std::make_shared<detail::Queue<T>>(std::max<std::size_t>(1, capacity));
    q->add_sender();
    return {Sender<T>(detail::StrongRef<T>(q)), Receiver<T>(q)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto q = std::make_shared<detail::Queue<T>>(std::nullopt);
    q->add_sender();
    return {UnboundedSender<T>(detail::StrongRef<T>(q)), Receiver<T>(q)};
}

}  // namespace tovra::rt::mpsc
