// The session actor's leases: draining the requests, handing the link to a lease holder, and
// taking it back.

#include "headset/session/actor.hpp"

namespace tovra_app_lib::session::detail {

// A refusal is answered at once. Otherwise the session reports leased, fails only the queued
// requests with Busy, and enters Draining with a deadline. Requests already written may still be
// answered until complete_drain hands over the link.
void Actor::on_lease(rt::oneshot::Sender<LeaseResult> reply) {
    auto refused = refusal(false);
    if (refused) {
        (void)std::move(reply).send(std::unexpected(*refused));
        return;
    }
    note(Level::info, "DFU lease requested; draining pending requests");
    set_status(SessionStatus::leased());
    pending_.fail_queued(K::Busy);
    mode_ = Mode{};
    mode_.kind = Mode::Kind::Draining;
    mode_.reply.emplace(std::move(reply));
    mode_.until = rt::Clock::now() + config_.lease_drain_timeout;
}

// Does nothing outside Draining. Whatever is still pending fails with Busy, and the probe and
// timeout counters restart. The lease generation is bumped, so on_lease_send and on_lease_ended
// reject any command carrying an older generation.
void Actor::complete_drain() {
    if (!mode_.is(Mode::Kind::Draining)) {
        return;
    }
    auto reply = std::move(mode_.reply);
    mode_ = Mode{};
    fail_pending(K::Busy);
    probe_outstanding_ = false;
    silent_timeouts_ = 0;
    auto generation = ++lease_generation_;
    auto [grant, inbound_tx] = open_lease_stream(generation);
    mode_.kind = Mode::Kind::Leased;
    mode_.generation = generation;
    mode_.inbound_tx.emplace(std::move(inbound_tx));
    mode_.line = HeldLine(grant.line);
    note(Level::info, "link leased", "gen", std::to_string(generation));
    // If the requester is gone, or there is no reply slot, the fresh lease is ended at once, which
    // re-handshakes or reconnects.
    if (!reply || !std::move(*reply).send(LeaseResult(std::move(grant)))) {
        end_lease();
    }
}

// The actor writes into an unbounded channel, and a spawned task copies into the holder's bounded
// channel until either side closes. Bytes buffered but not yet framed are sent first, so nothing
// received before the lease is lost. Without a link, the grant has no stream, no line and no frame
// length.
std::pair<LeaseGrant, rt::mpsc::UnboundedSender<Bytes>> Actor::open_lease_stream(
    std::uint64_t generation) {
    auto [holder_tx, holder_rx] = rt::mpsc::channel<Bytes>(lease_inbound_capacity);
    auto [actor_tx, actor_rx] = rt::mpsc::unbounded_channel<Bytes>();
    // The forwarder: the actor never waits for a slow lease holder.
    (void)runtime_.spawn(
        [](rt::mpsc::Receiver<Bytes> from, rt::mpsc::Sender<Bytes> to) -> rt::Task<void> {
            while (auto chunk = co_await from.recv()) {
                if (!co_await to.send(std::move(*chunk))) {
                    co_return;
                }
            }
        }(std::move(actor_rx), std::move(holder_tx)));
    auto held = reader_.take();
    if (!held.empty()) {
        (void)actor_tx.send(std::move(held));
    }
    LeaseGrant grant;
    if (link_) {
        grant.max_frame_len = link_->transport->max_frame_len();
        grant.stream = link_->transport->stream();
        grant.line = std::make_shared<LeaseLine>(link_->writer_tx);
    }
    grant.inbound = std::move(holder_rx);
    grant.generation = generation;
    grant.executor = executor_;
    return {std::move(grant), std::move(actor_tx)};
}

// Frames pass to the link's writer only for the current lease generation while a link exists.
// Every other send is answered with disconnected.
void Actor::on_lease_send(cmd::LeaseSend send) {
    if (mode_.is(Mode::Kind::Leased) && mode_.generation == send.generation && link_) {
        (void)link_->writer_tx.send(WriteJob{std::move(send.bytes), std::move(send.reply)});
        return;
    }
    (void)std::move(send.reply)
        .send(std::unexpected(transport::TransportError::disconnected("lease is not active")));
}

void Actor::on_lease_ended(std::uint64_t generation) {
    if (mode_.is(Mode::Kind::Leased) && mode_.generation == generation) {
        note(Level::info, "lease ended", "gen", std::to_string(generation));
        end_lease();
        return;
    }
    note(Level::debug, "ignoring a stale lease end", "gen", std::to_string(generation));
}

// Returns to normal mode with an empty frame buffer. If a link is up, the session re-handshakes.
// If not, and no reconnect is running, it starts one with the reason link_closed.
void Actor::end_lease() {
    mode_ = Mode{};
    reader_.clear();
    if (link_) {
        set_status(SessionStatus::handshaking());
        start_handshake();
    } else if (!reconnecting_) {
        lost_reason_ = "link_closed";
        start_unexpected_reconnect();
    }
}

// Accepted only for the current lease generation, with the link down and no reconnect running.
// Anything else gets nullopt. The task runs with after_reboot set, and the generation and reply
// are kept for on_reconnect_done.
void Actor::on_lease_reconnect(cmd::LeaseReconnect request) {
    if (!mode_.is(Mode::Kind::Leased) || mode_.generation != request.generation || link_ ||
        reconnecting_) {
        note(Level::warn, "refusing a lease reconnect (stale generation or link up)", "gen",
             std::to_string(request.generation));
        (void)std::move(request.reply).send(std::nullopt);
        return;
    }
    note(Level::info, "post-reboot reconnect requested", "gen", std::to_string(request.generation));
    reconnecting_.emplace(
        Reconnecting{runtime_.spawn(reconnect_after_reboot(connector_, device_id_, config_)), true,
                     request.generation, std::move(request.reply)});
}

}  // namespace tovra_app_lib::session::detail
