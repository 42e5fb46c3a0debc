/*
 * Runs the connect, disconnect and pair commands. Connect first reads the disconnect count under
 * the AppState lock and closes any previous session. It then opens a link by the direct route
 * (attempts raced against a deadline on the routes' clock) or by the dongle route (a fixed count
 * of attempts), spawns and installs a session, and waits for its ready status. ConnectRoutes come
 * from managed state or are built per call, and they supply the timings, connectors, session
 * config and clock. Connect rereads the disconnect count that note_disconnect bumps after the link
 * and after installing, so a disconnect issued mid-connect ends the connect and closes whatever it
 * made.
 */
#include "headset/connect.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <utility>

#include "dongle/tunnel/connector.hpp"
#include "dongle/tunnel_book.hpp"
#include "headset/api_errors.hpp"
#include "headset/discovery.hpp"
#include "headset/session_forwarder.hpp"
#include "headset/transport/rfcomm.hpp"
#include "tovra/firmware/urls.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/runtime/scope_guard.hpp"

namespace tovra_app_lib::commands {

namespace rt = tovra::rt;
using session::SessionError;
using session::SessionHandle;
using session::SessionStatus;
using session::SharedSnapshot;
using transport::Link;
using transport::TransportError;
using LinkResult = std::expected<Link, ApiError>;

namespace {

// The log target of every record written in this file.
constexpr std::string_view connect_log = "tovra_app_lib::commands";

// Log records are written by plain functions: coroutine bodies keep away from braced field lists.
void note_attempt(std::string_view message, std::uint32_t attempt, const TransportError& error) {
    tovra::log::info(connect_log, message,
                     {{"attempt", std::to_string(attempt)}, {"error", error.message()}});
}

void note_refused(const TransportError& error) {
    tovra::log::warn(connect_log, "dongle tunnel connect refused", {{"error", error.message()}});
}

void note_connected(const DeviceInfo& info, bool gated) {
    tovra::log::info(connect_log, "connected",
                     {{"device", info.name},
                      {"fw", info.firmware},
                      {"battery", std::to_string(info.battery)},
                      {"gated", gated ? "true" : "false"}});
}

// Only a ConnectFailed error whose text is exactly "bluetooth_off" counts; any other failure lets
// the direct attempts go on.
bool is_adapter_off(const TransportError& error) {
    return error.kind() == TransportError::Kind::ConnectFailed && error.text() == "bluetooth_off";
}

// Routes placed in managed state win, so timings, connectors and clock can be swapped without
// touching connect itself.
std::shared_ptr<ConnectRoutes> routes_of(tovra::shell::AppHandle& app) {
    if (auto routes = app.state().get<ConnectRoutes>()) {
        return routes;
    }
    // Made per call: the routes hold the runtime they run on.
    return ConnectRoutes::system(app.runtime());
}

// The direct attempts; none when they ended without a link. What the last one failed with is
// kept in `last` (shared: the attempts may be abandoned when the time runs out).
struct AttemptLog {
    // Overwritten by each failed attempt, so it holds the latest error; initial_connect turns its
    // message into the detail of device_unreachable.
    std::optional<TransportError> last;
    // Set only when an attempt reports the adapter off; initial_connect then answers bluetooth_off
    // instead of device_unreachable.
    bool adapter_off = false;
};

// Delegates to the runtime's clock and timers; ConnectClock::system hands out one shared instance
// of it.
class SystemClock final : public ConnectClock {
  public:
    rt::Instant now() const override { return rt::Clock::now(); }
    rt::Task<void> sleep_until(rt::Instant at) override { return rt::sleep_until(at); }
};

// Attempts until one links, the adapter is off, the attempts are spent, or the limit is reached;
// no attempt starts at or after `deadline`.
rt::Task<std::optional<Link>> direct_attempts(std::shared_ptr<ConnectRoutes> routes,
                                              std::string device_id,
                                              std::shared_ptr<AttemptLog> log,
                                              rt::Instant deadline) {
    // With the default timings (8 attempts, 3 s pauses, 18 s limit) and attempts that fail at
    // once, attempts start at 0, 3, 6, 9, 12 and 15 s. The pause after the sixth is clipped to 18
    // s, and then the deadline check breaks the loop, so six attempts run.
    const auto& t = routes->timings;
    auto& clock = *routes->clock;
    for (std::uint32_t attempt = 1; attempt <= t.direct_attempts; ++attempt) {
        if (clock.now() >= deadline) {
            break;
        }
        // An attempt is not cut short here; only the race in attempts_within can abandon one at
        // the deadline.
        auto link = co_await routes->open_direct(device_id);
        if (link) {
            co_return std::move(*link);
        }
        note_attempt("RFCOMM connect attempt failed", attempt, link.error());
        log->last = link.error();
        if (is_adapter_off(link.error())) {
            log->adapter_off = true;  // no attempt can succeed until the user switches it on
            co_return std::nullopt;
        }
        // There is no pause after the last attempt, and a pause never runs past the deadline, so
        // the loop wakes exactly when the next check stops it.
        if (attempt < t.direct_attempts) {
            co_await clock.sleep_until(std::min(clock.now() + t.direct_pause, deadline));
        }
    }
    co_return std::nullopt;
}

// The attempts raced against the limit: an attempt still running at the deadline is abandoned.
rt::Task<std::optional<Link>> attempts_within(std::shared_ptr<ConnectRoutes> routes,
                                              std::string device_id,
                                              std::shared_ptr<AttemptLog> log,
                                              rt::Instant deadline) {
    // Both tasks run on this coroutine's executor; the guard aborts both on every exit from this
    // frame, including a return with a link.
    auto ex = co_await boost::asio::this_coro::executor;
    auto attempts = rt::detail::start_task<std::optional<Link>>(
        ex, direct_attempts(routes, std::move(device_id), log, deadline));
    auto limit = rt::detail::start_task<void>(ex, routes->clock->sleep_until(deadline));
    rt::ScopeGuard stop([&] {
        attempts->abort();
        limit->abort();
    });
    // With rt::biased the attempts' side is preferred when both are ready, so a link made at the
    // deadline is not lost to the limit.
    auto first = co_await rt::select(rt::biased, attempts->join_source(), limit->join_source());
    // Index 1 means the deadline fired before the attempts ended.
    if (first.index() != 0) {
        attempts->abort();
        // An attempt that linked while being stopped still hands its link over.
        auto late = co_await rt::detail::wait(attempts->join_source());
        // Only a join that yields a value holding a link gives a link; an empty join or a nullopt
        // result both mean none.
        if (late && *late) co_return std::move(**late);
        co_return std::nullopt;
    }
    auto done = std::get<0>(std::move(first));
    if (done && *done) co_return std::move(**done);
    co_return std::nullopt;
}

// Closes a handle taken out of the manager (never under the manager's lock).
rt::Task<void> close_taken(std::optional<SessionHandle> handle, rt::Duration timeout) {
    if (handle) {
        // close consumes the handle, so it is moved out of the optional.
        co_await std::move(*handle).close(timeout);
    }
}

// Tells listeners that session `id` ended, with the ApiError code as the lost reason, before any
// session object exists.
void emit_lost(tovra::shell::AppHandle& app, std::uint64_t id, const std::string& device_id,
               const std::string& code) {
    session::forward::emit_status(app, id, device_id, SessionStatus::lost(code, false));
}

// Builds a command's error answer from its code, with optional detail text.
ConnectResult refuse(std::string_view command, std::string_view code,
                     std::optional<std::string> detail = std::nullopt) {
    return std::unexpected(ApiError::make(command, code, std::move(detail)));
}

ConnectResult session_error(std::string_view command, const SessionError& error) {
    return std::unexpected(ApiError::session(command, error));
}

// True when a disconnect came after the count was read.
rt::Task<bool> disconnected_since(AppState& state, std::uint64_t disconnects) {
    auto guard = co_await state.lock();
    co_return guard->disconnects != disconnects;
}

}  // namespace

std::shared_ptr<transport::Connector> tunnel_connector_of(rt::Runtime& runtime,
                                                          dongle::DongleService& service) {
    // The same shared service is passed twice, filling two roles of the connector.
    auto shared = service.shared_from_this();
    // A service made without a runtime finds no dongle; a book of its own serves it.
    auto book = service.book() ? service.book() : std::make_shared<dongle::TunnelBook>(runtime);
    return std::make_shared<dongle::tunnel::TunnelConnector>(runtime, shared, shared,
                                                             std::move(book));
}

// A function-local static: every call answers the same SystemClock, made once on first use.
std::shared_ptr<ConnectClock> ConnectClock::system() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<ConnectRoutes> ConnectRoutes::system(rt::Runtime& runtime) {
    auto routes = std::make_shared<ConnectRoutes>();
    // The runtime is captured by pointer, so it must outlive these routes and every open_direct
    // call made through them.
    rt::Runtime* rt = &runtime;
    routes->open_direct = [rt](std::string id) {
        return transport::connect_rfcomm(*rt, std::move(id));
    };
    routes->direct_connector = std::make_shared<transport::RfcommConnector>(runtime);
    // Dongle routes: the tunnel's connector over the managed service, which connect hands over.
    routes->dongle_connector_of = tunnel_connector_of;
    routes->config = [](std::string_view id) { return session::session_config(id); };
    return routes;
}

// The model is set only when the Bluetooth name maps to a slug. The firmware prefers the reported
// version and falls back to the cleaned raw app version. An unknown battery reads as 0.
DeviceInfo device_info_of(const session::DeviceSnapshot& snapshot) {
    DeviceInfo info;
    info.id = snapshot.device_id;
    info.name = snapshot.bt_name;
    if (auto slug = tovra::firmware::model_slug(snapshot.bt_name)) {
        info.model = tovra::firmware::slug_text(*slug);
    }
    const auto& identity = snapshot.state.info;
    if (identity.firmware_version) {
        info.firmware = *identity.firmware_version;
    } else if (identity.app_version_raw) {
        info.firmware = tovra::firmware::clean_version(*identity.app_version_raw);
    }
    info.battery = snapshot.state.battery.percent.value_or(0);
    return info;
}

bool is_dongle_route(std::string_view device_id) {
    return session::is_dongle_route(device_id);
}

// Clears the device and bumps the count that connect compares against; only while an update is
// being prepared does it also flag that update to cancel.
void note_disconnect(AppStateInner& state) {
    state.device.reset();
    ++state.disconnects;
    if (state.preparing) {
        state.cancel_requested = true;
    }
}

rt::Task<LinkResult> initial_connect(const ConnectRoutes& routes, std::string device_id) {
    // The routes are copied into a shared object because the attempts task may outlive this call
    // when it is abandoned at the deadline; a routes value without a clock gets the system clock.
    auto shared = std::make_shared<ConnectRoutes>(routes);
    if (!shared->clock) shared->clock = ConnectClock::system();
    auto log = std::make_shared<AttemptLog>();
    // The limit counts from before the first attempt, however long that one takes to start.
    const rt::Instant deadline = shared->clock->now() + routes.timings.direct_limit;
    auto link = co_await attempts_within(shared, device_id, log, deadline);
    if (link) {
        co_return std::move(*link);
    }
    // Adapter off takes precedence: even with a recorded error, the answer is bluetooth_off
    // without detail.
    if (log->adapter_off) {
        co_return std::unexpected(ApiError::make("connect", "bluetooth_off"));
    }
    // detail stays empty when no attempt ran, for example with a zero direct_limit.
    std::optional<std::string> detail;
    if (log->last) {
        detail = log->last->message();
    }
    co_return std::unexpected(ApiError::make("connect", "device_unreachable", std::move(detail)));
}

rt::Task<LinkResult> initial_connect_via(const ConnectRoutes& routes,
                                         std::shared_ptr<transport::Connector> connector,
                                         std::string device_id) {
    std::optional<TransportError> last;
    // This route has no overall deadline: it makes up to dongle_attempts tries with dongle_pause
    // between them, timed by rt::sleep rather than the routes' clock.
    for (std::uint32_t attempt = 1; attempt <= routes.timings.dongle_attempts; ++attempt) {
        auto link = co_await connector->connect(device_id, false);
        if (link) {
            co_return std::move(*link);
        }
        // A Refused error ends the loop at once and is mapped through ApiError::transport; every
        // other error is retried.
        if (link.error().kind() == TransportError::Kind::Refused) {
            note_refused(link.error());
            co_return std::unexpected(ApiError::transport("connect", link.error()));
        }
        note_attempt("dongle tunnel connect attempt failed", attempt, link.error());
        last = link.error();
        if (attempt < routes.timings.dongle_attempts) {
            co_await rt::sleep(routes.timings.dongle_pause);
        }
    }
    // last is empty only when dongle_attempts is zero and nothing was tried.
    if (!last) {
        co_return std::unexpected(ApiError::make("connect", "device_unreachable"));
    }
    co_return std::unexpected(ApiError::transport("connect", *last));
}

rt::Task<std::expected<SharedSnapshot, SessionError>> wait_ready(
    rt::watch::Receiver<SessionStatus> status, rt::watch::Receiver<SharedSnapshot> snapshot) {
    using K = SessionStatus::Kind;
    for (;;) {
        // The current status is checked before any wait, so a session that is already ready, lost
        // or closed is answered at once.
        const SessionStatus now = status.borrow_and_update();
        switch (now.kind()) {
            case K::Ready:
                // The snapshot is read once Ready is seen; it is not waited for.
                co_return snapshot.borrow();
            case K::Lost:
                // The lost reason picks the SessionError kind: handshake_failed and link_unstable
                // keep their own kinds, and any other reason is LinkLost.
                if (now.reason() == "handshake_failed") {
                    co_return std::unexpected(SessionError(SessionError::Kind::HandshakeFailed));
                }
                if (now.reason() == "link_unstable") {
                    co_return std::unexpected(SessionError(SessionError::Kind::LinkUnstable));
                }
                co_return std::unexpected(SessionError(SessionError::Kind::LinkLost));
            case K::Closed:
                co_return std::unexpected(SessionError(SessionError::Kind::NotConnected));
            default:
                break;
        }
        auto changed = co_await status.changed();
        // A failed change wait means the status sender is gone, which counts as not connected.
        if (!changed) {
            co_return std::unexpected(SessionError(SessionError::Kind::NotConnected));
        }
    }
}

rt::Task<ConnectResult> connect(tovra::shell::AppHandle& app, AppState& state,
                                session::SessionManager& sessions, dongle::DongleService& dongles,
                                std::string device_id, std::string device_name) {
    auto routes = routes_of(app);
    const auto& t = routes->timings;

    // A disconnect from here on ends this connect: during the link attempts it finds no session to
    // close, and between the spawn and the installation it cannot find the new one yet. The count
    // is read again after the link and after the installation.
    std::uint64_t disconnects = 0;
    // An update of the headset, or of a dongle on a dongle route, keeps the link to itself.
    {
        auto guard = co_await state.lock();
        if (guard->upgrade_running()) {
            co_return refuse("connect", "upgrade_in_progress");
        }
        disconnects = guard->disconnects;
    }
    const bool via_dongle = is_dongle_route(device_id);
    if (via_dongle && dongles.upgrade_active()) {
        co_return refuse("connect", "upgrade_in_progress");
    }

    // Any previous session is taken out and closed before the new link is tried, so the old
    // session is gone first.
    auto previous = co_await sessions.take();
    co_await close_taken(std::move(previous), t.close_timeout);
    {
        // The stored device is cleared after that close so no command reports the old headset as
        // connected.
        auto guard = co_await state.lock();
        guard->device.reset();
    }

    // Ids come from a process-wide counter, so each connect reports under a fresh id even when it
    // fails.
    const std::uint64_t id = session::NEXT_SESSION_ID.fetch_add(1);
    session::forward::emit_status(app, id, device_id, SessionStatus::connecting());

    // On dongle routes this connector makes the first link and is then handed to the session; on
    // the direct route the first link comes from open_direct instead.
    auto connector = routes->direct_connector;
    if (via_dongle) {
        connector = routes->dongle_connector ? routes->dongle_connector
                                             : routes->dongle_connector_of(app.runtime(), dongles);
    }
    std::optional<LinkResult> link;
    if (via_dongle) {
        link.emplace(co_await initial_connect_via(*routes, connector, device_id));
    } else {
        link.emplace(co_await initial_connect(*routes, device_id));
    }
    // A failed link emits a lost status and answers the same ApiError the route produced.
    if (!*link) {
        emit_lost(app, id, device_id, link->error().code);
        co_return std::unexpected(link->error());
    }

    if (co_await disconnected_since(state, disconnects)) {
        // The link came up after the user asked to disconnect: it is closed unused.
        (void)co_await (**link).transport->disconnect();
        session::forward::emit_status(app, id, device_id, SessionStatus::closed());
        co_return session_error("connect", SessionError(SessionError::Kind::NotConnected));
    }

    // The session and its forwarder start before install, and the status and snapshot receivers
    // are copied out because the handle is then moved into the manager.
    auto handle = session::spawn_session(app.runtime(), id, device_id, device_name,
                                         std::move(**link), connector, routes->config(device_id));
    session::forward::spawn_forwarder(app, handle);
    auto status = handle.status;
    auto snapshot = handle.snapshot;
    // install answers any session it displaced, and that session is closed here as well.
    auto replaced = co_await sessions.install(std::move(handle));
    co_await close_taken(std::move(replaced), t.close_timeout);
    // A disconnect that ran between the link and the install found no session to close. The
    // session is removed only if it is still current, so a newer connect's session is left alone.
    if (co_await disconnected_since(state, disconnects)) {
        auto ours = co_await sessions.take_if_current(id);
        co_await close_taken(std::move(ours), t.close_timeout);
        co_return session_error("connect", SessionError(SessionError::Kind::NotConnected));
    }

    // An empty result means ready_limit passed and becomes Timeout; a value holding an error
    // carries the status failure.
    auto ready =
        co_await rt::timeout(t.ready_limit, wait_ready(std::move(status), std::move(snapshot)));
    if (!ready || !*ready) {
        const SessionError error =
            ready ? ready->error() : SessionError(SessionError::Kind::Timeout);
        auto ours = co_await sessions.take_if_current(id);
        co_await close_taken(std::move(ours), t.close_timeout);
        co_return session_error("connect", error);
    }

    const SharedSnapshot snap = **ready;
    const DeviceInfo info = device_info_of(*snap);
    note_connected(info, snap->gate_blocked());
    // The AppState lock and the current check go together: while connect waited, a newer connect
    // or a disconnect may have replaced or removed this session.
    auto guard = co_await state.lock();
    const bool current = co_await sessions.is_current(id);
    if (!current) {
        guard.unlock();
        co_return session_error("connect", SessionError(SessionError::Kind::NotConnected));
    }
    // The device is recorded only for the current session, and the answer JSON is built before
    // unlocking.
    guard->device = info;
    nlohmann::ordered_json answer = snap->to_json();
    guard.unlock();
    co_return answer;
}

rt::Task<ConnectResult> disconnect(tovra::shell::AppHandle& app, AppState& state,
                                   session::SessionManager& sessions) {
    auto routes = routes_of(app);
    std::optional<DfuHandle> upgrade;
    {
        auto guard = co_await state.lock();
        {
            // The pending confirmation is cleared under its own lock, nested inside the AppState
            // lock.
            auto confirm = co_await guard->confirm_slot->lock();
            confirm->reset();
        }
        note_disconnect(*guard);
        // The update handle is moved out under the lock and cancelled only after the lock is
        // released, so the lock is not held for up to upgrade_stop_limit.
        upgrade = std::move(guard->upgrade);
        guard->upgrade.reset();
    }
    bool did_not_stop = false;
    if (upgrade) {
        did_not_stop = co_await DfuHandle::cancel_and_join(std::move(*upgrade),
                                                           routes->timings.upgrade_stop_limit);
    }
    upgrade.reset();
    // The session is closed even when the update task did not stop; only after that close is the
    // refusal answered.
    auto current = co_await sessions.take();
    co_await close_taken(std::move(current), routes->timings.close_timeout);
    if (did_not_stop) {
        co_return refuse("disconnect", "upgrade_task_did_not_stop");
    }
    // A successful disconnect answers JSON null.
    co_return nlohmann::ordered_json(nullptr);
}

rt::Task<ConnectResult> pair(AppState& state, std::string device_id) {
    if (is_dongle_route(device_id)) {
        co_return std::unexpected(
            ApiError::invalid_argument("pair", "device_id", "a dongle route needs no pairing"));
    }
    bool listed = false;
    {
        auto guard = co_await state.lock();
        // Ids are compared in normalized form, the same form discover stores.
        listed = guard->discovered_ids.contains(normalize_device_id(device_id));
    }
    if (!listed) {
        co_return refuse("pair", "device_not_discovered");
    }
    // A listed headset still gets pairing_unsupported_platform; only the code differs from an
    // unlisted one.
    co_return refuse("pair", "pairing_unsupported_platform");
}

}  // namespace tovra_app_lib::commands
