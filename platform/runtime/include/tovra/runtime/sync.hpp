#pragma once
// Async mutex, notification and semaphore.

#include <cstddef>

#include "tovra/runtime/detail/wait.hpp"

namespace tovra::rt {

namespace detail {

// Permits handed over in FIFO order: a released permit goes straight to the first waiter, so a
// free permit implies nobody waits.
class PermitCore : public std::enable_shared_from_this<PermitCore> {
  public:
    explicit PermitCore(std::size_t permits) : permits_(permits) {}

    bool try_acquire() {
        std::lock_guard lock(mutex_);
        if (permits_ == 0) {
            return false;
        }
        --permits_;
        return true;
    }

    void release(std::size_t n = 1) {
        std::vector<Deliver<std::monostate>> wake;
        {
            std::lock_guard lock(mutex_);
            for (; n > 0; --n) {
                auto* w = waiters_.pop_claimed();
                if (w == nullptr) {
                    break;
                }
                wake.push_back(w->deliver);
            }
            permits_ += n;
        }
        for (auto& d : wake) {
            d(std::monostate{});
        }
    }

    std::size_t available() const {
        std::lock_guard lock(mutex_);
        return permits_;
    }

    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

    struct Source {
        using value_type = std::monostate;
        std::shared_ptr<PermitCore> core;
        Registration<std::monostate> reg{};

        void arm(const Executor&, Claim& claim, Deliver<std::monostate> deliver) {
            std::unique_lock lock(core->mutex_);
            if (claim.taken()) {
                return;
            }
            if (core->permits_ > 0) {
                if (!claim.take()) {
                    return;
                }
                --core->permits_;
                lock.unlock();
                deliver(std::monostate{});
                return;
            }
            reg.enlist(core->waiters_, claim, deliver);
        }
        void disarm() { reg.disarm(core->mutex_, core->waiters_); }
    };

  private:
    mutable std::mutex mutex_;
    std::size_t permits_;
    WaiterList<std::monostate> waiters_;
};

// A permit, handed over as the handle `make(core)` builds where the permit is taken.
template <class Handle, class Make>
class HandOver {
  public:
    using value_type = Handle;
    HandOver(std::shared_ptr<PermitCore> core, Make make)
        : inner_{std::move(core)}, make_(std::move(make)) {}

    void arm(const Executor& ex, Claim& claim, Deliver<Handle> deliver) {
        outer_ = deliver;
        inner_.arm(ex, claim, Deliver<std::monostate>{this, &hand_over});
    }
    void disarm() { inner_.disarm(); }

  private:
    static void hand_over(void* self, std::monostate&&) {
        auto* s = static_cast<HandOver*>(self);
        s->outer_(s->make_(s->inner_.core));
    }

    PermitCore::Source inner_;
    Make make_;
    Deliver<Handle> outer_;
};

}  // namespace detail

// A mutex for tasks: lock() waits in FIFO order without blocking a thread; try_lock() never
// waits and may be used from any thread (the GTK thread included). The guard may be released on
// any thread. Not movable: share it through a shared_ptr.
template <class T>
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const noexcept { return m_->value_; }
        T* operator->() const noexcept { return &m_->value_; }

        // Releases the lock before the guard goes away.
        void unlock() {
            if (m_) {
                std::exchange(m_, nullptr)->core_->release();
            }
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_;
    };

    // Built where the lock is handed over: a guard that is never delivered still releases the
    // lock when it is destroyed.
    struct MakeGuard {
        AsyncMutex* m;
        Guard operator()(const std::shared_ptr<detail::PermitCore>&) const { return Guard(m); }
    };
    using LockSource = detail::HandOver<Guard, MakeGuard>;

    AsyncMutex() : AsyncMutex(T{}) {}
    explicit AsyncMutex(T value)
        : value_(std::move(value)), core_(std::make_shared<detail::PermitCore>(1)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock() { return detail::wait(lock_source()); }
    // Never waits: empty when someone holds the lock (or waits for it).
    std::optional<Guard> try_lock() {
        if (!core_->try_acquire()) {
            return std::nullopt;
        }
        return std::optional<Guard>(Guard(this));
    }
    LockSource lock_source() { return LockSource(core_, MakeGuard{this}); }
    // Tasks queued for the lock: lets a test wait until a task has reached its wait.
    std::size_t waiting() const { return core_->waiting(); }

  private:
    T value_;
    std::shared_ptr<detail::PermitCore> core_;
};

// A counting semaphore with RAII permits, FIFO fair.
class Semaphore {
  public:
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&& o) noexcept : core_(std::move(o.core_)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                core_ = std::move(o.core_);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (core_) {
                std::exchange(core_, nullptr)->release();
            }
        }

      private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<detail::PermitCore> c) : core_(std::move(c)) {}
        std::shared_ptr<detail::PermitCore> core_;
    };

    struct MakePermit {
        Permit operator()(const std::shared_ptr<detail::PermitCore>& core) const {
            return Permit(core);
        }
    };
    using AcquireSource = detail::HandOver<Permit, MakePermit>;

    explicit Semaphore(std::size_t permits)
        : core_(std::make_shared<detail::PermitCore>(permits)) {}

    Task<Permit> acquire();
    std::optional<Permit> try_acquire() {
        if (!core_->try_acquire()) {
            return std::nullopt;
        }
        return std::optional<Permit>(Permit(core_));
    }
    AcquireSource acquire_source() { return AcquireSource(core_, MakePermit{}); }
    void add_permits(std::size_t n) { core_->release(n); }
    std::size_t available_permits() const { return core_->available(); }
    std::size_t waiting() const { return core_->waiting(); }

  private:
    std::shared_ptr<detail::PermitCore> core_;
};

namespace detail {
struct NotifyCore {
    std::mutex mutex;
    bool permit = false;
    WaiterList<std::monostate> waiters;
};
}  // namespace detail

// A wake-up for one waiter. notify_one() with nobody waiting stores one permit (never more), which
// the next notified() consumes at once.
class Notify {
  public:
    Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

    void notify_one() {
        std::optional<detail::Deliver<std::monostate>> d;
        {
            std::lock_guard lock(core_->mutex);
            if (auto* w = core_->waiters.pop_claimed()) {
                d = w->deliver;
            } else {
                core_->permit = true;
            }
        }
        if (d) {
            (*d)(std::monostate{});
        }
    }

    // Wakes every current waiter; stores no permit.
    void notify_waiters() {
        std::vector<detail::Deliver<std::monostate>> wake;
        {
            std::lock_guard lock(core_->mutex);
            wake = core_->waiters.pop_all_claimed();
        }
        for (auto& d : wake) {
            d(std::monostate{});
        }
    }

    struct Source {
        using value_type = std::monostate;
        std::shared_ptr<detail::NotifyCore> core;
        detail::Registration<std::monostate> reg{};

        void arm(const Executor&, detail::Claim& claim, detail::Deliver<std::monostate> deliver) {
            std::unique_lock lock(core->mutex);
            if (claim.taken()) {
                return;
            }
            if (core->permit) {
                if (!claim.take()) {
                    return;
                }
                core->permit = false;
                lock.unlock();
                deliver(std::monostate{});
                return;
            }
            reg.enlist(core->waiters, claim, deliver);
        }
        void disarm() { reg.disarm(core->mutex, core->waiters); }
    };

    // Completes on the next notify_one() or notify_waiters(), or at once with a stored permit.
    Task<void> notified();
    Source notified_source() { return Source{core_}; }
    std::size_t waiting() const {
        std::lock_guard lock(core_->mutex);
        return core_->waiters.size();
    }

  private:
    std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace tovra::rt
