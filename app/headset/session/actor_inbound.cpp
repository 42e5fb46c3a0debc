// The session actor's inbound traffic: the headset's bytes through the frame buffer, the events
// they carry into the device state, the replies to their requests; and the user's intents.

#include <fmt/format.h>

#include "headset/session/actor.hpp"

namespace tovra_app_lib::session::detail {
namespace {

// Decides whether a rejection from this event is kept from subscribers. Non-error events are never
// hidden. Every V3 error whose request did not come from the user is hidden, including a reply
// with no pending origin. A user's error is hidden only when an audio-curation leakthrough config
// or step read fails with incorrect_state.
bool hides_rejection(const proto::DeviceEvent& event, std::optional<Origin> origin) {
    const auto* error = std::get_if<proto::DeviceEvent::V3Error>(&event.value);
    if (!error) {
        return false;
    }
    if (origin != Origin::User) {
        return true;
    }
    const auto* key = std::get_if<proto::PacketKey::V3>(&error->key.value);
    return key && key->feature == proto::feature_id::audio_curation &&
           (key->id == leakthrough_config_read || key->id == leakthrough_step_read) &&
           error->status.raw == proto::V3Status::incorrect_state;
}

}  // namespace

// Each chunk goes both into held_ and into the reader, so held_ keeps a raw copy of whatever the
// reader has not yet turned into packets.
void FrameBuffer::push(std::span<const std::uint8_t> bytes) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    reader_.push(bytes);
}

std::optional<proto::GaiaPacket> FrameBuffer::next() {
    auto p = reader_.next();
    // Trimming after every next() keeps held_ the same size as the reader's unparsed tail.
    trim();
    return p;
}

// Hands over the bytes received but not yet framed, for example to a lease holder, then resets the
// reader and the copy together.
Bytes FrameBuffer::take() {
    trim();
    Bytes out = std::move(held_);
    clear();
    return out;
}

void FrameBuffer::clear() {
    reader_ = proto::GaiaReader();
    held_.clear();
}

// Keeps only the last buffered() bytes. For example, with 20 held bytes and 6 still buffered by
// the reader, the first 14 are erased.
void FrameBuffer::trim() {
    auto keep = reader_.buffered();
    if (held_.size() > keep) {
        held_.erase(held_.begin(), held_.end() - static_cast<std::ptrdiff_t>(keep));
    }
}

