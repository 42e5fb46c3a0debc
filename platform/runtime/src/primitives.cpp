// The runtime's non-template awaitables. Kept out of the headers on purpose: g++ compiles an inline
// coroutine, and every coroutine template an inline function calls, into each unit that includes
// the header whether it is used or not, which cost every unit of the project seconds of compile.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tovra/runtime/cancel.hpp"
#include "tovra/runtime/sync.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::rt {

namespace detail {
namespace {
// Ready waits in a row before one is sent through the executor anyway.
constexpr unsigned kReadyWaitBudget = 64;
thread_local unsigned ready_streak = 0;
}  // namespace

bool continue_ready_wait() noexcept {
    if (++ready_streak < kReadyWaitBudget) {
        return true;
    }
    ready_streak = 0;
    return false;
}

void reset_ready_streak() noexcept {
    ready_streak = 0;
}

}  // namespace detail

Task<void> sleep(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Instant at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> CancellationToken::cancelled() const {
    return detail::wait_void(cancelled_source());
}

Task<Semaphore::Permit> Semaphore::acquire() {
    return detail::wait(acquire_source());
}

Task<void> Notify::notified() {
    return detail::wait_void(notified_source());
}

}  // namespace tovra::rt
