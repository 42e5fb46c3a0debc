#pragma once
// Latest-value channel: one sender, any number of receivers. Each receiver remembers which
// version it has seen; changed() completes once per value it has not seen yet.

#include <cstdint>
#include <expected>
#include <string>

#include "tovra/runtime/detail/wait.hpp"

namespace tovra::rt::watch {

// The sender is gone and every value was seen.
struct RecvError {
    std::string message() const { return "the watch sender was dropped"; }
};

namespace detail {

using rt::detail::Claim;
using rt::detail::Deliver;

template <class T>
struct Shared : std::enable_shared_from_this<Shared<T>> {
    explicit Shared(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 1;
    bool sender_alive = true;
    std::size_t receivers = 0;
    rt::detail::WaiterList<std::uint64_t> waiters;  // delivers the version, 0 when closed
};

// What one receiver has seen; written by a waker only after it took the receiver's claim.
struct Cursor {
    std::uint64_t seen = 0;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Replaces the value (even with no receiver) and wakes every receiver waiting in changed().
    void send(T value) {
        std::optional<T> old;  // dropped outside the lock
        std::vector<detail::Deliver<std::uint64_t>> wake;
        std::uint64_t version = 0;
        {
            std::lock_guard lock(s_->mutex);
            old.emplace(std::exchange(s_->value, std::move(value)));
            version = ++s_->version;
            wake = s_->waiters.pop_all_claimed();
        }
        for (auto& d : wake) {
            d(version);
        }
    }
    T borrow() const {
        std::lock_guard lock(s_->mutex);
        return s_->value;
    }
    // A receiver that has seen the current value.
    Receiver<T> subscribe() const;
    std::size_t receiver_count() const {
        std::lock_guard lock(s_->mutex);
        return s_->receivers;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(U);
    explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
    void release() {
        if (!s_) {
            return;
        }
        std::vector<detail::Deliver<std::uint64_t>> wake;
        {
            std::lock_guard lock(s_->mutex);
            s_->sender_alive = false;
            wake = s_->waiters.pop_all_claimed();
        }
        for (auto& d : wake) {
            d(0);
        }
        s_.reset();
    }
    std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(const Receiver& o) : s_(o.s_), cursor_(std::make_shared<detail::Cursor>()) {
        if (s_) {
            std::lock_guard lock(s_->mutex);
            ++s_->receivers;
            cursor_->seen = o.cursor_->seen;
        }
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver o) noexcept {
        std::swap(s_, o.s_);
        std::swap(cursor_, o.cursor_);
        return *this;
    }
    ~Receiver() {
        if (s_) {
            std::lock_guard lock(s_->mutex);
            --s_->receivers;
        }
    }

    // The current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(s_->mutex);
        return s_->value;
    }
    // The current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(s_->mutex);
        cursor_->seen = s_->version;
        return s_->value;
    }
    void mark_seen() {
        std::lock_guard lock(s_->mutex);
        cursor_->seen = s_->version;
    }
    // A value not seen yet is there.
    bool has_changed() const {
        std::lock_guard lock(s_->mutex);
        return s_->version != cursor_->seen;
    }
    bool is_closed() const {
        std::lock_guard lock(s_->mutex);
        return !s_->sender_alive;
    }

    struct ChangedSource {
        using value_type = std::expected<void, RecvError>;
        std::shared_ptr<detail::Shared<T>> s;
        std::shared_ptr<detail::Cursor> cursor;
        rt::detail::Registration<std::uint64_t> reg{};
        rt::detail::Deliver<value_type> outer{};

        void arm(const Executor&, rt::detail::Claim& claim,
                 rt::detail::Deliver<value_type> deliver) {
            std::unique_lock lock(s->mutex);
            if (claim.taken()) {
                return;
            }
            if (s->version != cursor->seen || !s->sender_alive) {
                if (!claim.take()) {
                    return;
                }
                bool fresh = s->version != cursor->seen;
                cursor->seen = s->version;
                lock.unlock();
                deliver(fresh ? value_type() : value_type(std::unexpect));
                return;
            }
            outer = deliver;
            reg.enlist(s->waiters, claim, rt::detail::Deliver<std::uint64_t>{this, &woken});
        }
        void disarm() { reg.disarm(s->mutex, s->waiters); }

        // Called by the waker after it took the claim: the cursor is ours alone then.
        static void woken(void* self, std::uint64_t&& version) {
            auto* src = static_cast<ChangedSource*>(self);
            if (version == 0) {
                src->outer(std::unexpected(RecvError{}));
                return;
            }
            src->cursor->seen = version;
            src->outer(value_type());
        }
    };

    // Completes when a value not seen yet is there, and marks it seen; an error once the sender
    // is gone and everything was seen.
    Task<std::expected<void, RecvError>> changed() { return rt::detail::wait(changed_source()); }
    ChangedSource changed_source() { return ChangedSource{s_, cursor_}; }

  private:
    friend class Sender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(U);
    Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen)
        : s_(std::move(s)), cursor_(std::make_shared<detail::Cursor>()) {
        cursor_->seen = seen;
    }
    std::shared_ptr<detail::Shared<T>> s_;
    std::shared_ptr<detail::Cursor> cursor_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
    std::uint64_t version = 0;
    {
        std::lock_guard lock(s_->mutex);
        ++s_->receivers;
        version = s_->version;
    }
    return Receiver<T>(s_, version);
}

// The initial value counts as seen by the first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
    s->receivers = 1;
    return {Sender<T>(s), Receiver<T>(s, 1)};
}

}  // namespace tovra::rt::watch
