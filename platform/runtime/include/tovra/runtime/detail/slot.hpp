#pragma once
// A cell that receives one value and hands it to one taker: the core of one-shot replies, task
// results and blocking-pool results. A slot inside another shared object makes its sources with
// an aliasing pointer to itself instead of source().

#include "tovra/runtime/detail/wait.hpp"

namespace tovra::rt::detail {

template <class V>
class Slot : public std::enable_shared_from_this<Slot<V>> {
  public:
    // What a taker receives once the value has already been taken.
    using Refill = V (*)();

    explicit Slot(Refill refill) : refill_(refill) {}

    // Stores v unless a value was already put or the taker is gone; answers v back then.
    std::optional<V> put(V v) {
        std::unique_lock lock(mutex_);
        if (state_ != State::Empty || taker_gone_) {
            return std::optional<V>(std::move(v));
        }
        if (auto* w = waiters_.pop_claimed()) {
            state_ = State::Taken;
            Deliver<V> d = w->deliver;
            lock.unlock();
            d(std::move(v));
            return std::nullopt;
        }
        value_.emplace(std::move(v));
        state_ = State::Full;
        return std::nullopt;
    }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return state_ != State::Empty;
    }

    // The taking side is gone: later puts fail and a stored value is dropped.
    void drop_taker() {
        std::optional<V> dropped;
        std::lock_guard lock(mutex_);
        taker_gone_ = true;
        dropped.swap(value_);
    }

    bool taker_gone() const {
        std::lock_guard lock(mutex_);
        return taker_gone_;
    }

    // Takes the value if it is there (the refill value if it was taken before).
    std::optional<V> try_take() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    struct Source {
        using value_type = V;
        std::shared_ptr<Slot> slot;
        Registration<V> reg{};

        void arm(const Executor&, Claim& claim, Deliver<V> deliver) {
            std::unique_lock lock(slot->mutex_);
            if (claim.taken()) {
                return;
            }
            if (slot->state_ != State::Empty) {
                if (!claim.take()) {
                    return;
                }
                V v = std::move(*slot->take_locked());
                lock.unlock();
                deliver(std::move(v));
                return;
            }
            reg.enlist(slot->waiters_, claim, deliver);
        }
        void disarm() { reg.disarm(slot->mutex_, slot->waiters_); }
    };

    Source source() { return Source{this->shared_from_this()}; }

  private:
    enum class State { Empty, Full, Taken };

    std::optional<V> take_locked() {
        switch (state_) {
            case State::Empty:
                return std::nullopt;
            case State::Full: {
                std::optional<V> out(std::move(*value_));
                value_.reset();
                state_ = State::Taken;
                return out;
            }
            case State::Taken:
                break;
        }
        return std::optional<V>(refill_());
    }

    mutable std::mutex mutex_;
    State state_ = State::Empty;
    bool taker_gone_ = false;
    std::optional<V> value_;
    WaiterList<V> waiters_;
    Refill refill_;
};

}  // namespace tovra::rt::detail
