// The runtime's non-template awaitables. Kept out of the headers on purpose: g++ compiles an inline
// coroutine, and every coroutine template an inline function calls, into each unit that includes
// the header whether it is used or not, which cost every unit of the project seconds of compile.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tovra/runtime/cancel.hpp"
#include "tovra/runtime/sync.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::rt {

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
    return detail::wait(AcquireSource{core_});
}

Task<void> Notify::notified() {
    return detail::wait_void(notified_source());
}

}  // namespace tovra::rt
