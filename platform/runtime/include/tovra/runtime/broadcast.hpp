#pragma once
// Broadcast channel of capacity N: every receiver sees every value sent after it subscribed,
// unless it falls more than N values behind; its next recv then reports a lag of exactly the
// number of values it missed and it continues with the oldest value still kept.

#include <cstdint>
#include <expected>
#include <string>

#include "tovra/runtime/detail/wait.hpp"

namespace tovra::rt::broadcast {

struct RecvError {
    enum class Kind {
        Closed,  // every sender is gone and every value was received
        Lagged,  // `missed` values were dropped before this receiver took them
        Empty,   // try_recv only: nothing new yet
    };
    Kind kind;
    std::uint64_t missed = 0;

    bool is_closed() const noexcept { return kind == Kind::Closed; }
    bool is_lagged() const noexcept { return kind == Kind::Lagged; }
    bool is_empty() const noexcept { return kind == Kind::Empty; }
    std::string message() const {
        switch (kind) {
            case Kind::Closed:
                return "channel closed";
            case Kind::Lagged:
                return "receiver lagged by " + std::to_string(missed);
            case Kind::Empty:
                break;
        }
        return "channel empty";
    }
};

// No receiver exists; the value comes back.
template <class T>
struct SendError {
    T value;
    std::string message() const { return "no receivers"; }
};

namespace detail {

template <class T>
struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> ring;      // the last `capacity` values
    std::uint64_t head = 0;  // sequence number of ring.front()
    std::uint64_t next = 0;  // sequence number of the next value sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    rt::detail::WaiterList<std::optional<T>> waiters;  // none = closed
};

struct Cursor {
    std::uint64_t next = 0;
};

template <class T>
std::expected<T, RecvError> take_locked(Shared<T>& s, Cursor& c) {
    if (c.next < s.head) {
        std::uint64_t missed = s.head - c.next;
        c.next = s.head;
        return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (c.next < s.next) {
        T v = s.ring[static_cast<std::size_t>(c.next - s.head)];
        ++c.next;
        return v;
    }
    if (s.senders == 0) {
        return std::unexpected(RecvError{RecvError::Kind::Closed});
    }
    return std::unexpected(RecvError{RecvError::Kind::Empty});
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() {
        if (!s_) {
            return;
        }
        std::vector<rt::detail::Deliver<std::optional<T>>> wake;
        {
            std::lock_guard lock(s_->mutex);
            if (--s_->senders == 0) {
                wake = s_->waiters.pop_all_claimed();
            }
        }
        for (auto& d : wake) {
            d(std::nullopt);
        }
    }

    // Answers how many receivers will see the value; fails when there is none.
    std::expected<std::size_t, SendError<T>> send(T value) {
        std::vector<rt::detail::Deliver<std::optional<T>>> wake;
        std::size_t receivers = 0;
        std::optional<T> evicted;
        {
            std::lock_guard lock(s_->mutex);
            if (s_->receivers == 0) {
                return std::unexpected(SendError<T>{std::move(value)});
            }
            receivers = s_->receivers;
            // Waiters have seen everything before this value; each delivery moves its cursor on.
            wake = s_->waiters.pop_all_claimed();
            s_->ring.push_back(std::move(value));
            ++s_->next;
            if (s_->ring.size() > s_->capacity) {
                evicted.emplace(std::move(s_->ring.front()));
                s_->ring.pop_front();
                ++s_->head;
            }
            for (auto& d : wake) {
                d(std::optional<T>(s_->ring.back()));
            }
        }
        return receivers;
    }

    Receiver<T> subscribe() const;
    std::size_t receiver_count() const {
        std::lock_guard lock(s_->mutex);
        return s_->receivers;
    }
    // Receivers waiting for the next value: lets a test wait until a task has reached its wait.
    std::size_t waiting_receivers() const {
        std::lock_guard lock(s_->mutex);
        return s_->waiters.size();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
            cursor_ = std::move(o.cursor_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    struct RecvSource {
        using value_type = std::expected<T, RecvError>;
        std::shared_ptr<detail::Shared<T>> s;
        std::shared_ptr<detail::Cursor> cursor;
        rt::detail::Registration<std::optional<T>> reg{};
        rt::detail::Deliver<value_type> outer{};

        void arm(const Executor&, rt::detail::Claim& claim,
                 rt::detail::Deliver<value_type> deliver) {
            std::unique_lock lock(s->mutex);
            if (claim.taken()) {
                return;
            }
            bool ready = cursor->next < s->next || s->senders == 0;
            if (ready) {
                if (!claim.take()) {
                    return;
                }
                auto r = detail::take_locked(*s, *cursor);
                lock.unlock();
                deliver(std::move(r));
                return;
            }
            outer = deliver;
            reg.enlist(s->waiters, claim, rt::detail::Deliver<std::optional<T>>{this, &woken});
        }
        void disarm() { reg.disarm(s->mutex, s->waiters); }

        // Called by the waker after it took the claim: the cursor is ours alone then.
        static void woken(void* self, std::optional<T>&& v) {
            auto* src = static_cast<RecvSource*>(self);
            if (!v) {
                src->outer(std::unexpected(RecvError{RecvError::Kind::Closed}));
                return;
            }
            ++src->cursor->next;
            src->outer(std::move(*v));
        }
    };

    Task<std::expected<T, RecvError>> recv() { return rt::detail::wait(recv_source()); }
    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(s_->mutex);
        return detail::take_locked(*s_, *cursor_);
    }
    RecvSource recv_source() { return RecvSource{s_, cursor_}; }
    // A new receiver that starts with the next value sent.
    Receiver resubscribe() const {
        std::lock_guard lock(s_->mutex);
        ++s_->receivers;
        return Receiver(s_, s_->next);
    }

  private:
    friend class Sender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t next)
        : s_(std::move(s)), cursor_(std::make_shared<detail::Cursor>()) {
        cursor_->next = next;
    }
    void release() {
        if (s_) {
            std::lock_guard lock(s_->mutex);
            --s_->receivers;
        }
        s_.reset();
    }
    std::shared_ptr<detail::Shared<T>> s_;
    std::shared_ptr<detail::Cursor> cursor_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
    return Receiver<T>(s_, s_->next);
}

// A broadcast keeping the last `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto s = std::make_shared<detail::Shared<T>>(std::max<std::size_t>(1, capacity));
    s->receivers = 1;
    return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace tovra::rt::broadcast