// While leased, chunks are forwarded raw and never parsed. Otherwise each complete packet is
// decoded into events and applied to state_, and a reply settles its pending request. last_rx_ is
// refreshed for every chunk, in either mode.
void Actor::on_bytes(const Bytes& chunk) {
    last_rx_ = rt::Clock::now();
    if (mode_.is(Mode::Kind::Leased)) {
        if (mode_.inbound_tx) {
            (void)mode_.inbound_tx->send(chunk);
        }
        return;
    }
    reader_.push(chunk);
    while (auto packet = reader_.next()) {
        auto key = proto::PacketKey::of_packet(*packet);
        bool response = proto::is_reply(*packet);
        // Until the legacy API-version ack arrives, every packet is dropped, replies included, so
        // their pending requests are not resolved here. The barrier is armed in install_link only
        // when the link goes through a dongle.
        if (read_barrier_) {
            if (packet->vendor_id == proto::VENDOR_LEGACY &&
                packet->command_id == proto::LEGACY_GET_API_VERSION_ACK) {
                read_barrier_ = false;
            } else {
                note(Level::debug, "dropped: before the read barrier's reply", "key",
                     key.to_string());
                continue;
            }
        }
        // The origin is only peeked here, because resolve() below removes the request. Unsolicited
        // packets get no origin, so hides_rejection hides their rejections.
        std::optional<Origin> origin = response ? pending_.peek_origin(key) : std::nullopt;
        bool updated = false;
        for (auto& event : proto::decode_inbound(*packet)) {
            bool hide = hides_rejection(event, origin);
            // A malformed event is logged with its payload in hex and is still passed to
            // state_.apply.
            if (const auto* bad = std::get_if<proto::DeviceEvent::Malformed>(&event.value)) {
                std::string payload;
                for (auto b : bad->payload) {
                    payload += fmt::format("{:02x}", b);
                }
                note(Level::warn, "malformed packet", "word",
                     fmt::format("{:#06x}", bad->command_id), "payload", payload, "error",
                     bad->error.message());
            }
            auto applied = state_.apply(std::move(event));
            for (const auto& u : applied.updates) {
                if (hide && std::holds_alternative<dev::DeviceUpdate::CommandRejected>(u.value)) {
                    continue;
                }
                broadcast(u);
                updated = true;
            }
            // Follow-up reads are queued as Internal watchdog requests only while a link is up and
            // the mode is Normal. Otherwise they are dropped, not deferred.
            for (const auto& action : applied.actions) {
                if (action.kind == dev::DeviceAction::Kind::ReadNextFeaturePage) {
                    continue;  // the handshake pages itself
                }
                if (!link_ || !mode_.is(Mode::Kind::Normal)) {
                    continue;
                }
                Request r;
                r.packet = action.to_packet();
                r.watchdog = true;
                r.origin = Origin::Internal;
                pending_.enqueue(std::move(r));
            }
        }
        // The snapshot is published at most once per packet, however many updates it produced.
        if (updated) {
            publish_snapshot();
        }
        if (!response) {
            continue;
        }
        // A V3 error reply settles its request as rejected, carrying the status read from the
        // payload. Any other reply settles it with the packet itself.
        bool v3_error = packet->vendor_id == proto::VENDOR_V3 &&
                        proto::v3_type(packet->command_id) == proto::PacketType::error;
        ReplyResult result = v3_error ? ReplyResult(std::unexpected(SessionError::rejected(
                                            proto::V3Status::of_error_payload(packet->payload))))
                                      : ReplyResult(*packet);
        auto settled = pending_.resolve(key, std::move(result));
        // A reply with no matching request has still been applied to the state above.
        if (!settled) {
            note(Level::debug, "late or unsolicited reply (state updated)", "key", key.to_string());
            continue;
        }
        // Only an accepted reset opens the drop window. With a grace of 3 s and a request timeout
        // of 5 s, the window ends 3 s after this reply. A rejected reset leaves no window.
        if (settled->expect_drop) {
            if (drops_in_flight_ > 0) {
                --drops_in_flight_;
            }
            if (!v3_error) {
                // The headset took the reset; its drop follows shortly.
                drop_until_ =
                    last_rx_ + std::min(config_.expected_drop_grace, config_.request_timeout);
            }
        }
        // Any settled reply counts as life from the headset. An answered probe frees the slot for
        // the next one.
        silent_timeouts_ = 0;
        if (settled->origin == Origin::Probe) {
            probe_outstanding_ = false;
        }
    }
}

// Applies the optimistic change to state_, broadcasts the resulting updates and publishes one
// snapshot when there are any. NameChangePending only sets a flag, so it broadcasts nothing. The
// final else handles AuracastSetCode, the last alternative of the variant.
void Actor::on_intent(Intent intent) {
    std::vector<dev::DeviceUpdate> updates;
    std::visit(
        [&](auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, Intent::EqSelectSet>) {
                auto before = state_.eq;
                state_.eq.pending_set = i.set;
                // Broadcasts only on a real change. Selecting the set that is already pending
                // produces no update.
                if (!(before == state_.eq)) {
                    updates.push_back(dev::DeviceUpdate{state_.eq});
                }
            } else if constexpr (std::is_same_v<T, Intent::NameChangePending>) {
                state_.name_change_pending = true;
            } else if constexpr (std::is_same_v<T, Intent::AuracastScan>) {
                updates = state_.begin_auracast_scan();
            } else if constexpr (std::is_same_v<T, Intent::AuracastJoin>) {
                updates = state_.begin_auracast_join(i.source);
            } else {
                updates = state_.begin_auracast_set_code();
            }
        },
        intent.value);
    for (const auto& u : updates) {
        broadcast(u);
    }
    if (!updates.empty()) {
        publish_snapshot();
    }
}

}  // namespace tovra_app_lib::session::detail
