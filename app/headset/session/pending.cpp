/*
 * Keeps requests in a FIFO queue until dispatch and then in per-key deques of in-flight entries,
 * with in_flight_count_ the total across all deques. Every way out of the table (supersede,
 * expire, fail, expected drop, resolve) answers through answer, which empties the sender so a
 * waiter is answered at most once. Conflict classes serialize requests: a newer queued request
 * replaces an older one of its class, and the queue front waits while one of its class is in
 * flight. A reply is matched by packet key to the oldest in-flight entry of that key.
 */
#include "headset/session/pending.hpp"

#include <algorithm>

namespace tovra_app_lib::session {

void answer(std::optional<ReplySender>& reply, ReplyResult result) {
    if (reply) {
        (void)std::move(*reply).send(std::move(result));
        // Emptying the sender turns any later answer on it into a no-op.
        reply.reset();
    }
}

// Clamped to at least 1, so a limit of 0 cannot block every dispatch.
PendingTable::PendingTable(Duration default_timeout, std::size_t max_in_flight)
    : default_timeout_(default_timeout), max_in_flight_(std::max<std::size_t>(1, max_in_flight)) {}

bool PendingTable::same_class(std::uint8_t ka, std::uint8_t kka, std::uint8_t kb,
                              std::uint8_t kkb) {
    // The none class never conflicts, and different classes never do; for band gains the key must
    // match too: band gain keys 2 and 3 do not conflict, while two requests of another class
    // conflict whatever their keys.
    if (ka == conflict::none || ka != kb) {
        return false;
    }
    return ka != conflict::band_gain || kka == kkb;
}

Settled PendingTable::settled_of(const PacketKey& key, const InFlight& f) {
    return Settled{key, f.origin, f.watchdog, f.expect_drop, f.sent_at};
}

bool PendingTable::enqueue(Request request) {
    bool superseded = false;
    if (request.klass != conflict::none) {
        // Through enqueue a class keeps at most one queued request, so the first match is the only
        // one.
        auto it = std::find_if(queued_.begin(), queued_.end(), [&](const Request& q) {
            return same_class(q.klass, q.class_key, request.klass, request.class_key);
        });
        if (it != queued_.end()) {
            answer(it->reply, std::unexpected(SessionError(SessionError::Kind::Superseded)));
            queued_.erase(it);
            superseded = true;
        }
    }
    queued_.push_back(std::move(request));
    return superseded;
}

void PendingTable::push_front(Request request) {
    queued_.push_front(std::move(request));
}

std::optional<Dispatched> PendingTable::pop_dispatchable(Instant now) {
    if (in_flight_count_ >= max_in_flight_ || queued_.empty()) {
        return std::nullopt;
    }
    const Request& front = queued_.front();
    // Head-of-line blocking: when the front waits, nothing behind it is dispatched.
    if (front.klass != conflict::none) {
        for (const auto& [key, entries] : in_flight_) {
            for (const auto& f : entries) {
                if (same_class(f.klass, f.class_key, front.klass, front.class_key)) {
                    return std::nullopt;
                }
            }
        }
    }
    Request r = std::move(queued_.front());
    queued_.pop_front();
    auto key = PacketKey::of_packet(r.packet);
    InFlight f;
    f.reply = std::move(r.reply);
    f.vendor = r.packet.vendor_id;
    f.command = r.packet.command_id;
    f.sent_at = now;
    // With no timeout of its own and a 10s default, a request sent at t is due at t+10s.
    f.deadline = now + r.timeout.value_or(default_timeout_);
    f.klass = r.klass;
    f.class_key = r.class_key;
    f.watchdog = r.watchdog;
    f.expect_drop = r.expect_drop;
    f.origin = r.origin;
    in_flight_[key].push_back(std::move(f));
    ++in_flight_count_;
    return Dispatched{std::move(r.packet), r.expect_drop};
}

std::vector<Settled> PendingTable::expire(Instant now) {
    std::vector<Settled> out;
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        auto& entries = it->second;
        for (auto e = entries.begin(); e != entries.end();) {
            // A deadline equal to now counts as expired.
            if (e->deadline <= now) {
                answer(e->reply, std::unexpected(SessionError(SessionError::Kind::Timeout)));
                out.push_back(settled_of(it->first, *e));
                e = entries.erase(e);
                --in_flight_count_;
            } else {
                ++e;
            }
        }
        // Empty deques are erased, so find and peek never meet an empty key.
        it = entries.empty() ? in_flight_.erase(it) : std::next(it);
    }
    // Map iteration order is unspecified, so the records are stably sorted by dispatch time.
    std::stable_sort(out.begin(), out.end(),
                     [](const Settled& a, const Settled& b) { return a.sent_at < b.sent_at; });
    return out;
}

std::optional<Instant> PendingTable::next_deadline() const {
    std::optional<Instant> earliest;
    for (const auto& [key, entries] : in_flight_) {
        for (const auto& f : entries) {
            if (!earliest || f.deadline < *earliest) {
                earliest = f.deadline;
            }
        }
    }
    return earliest;
}

void PendingTable::fail_queued(const SessionError& error) {
    while (!queued_.empty()) {
        Request r = std::move(queued_.front());
        queued_.pop_front();
        answer(r.reply, std::unexpected(error));
    }
}

void PendingTable::fail_all(const SessionError& error) {
    fail_queued(error);
    auto taken = std::move(in_flight_);
    // A moved-from map is only valid, not surely empty; clear makes the table empty before any
    // waiter is answered.
    in_flight_.clear();
    in_flight_count_ = 0;
    for (auto& [key, entries] : taken) {
        for (auto& f : entries) {
            answer(f.reply, std::unexpected(error));
        }
    }
}

std::vector<Settled> PendingTable::settle_expected_drops() {
    std::vector<Settled> out;
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        auto& entries = it->second;
        for (auto e = entries.begin(); e != entries.end();) {
            if (!e->expect_drop) {
                ++e;
                continue;
            }
            GaiaPacket ack;
            ack.vendor_id = e->vendor;
            // For a V3 command bits 0x0180 are cleared and 0x0100 set: 0x0282 becomes 0x0302; any
            // other vendor gets 0x8000 set.
            ack.command_id = e->vendor == tovra::protocol::VENDOR_V3
                                 ? static_cast<std::uint16_t>((e->command & ~0x0180u) | 0x0100u)
                                 : static_cast<std::uint16_t>(e->command | 0x8000u);
            answer(e->reply, ack);
            out.push_back(settled_of(it->first, *e));
            e = entries.erase(e);
            --in_flight_count_;
        }
        it = entries.empty() ? in_flight_.erase(it) : std::next(it);
    }
    return out;
}

std::optional<Origin> PendingTable::peek_origin(const PacketKey& key) const {
    auto it = in_flight_.find(key);
    if (it == in_flight_.end() || it->second.empty()) {
        return std::nullopt;
    }
    // Entries are appended in dispatch order, so the front is the oldest.
    return it->second.front().origin;
}

std::optional<Settled> PendingTable::resolve(const PacketKey& key, ReplyResult result) {
    auto it = in_flight_.find(key);
    if (it == in_flight_.end() || it->second.empty()) {
        return std::nullopt;
    }
    // Replies of one key are matched first in, first out.
    InFlight f = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
        in_flight_.erase(it);
    }
    --in_flight_count_;
    answer(f.reply, std::move(result));
    // The record is built from the entry after its reply sender was emptied by the answer.
    return settled_of(key, f);
}

}  // namespace tovra_app_lib::session
