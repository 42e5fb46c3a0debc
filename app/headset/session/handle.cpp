/*
 * Closes a session and keeps the manager's one current session handle in a slot behind an async
 * lock. Every SessionManager method holds the lock for its whole body, so taking, replacing and
 * reading the slot never interleave. Handles removed by take, take_if_current or install are
 * returned to the caller and never closed here. Closing sends a close command that carries an
 * acknowledgement sender, then waits for that acknowledgement and for the session task, each
 * bounded by the timeout.
 */
#include "headset/session/session.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::session {

namespace rt = tovra::rt;
using tovra::log::Level;

bool SessionHandle::is_finished() const {
    // Either signal is enough: the task has returned, or the status watch already reports the
    // session ended.
    return task.is_finished() || status.borrow().is_ended();
}

namespace {

// Each wait gets the full timeout, so a close can last about twice it: with 2s, up to 2s for the
// acknowledgement and 2s more for the join.
rt::Task<void> close_session(SessionHandle self, rt::Duration timeout) {
    auto channel = rt::oneshot::channel<std::monostate>();
    auto ack_rx = std::move(channel.second);
    Cmd close = close_cmd(std::move(channel.first));
    auto sent = co_await self.cmd.send(std::move(close));
    // If the command could not be sent, no acknowledgement can come, so only the join is awaited.
    if (sent) {
        (void)co_await rt::timeout(timeout, ack_rx.recv());
    }
    auto joined = co_await rt::timeout(timeout, self.task.join());
    if (!joined) {
        note(Level::warn, "session did not stop in time; aborting it");
        self.task.abort();
    }
}

}  // namespace

// Callable only on an rvalue; the handle moves into the closing task.
rt::Task<void> SessionHandle::close(rt::Duration timeout) && {
    return close_session(std::move(*this), timeout);
}

rt::Task<std::optional<SessionHandle>> SessionManager::take() {
    auto guard = co_await current_.lock();
    // Moving out of the optional leaves it engaged with a moved-from handle, so the reset is what
    // empties the slot.
    std::optional<SessionHandle> out = std::move(*guard);
    guard->reset();
    co_return out;
}

rt::Task<std::optional<SessionHandle>> SessionManager::take_if_current(std::uint64_t session_id) {
    auto guard = co_await current_.lock();
    if (!*guard || (*guard)->id != session_id) {
        co_return std::nullopt;
    }
    std::optional<SessionHandle> out = std::move(*guard);
    guard->reset();
    co_return out;
}

rt::Task<std::optional<GaiaClient>> SessionManager::client() {
    auto guard = co_await current_.lock();
    // A finished session yields nothing, so callers never get a client of an ended session.
    if (!*guard || (*guard)->is_finished()) {
        co_return std::nullopt;
    }
    co_return (*guard)->client();
}

rt::Task<std::optional<SharedSnapshot>> SessionManager::snapshot() {
    auto guard = co_await current_.lock();
    if (!*guard || (*guard)->is_finished()) {
        co_return std::nullopt;
    }
    co_return (*guard)->snapshot.borrow();
}

rt::Task<std::optional<SessionHandle>> SessionManager::install(SessionHandle handle) {
    auto guard = co_await current_.lock();
    std::optional<SessionHandle> replaced = std::move(*guard);
    guard->emplace(std::move(handle));
    co_return replaced;
}

rt::Task<bool> SessionManager::is_current(std::uint64_t session_id) {
    auto guard = co_await current_.lock();
    co_return *guard && (*guard)->id == session_id;
}

}  // namespace tovra_app_lib::session
