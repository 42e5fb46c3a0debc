// The session actor's links: installing one, losing it, and reconnecting.

#include "headset/session/actor.hpp"

namespace tovra_app_lib::session::detail {

// Each link gets a new generation, and its writer task reports failures on failures_tx_ tagged
// with it. The read state is reset, and the read barrier is armed only for dongle links.
void Actor::install_link(Link link) {
    auto generation = next_link_generation_++;
    auto [tx, rx] = rt::mpsc::unbounded_channel<WriteJob>();
    auto writer = spawn_writer(runtime_, config_.write_timeout, std::move(rx), link.transport,
                               failures_tx_, generation);
    link_.reset();
    link_.emplace(ActorLink{std::move(link.transport), std::move(link.inbound), std::move(tx),
                            std::move(writer), generation});
    last_rx_ = rt::Clock::now();
    reader_.clear();
    silent_timeouts_ = 0;
    probe_outstanding_ = false;
    read_barrier_ = config_.via_dongle;
}

// Moves the link out so link_ is empty for the rest of the teardown. The lease line is closed, the
// writer's sender dropped and the writer aborted before disconnecting. The disconnect is bounded
// by disconnect_timeout, and a timeout or failure is only logged.
rt::Task<void> Actor::teardown_link() {
    if (!link_) {
        co_return;
    }
    ActorLink link = std::move(*link_);
    link_.reset();
    mode_.line.close();  // a lease still held answers "lease is not active" from now on
    link.writer_tx = {};
    link.writer.abort();
    link.inbound = {};
    auto done = co_await rt::timeout(config_.disconnect_timeout, link.transport->disconnect());
    if (!done) {
        note(Level::warn, "transport disconnect did not finish in time");
    } else if (!*done) {
        note(Level::warn, "transport disconnect failed", "error", done->error().message());
    }
}

rt::Task<void> Actor::on_link_lost(std::string_view reason) {
    if (!link_) {
        co_return;
    }
    auto now = rt::Clock::now();
    // Whether the drop was expected is read before teardown, because clear_expected_drop below
    // erases the window.
    bool expected = drop_expected(now);
    note(Level::warn, "link to the headset lost", "reason", std::string(reason));
    co_await teardown_link();
    if (expected && !mode_.is(Mode::Kind::Leased)) {
        // Requests marked expect_drop are settled as answered by this drop. All others then fail
        // with LinkLost.
        pending_.settle_expected_drops();  // the drop is the answer of a reset that was written
    }
    clear_expected_drop();
    fail_pending(K::LinkLost);
    if (handshake_) {
        handshake_->abort();
        handshake_.reset();
    }
    reader_.clear();
    probe_outstanding_ = false;
    silent_timeouts_ = 0;
    // The lease survives the drop. Dropping inbound_tx ends the forwarder, so the holder's inbound
    // stream closes. The holder may then ask for a lease reconnect.
    if (mode_.is(Mode::Kind::Leased)) {
        note(Level::info, "leased link dropped; waiting for the lease holder", "gen",
             std::to_string(mode_.generation));
        mode_.inbound_tx.reset();
        co_return;
    }
    if (mode_.is(Mode::Kind::Draining)) {
        reply_with(mode_.reply, LeaseResult(std::unexpected(SessionError(K::LinkLost))));
        mode_ = Mode{};
    }
    // An expected drop closes the session instead of reconnecting.
    if (expected) {
        note(Level::info, "expected disconnect (headset reset); closing the session");
        set_status(SessionStatus::closed());
        exit_ = true;
        co_return;
    }
    lost_reason_ = std::string(reason);
    if (link_keeps_dropping()) {
        note(Level::warn, "the link keeps dropping; giving up instead of reconnecting again",
             "losses", std::to_string(link_drops_.size()), "window",
             debug_duration(config_.link_drop_window));
        set_status(SessionStatus::lost("link_unstable"));
        exit_ = true;
        co_return;
    }
    start_unexpected_reconnect();
}

// Records this loss, then discards losses older than the window. With a limit of 3 and a window of
// 60 s, losses at 0, 20 and 50 s give 3 and true. A loss at 90 s then leaves 50 and 90, which
// gives false.
bool Actor::link_keeps_dropping() {
    auto now = rt::Clock::now();
    link_drops_.push_back(now);
    while (!link_drops_.empty() && now - link_drops_.front() > config_.link_drop_window) {
        link_drops_.pop_front();
    }
    return link_drops_.size() >= config_.link_drop_limit;
}

void Actor::start_unexpected_reconnect() {
    set_status(SessionStatus::reconnecting());
    reconnecting_.emplace(Reconnecting{
        runtime_.spawn(reconnect_quick(connector_, device_id_, config_)), false, 0, std::nullopt});
}

// Tears the link down, fails every pending request and ends the session with the given reason.
rt::Task<void> Actor::fail_with_link(std::string_view reason) {
    co_await teardown_link();
    fail_pending(K::LinkLost);
    set_status(SessionStatus::lost(std::string(reason)));
    exit_ = true;
}

// A task that was aborted or died counts as no link. A quick reconnect that fails ends the session
// with lost_reason_, or reconnect_failed when that is empty. A quick reconnect that succeeds
// installs the link and re-handshakes.
rt::Task<void> Actor::on_reconnect_done(rt::JoinResult<OptionalLink> outcome) {
    Reconnecting done = std::move(*reconnecting_);
    reconnecting_.reset();
    OptionalLink link;
    if (!outcome) {
        // Aborted: the runtime is stopping (the application quits), which is no failure.
        if (outcome.error().is_aborted()) {
            note(Level::debug, "reconnect task ended", "reason", outcome.error().message());
        } else {
            note(Level::error, "reconnect task died", "error", outcome.error().message());
        }
    } else {
        link = std::move(*outcome);
    }
    if (!done.after_reboot) {
        if (!link) {
            std::string reason = lost_reason_.empty() ? "reconnect_failed" : lost_reason_;
            note(Level::warn, "could not reconnect to the headset", "reason", reason);
            set_status(SessionStatus::lost(reason));
            exit_ = true;
            co_return;
        }
        note(Level::info, "reconnected; re-handshaking");
        install_link(std::move(*link));
        set_status(SessionStatus::handshaking());
        start_handshake();
        co_return;
    }
    // After a reboot, the outcome serves the lease only if the same lease generation is still
    // held.
    bool still_leased = mode_.is(Mode::Kind::Leased) && mode_.generation == done.generation;
    if (!link) {
        // The holder gets nullopt. The session ends only when the lease no longer holds; otherwise
        // the holder may ask again.
        reply_with(done.reply, std::optional<LeaseGrant>());
        if (!still_leased) {
            set_status(SessionStatus::lost("reconnect_failed"));
            exit_ = true;
        }
        co_return;
    }
    install_link(std::move(*link));
    // The link is back but the lease is gone, so the holder gets nullopt and the session
    // re-handshakes.
    if (!still_leased) {
        reply_with(done.reply, std::optional<LeaseGrant>());
        set_status(SessionStatus::handshaking());
        start_handshake();
        co_return;
    }
    // A fresh generation makes commands from the pre-reboot grant stale. If the holder cannot take
    // the new grant, the lease ends.
    auto generation = ++lease_generation_;
    auto opened = open_lease_stream(generation);
    mode_ = Mode{};
    mode_.kind = Mode::Kind::Leased;
    mode_.generation = generation;
    mode_.inbound_tx.emplace(std::move(opened.second));
    mode_.line = HeldLine(opened.first.line);
    note(Level::info, "post-reboot reconnect: new lease", "gen", std::to_string(generation));
    if (!done.reply ||
        !std::move(*done.reply).send(std::optional<LeaseGrant>(std::move(opened.first)))) {
        end_lease();
    }
}

}  // namespace tovra_app_lib::session::detail
