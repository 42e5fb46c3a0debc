// The session actor: one task that owns the headset's link, its state, the pending requests, the
// polls, the reconnect task and the link lease. Others reach it only through its command queue.
// This file holds its loop, the handshake and its end; actor_inbound.cpp, actor_link.cpp and
// actor_lease.cpp the rest.

#include "headset/session/actor.hpp"

#include <boost/asio/this_coro.hpp>

#include "headset/session/handshake.hpp"

namespace tovra_app_lib::session {
namespace detail {

// Starts in Handshaking with the initial link installed, then loops: each pass waits for the first
// of writer failures, inbound bytes, commands, handshake end, reconnect end or the next deadline,
// handles it, then runs housekeeping. An event's index is its source's position in the select
// list; a deadline wake falls to the default case and leaves its work to housekeeping.
rt::Task<void> Actor::run(Link initial) {
    executor_ = co_await rt::asio::this_coro::executor;
    note(Level::info, "device session started", "device", device_id_);
    install_link(std::move(initial));
    set_status(SessionStatus::handshaking());
    start_handshake();
    while (!exit_) {
        auto deadline = next_deadline();
        std::optional<transport::Inbound::RecvSource> link_source;
        if (link_) {
            link_source = link_->inbound.recv_source();
        }
        std::optional<decltype(handshake_->join_source())> handshake_source;
        if (handshake_) {
            handshake_source = handshake_->join_source();
        }
        std::optional<decltype(reconnecting_->task.join_source())> reconnect_source;
        if (reconnecting_) {
            reconnect_source = reconnecting_->task.join_source();
        }
        auto event = co_await rt::select(
            rt::biased, failures_rx_.recv_source(), std::move(link_source), cmd_rx_.recv_source(),
            std::move(handshake_source), std::move(reconnect_source), rt::Deadline{deadline});
        switch (event.index()) {
            case 0: {
                auto failed = std::get<0>(std::move(event));
                // A failure reported for an older link generation is ignored, since that link has
                // already been replaced.
                if (failed && link_ && failed->generation == link_->generation) {
                    note(Level::warn, "write to the headset failed", "error", failed->error);
                    co_await on_link_lost("write_failed");
                }
                break;
            }
            case 1: {
                auto chunk = std::get<1>(std::move(event));
                // An empty chunk means the inbound side closed.
                if (chunk) {
                    on_bytes(*chunk);
                } else {
                    co_await on_link_lost("link_closed");
                }
                break;
            }
            case 2: {
                auto command = std::get<2>(std::move(event));
                // No command means every sender is gone, so no one can talk to the session again.
                if (!command) {
                    note(Level::info, "every session handle dropped; closing");
                    set_status(SessionStatus::closed());
                    exit_ = true;
                } else {
                    co_await handle_command(std::move(*command));
                }
                break;
            }
            case 3:
                co_await on_handshake_done(std::get<3>(std::move(event)));
                break;
            case 4:
                co_await on_reconnect_done(std::get<4>(std::move(event)));
                break;
            default:
                break;
        }
        // On exit, housekeeping is skipped and shutdown runs instead.
        if (exit_) {
            break;
        }
        co_await housekeeping();
    }
    co_await shutdown();
}

// A Close stores its acknowledgement, answered only at the very end of shutdown. Turning live
// polling off clears the poll timer, and the snapshot is republished so the flag is seen.
rt::Task<void> Actor::handle_command(Cmd command) {
    auto& v = command.value;
    if (auto* r = std::get_if<Request>(&v)) {
        on_request(std::move(*r));
    } else if (auto* i = std::get_if<Intent>(&v)) {
        on_intent(std::move(*i));
    } else if (auto* p = std::get_if<cmd::SetLivePolling>(&v)) {
        live_polling_ = p->on;
        if (!p->on) {
            poll_at_.reset();
        }
        publish_snapshot();
    } else if (auto* l = std::get_if<cmd::Lease>(&v)) {
        on_lease(std::move(l->reply));
    } else if (auto* s = std::get_if<cmd::LeaseSend>(&v)) {
        on_lease_send(std::move(*s));
    } else if (auto* e = std::get_if<cmd::LeaseEnded>(&v)) {
        on_lease_ended(e->generation);
    } else if (auto* rc = std::get_if<cmd::LeaseReconnect>(&v)) {
        on_lease_reconnect(std::move(*rc));
    } else if (auto* c = std::get_if<cmd::Close>(&v)) {
        close_ack_.emplace(std::move(c->ack));
        set_status(SessionStatus::closed());
        exit_ = true;
    }
    co_return;
}

// Picks the earliest pending request deadline; the keepalive and poll timers count only when ready
// for polls, the drain deadline only while draining. With none, the loop sleeps for idle_wakeup,
// one hour.
rt::Instant Actor::next_deadline() const {
    std::optional<rt::Instant> at = pending_.next_deadline();
    auto consider = [&at](std::optional<rt::Instant> t) {
        if (t && (!at || *t < *at)) {
            at = t;
        }
    };
    if (ready_for_polls()) {
        consider(keepalive_at_);
        consider(poll_at_);
    } else if (mode_.is(Mode::Kind::Draining)) {
        consider(mode_.until);
    }
    return at.value_or(rt::Clock::now() + idle_wakeup);
}

rt::Task<void> Actor::housekeeping() {
    auto now = rt::Clock::now();
    // For each expired request: a probe frees the probe slot, and an expected drop stops counting.
    for (const auto& s : pending_.expire(now)) {
        if (s.origin == Origin::Probe) {
            probe_outstanding_ = false;
        }
        if (s.expect_drop && drops_in_flight_ > 0) {
            --drops_in_flight_;  // the reset timed out: its drop is no longer expected
        }
        // Silent means a watched request timed out with nothing received since it was sent; other
        // timeouts are only logged.
        bool silent = s.watchdog && last_rx_ < s.sent_at;
        note(Level::warn, "request timed out", "key", s.key.to_string(), "origin",
             std::string(to_string(s.origin)), "silent", silent ? "true" : "false");
        if (!silent) {
            continue;
        }
        ++silent_timeouts_;
        // With silent_timeouts_for_loss at 2, a first silent keepalive timeout sends a probe and a
        // second silent timeout drops the link; a probe's own silent timeout drops it at once.
        // Returning skips polls and dispatch.
        if (silent_timeouts_ >= silent_timeouts_for_loss || s.origin == Origin::Probe) {
            co_await on_link_lost("unresponsive");
            co_return;
        }
        if (!probe_outstanding_ && link_ && mode_.is(Mode::Kind::Normal)) {
            probe_outstanding_ = true;
            Request probe;
            probe.packet = proto::v3_packet(proto::command::GET_APPLICATION_VERSION);
            probe.timeout = config_.probe_timeout;
            probe.watchdog = true;
            probe.origin = Origin::Probe;
            // The probe goes to the front of the queue so it is written before anything already
            // waiting.
            pending_.push_front(std::move(probe));
        }
    }
    if (ready_for_polls()) {
        // keepalive::decide returns the new timers and the poll kinds now due; both timers are
        // rewritten from its result.
        auto decision = keepalive::decide(now, {keepalive_at_, poll_at_}, live_polling_,
                                          config_.keepalive_interval, config_.live_poll_interval);
        keepalive_at_ = decision.timers.keepalive_at;
        poll_at_ = decision.timers.poll_at;
        for (auto kind : decision.due) {
            enqueue_poll(kind);
        }
    }
    // Dispatch runs after expiry, so requests that just expired no longer count toward what is in
    // flight.
    dispatch(now);
    // A drain ends once nothing is in flight or its deadline has passed, whichever comes first.
    if (mode_.is(Mode::Kind::Draining) && (pending_.in_flight_count() == 0 || now >= mode_.until)) {
        complete_drain();
    }
}

void Actor::dispatch(rt::Instant now) {
    // Requests are written only in Normal mode with a link; otherwise they stay queued.
    if (!mode_.is(Mode::Kind::Normal) || !link_) {
        return;
    }
    while (auto d = pending_.pop_dispatchable(now)) {
        if (d->expect_drop) {
            // Each request written that expects the link to drop raises the count drop_expected
            // reads.
            ++drops_in_flight_;
        }
        (void)link_->writer_tx.send(WriteJob{proto::encode_bredr(d->packet, false), std::nullopt});
    }
}

void Actor::enqueue_poll(keepalive::PollKind kind) {
    if (!link_ || !mode_.is(Mode::Kind::Normal)) {
        return;
    }
    Request r;
    r.watchdog = true;
    r.origin = Origin::Internal;
    const auto& features = state_.info.features;
    if (kind == keepalive::PollKind::LivePoll) {
        // The live poll is skipped when the snapshot is gated or the headset lacks statistics.
        if (snapshot_rx_.borrow()->gate_blocked() ||
            !features.supports(proto::feature_id::statistics)) {
            return;
        }
        r.packet =
            proto::get_all_statistics_in_category_req(streaming_statistics, from_first_statistic);
        r.klass = conflict::live_poll;
    } else {
        // The keepalive reads battery levels for the listed types, or type 0 when none were
        // listed; without the battery feature it reads the application version instead.
        if (features.supports(proto::feature_id::battery)) {
            std::vector<std::uint8_t> types = state_.battery.supported;
            if (types.empty()) {
                types.push_back(default_battery_type);
            }
            r.packet = proto::get_battery_levels_req(types);
        } else {
            r.packet = proto::v3_packet(proto::command::GET_APPLICATION_VERSION);
        }
        r.klass = conflict::keepalive_poll;
    }
    pending_.enqueue(std::move(r));
}

// Handshaking admits only requests flagged as admitted, and only with a link; Ready needs a link
// and Normal mode, and a drain or lease in progress answers Busy. The return after the switch
// covers any value outside the listed kinds.
std::optional<SessionError> Actor::refusal(bool admitted_while_handshaking) const {
    switch (status_.kind()) {
        case SK::Connecting:
        case SK::Reconnecting:
            return SessionError(K::NotReady);
        case SK::Handshaking:
            if (!admitted_while_handshaking || !link_) {
                return SessionError(K::NotReady);
            }
            return std::nullopt;
        case SK::Ready:
            if (!link_) {
                return SessionError(K::NotReady);
            }
            if (!mode_.is(Mode::Kind::Normal)) {
                return SessionError(K::Busy);
            }
            return std::nullopt;
        case SK::Leased:
            return SessionError(K::Busy);
        case SK::Lost:
        case SK::Closed:
            return SessionError(K::NotConnected);
    }
    return SessionError(K::NotConnected);
}

void Actor::on_request(Request request) {
    // The handshake's own requests pass while it runs; the user's wait for Ready.
    auto refused = refusal(request.origin != Origin::User);
    if (refused) {
        answer(request.reply, std::unexpected(*refused));
        return;
    }
    // enqueue returns true when a queued request was replaced by this newer one.
    if (pending_.enqueue(std::move(request))) {
        note(Level::trace, "queued request superseded by a newer value");
    }
}

void Actor::start_handshake() {
    // The weak sender cannot be upgraded once every handle is gone; the session then closes, as
    // there is no one left to serve.
    auto sender = weak_cmd_.upgrade();
    if (!sender) {
        note(Level::info, "no session handle left; closing");
        set_status(SessionStatus::closed());
        exit_ = true;
        return;
    }
    GaiaClient client(std::move(*sender), status_rx_, snapshot_rx_);
    // The client holds a full sender, so the command queue stays open while the handshake runs.
    handshake_ = runtime_.spawn(handshake::run(std::move(client), config_));
}

rt::Task<void> Actor::on_handshake_done(rt::JoinResult<Done> outcome) {
    // The handle is cleared first; an outcome that arrives after the status left Handshaking or
    // the link went is stale and ignored.
    handshake_.reset();
    if (!status_.is(SK::Handshaking) || !link_) {
        co_return;
    }
    if (!outcome) {
        // Aborted: the runtime is stopping (the application quits), which is no failure.
        if (outcome.error().is_aborted()) {
            note(Level::debug, "handshake task ended", "reason", outcome.error().message());
        } else {
            note(Level::error, "handshake task died", "error", outcome.error().message());
        }
        co_await fail_with_link("internal");
        co_return;
    }
    // The task finished but the handshake itself reported an error.
    if (!*outcome) {
        note(Level::warn, "handshake failed", "error", outcome->error().message());
        co_await fail_with_link("handshake_failed");
        co_return;
    }
    auto snap = snapshot_rx_.borrow();
    note(Level::info, "device session ready", "firmware",
         snap->state.info.firmware_version.value_or(""), "model",
         std::string(dev::debug_name(snap->model)), "gated",
         snap->gate_blocked() ? "true" : "false", "battery",
         snap->state.battery.percent ? std::to_string(*snap->state.battery.percent) : "None");
    // The first keepalive falls one interval after Ready, and no live poll is scheduled until
    // housekeeping decides one.
    keepalive_at_ = rt::Clock::now() + config_.keepalive_interval;
    poll_at_.reset();
    publish_snapshot();  // the state as read afresh, even where no value changed
    set_status(SessionStatus::ready());
}

// Order of the end: stop the handshake, stop any reconnect and answer its requester with no grant,
// refuse a waiting lease, reset the mode, which closes any held line, fail every pending request,
// tear down the link, then acknowledge Close last, after all of this has happened.
rt::Task<void> Actor::shutdown() {
    if (handshake_) {
        handshake_->abort();
        (void)co_await handshake_->join();
        handshake_.reset();
    }
    if (reconnecting_) {
        Reconnecting r = std::move(*reconnecting_);
        reconnecting_.reset();
        r.task.abort();
        (void)co_await r.task.join();  // a link it produced is dropped here
        reply_with(r.reply, std::optional<LeaseGrant>());
    }
    reply_with(mode_.reply, LeaseResult(std::unexpected(SessionError(K::NotConnected))));
    mode_ = Mode{};
    fail_pending(K::NotConnected);
    co_await teardown_link();
    if (!status_.is_ended()) {
        set_status(SessionStatus::closed());
    }
    note(Level::info, "device session ended", "status", status_.to_string());
    reply_with(close_ack_, std::monostate{});
}

// If the supervisor is destroyed before the join finishes, the guard aborts the actor; once the
// join returns it is disarmed. An actor that ended in error, aborted or crashed, gets the status
// lost("internal"), since it could not set its own.
rt::Task<void> supervise(rt::JoinHandle<void> actor,
                         std::shared_ptr<rt::watch::Sender<SessionStatus>> status) {
    // An aborted supervisor takes the actor with it, so an abandoned session never lingers.
    struct AbortOnUnwind {
        rt::JoinHandle<void> task;
        bool armed = true;
        ~AbortOnUnwind() {
            if (armed) {
                task.abort();
            }
        }
    };
    AbortOnUnwind guard{std::move(actor)};
    auto outcome = co_await guard.task.join();
    guard.armed = false;
    if (!outcome) {
        if (outcome.error().is_aborted()) {
            note(Level::debug, "device session actor ended", "reason", outcome.error().message());
        } else {
            note(Level::error, "device session actor died", "error", outcome.error().message());
        }
        status->send(SessionStatus::lost("internal"));
    }
}

}  // namespace detail

using namespace detail;

// Builds the channels, the actor and its task, and a supervisor over that task; the handle keeps
// the supervisor's task, not the actor's.
SessionHandle spawn_session(rt::Runtime& runtime, std::uint64_t session_id, std::string device_id,
                            std::string bt_name, Link link,
                            std::shared_ptr<transport::Connector> connector, SessionConfig config) {
    auto [cmd_tx, cmd_rx] = rt::mpsc::channel<Cmd>(command_queue_capacity);
    // The status starts as Handshaking and the first snapshot has an empty state with live polling
    // off, so watchers have a value before the actor runs.
    auto [status_tx, status_rx] = rt::watch::channel<SessionStatus>(SessionStatus::handshaking());
    auto first = std::make_shared<const DeviceSnapshot>(
        DeviceSnapshot::build(session_id, device_id, bt_name, dev::DeviceState{}, false));
    auto [snapshot_tx, snapshot_rx] = rt::watch::channel<SharedSnapshot>(first);
    auto updates = rt::broadcast::channel<dev::DeviceUpdate>(update_capacity).first;
    auto shared_status = std::make_shared<rt::watch::Sender<SessionStatus>>(std::move(status_tx));

    auto actor = std::make_unique<Actor>(runtime, session_id, device_id, std::move(bt_name), config,
                                         std::move(connector), std::move(cmd_rx),
                                         cmd_tx.downgrade(), shared_status, status_rx,
                                         std::move(snapshot_tx), snapshot_rx, updates);
    // The capture-free coroutine takes the actor as a parameter, so the task's frame owns it for
    // as long as the task lives.
    auto actor_task = runtime.spawn([](std::unique_ptr<Actor> a, Link l) -> rt::Task<void> {
        co_await a->run(std::move(l));
    }(std::move(actor), std::move(link)));
    auto supervisor = runtime.spawn(supervise(std::move(actor_task), std::move(shared_status)));

    SessionHandle handle;
    handle.device_id = std::move(device_id);
    handle.cmd = std::move(cmd_tx);
    handle.status = std::move(status_rx);
    handle.snapshot = std::move(snapshot_rx);
    handle.updates = std::move(updates);
    handle.task = std::move(supervisor);
    handle.id = session_id;
    return handle;
}

}  // namespace tovra_app_lib::session
