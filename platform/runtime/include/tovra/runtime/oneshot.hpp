#pragma once
// One-shot replies: one value from one sender to one receiver. A sender dropped without sending
// is an error the receiver sees; a dropped receiver makes send fail.

#include <expected>
#include <string>

#include "tovra/runtime/detail/slot.hpp"

namespace tovra::rt::oneshot {

// The sender was dropped without sending (or the value was already received).
struct RecvError {
    std::string message() const { return "the sender was dropped without sending"; }
};

enum class TryRecvError {
    Empty,   // not sent yet
    Closed,  // the sender is gone without sending, or the value was taken
};

template <class T>
using Result = std::expected<T, RecvError>;

namespace detail {
template <class T>
Result<T> taken_twice() {
    return std::unexpected(RecvError{});
}
template <class T>
using Cell = rt::detail::Slot<Result<T>>;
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
            cell_ = std::move(o.cell_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Fails, handing the value back, when the receiver is gone.
    std::expected<void, T> send(T value) && {
        auto cell = std::move(cell_);
        if (!cell) {
            return std::unexpected(std::move(value));
        }
        if (auto back = cell->put(Result<T>(std::move(value)))) {
            return std::unexpected(std::move(back->value()));
        }
        return {};
    }
    // The receiver is gone.
    bool is_closed() const { return !cell_ || cell_->taker_gone(); }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::Cell<T>> c) : cell_(std::move(c)) {}
    void release() {
        if (cell_) {
            (void)cell_->put(std::unexpected(RecvError{}));
            cell_.reset();
        }
    }
    std::shared_ptr<detail::Cell<T>> cell_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            cell_ = std::move(o.cell_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    Task<Result<T>> recv() { return rt::detail::wait(recv_source()); }
    std::expected<T, TryRecvError> try_recv() {
        auto v = cell_->try_take();
        if (!v) {
            return std::unexpected(TryRecvError::Empty);
        }
        if (!*v) {
            return std::unexpected(TryRecvError::Closed);
        }
        return std::move(**v);
    }
    // For plain threads (never the runtime's own).
    Result<T> blocking_recv() { return rt::detail::block_wait(recv_source()); }
    auto recv_source() { return cell_->source(); }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::Cell<T>> c) : cell_(std::move(c)) {}
    void release() {
        if (cell_) {
            cell_->drop_taker();
            cell_.reset();
        }
    }
    std::shared_ptr<detail::Cell<T>> cell_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto cell = std::make_shared<detail::Cell<T>>(&detail::taken_twice<T>);
    return {Sender<T>(cell), Receiver<T>(cell)};
}

}  // namespace tovra::rt::oneshot
