#pragma once
// The session's table of GAIA requests not yet answered: the queue of requests not yet written
// and, per packet key, the requests in flight. Pure: the caller passes the current instant.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "headset/session/status.hpp"
#include "tovra/protocol/packet.hpp"
#include "tovra/runtime/oneshot.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra_app_lib::session {

using tovra::protocol::GaiaPacket;
using tovra::protocol::PacketKey;
using tovra::rt::Duration;
using tovra::rt::Instant;

using ReplyResult = std::expected<GaiaPacket, SessionError>;
using ReplySender = tovra::rt::oneshot::Sender<ReplyResult>;

struct Request {
    std::optional<ReplySender> reply;  // absent: nobody waits (polls, follow-up reads, the probe)
    GaiaPacket packet;
    std::optional<Duration> timeout;  // absent: the table's default
    std::uint8_t klass = conflict::none;
    std::uint8_t class_key = 0;  // compared only for the band-gain class
    bool watchdog = false;       // a timeout counts as silence of the headset
    bool expect_drop = false;    // the headset drops the link after this request
    Origin origin = Origin::User;
};

// A request that left the table: answered, expired or dropped with the link.
struct Settled {
    PacketKey key;
    Origin origin = Origin::User;
    bool watchdog = false;
    bool expect_drop = false;
    Instant sent_at{};
};

// A request moved in flight, to be framed and written.
struct Dispatched {
    GaiaPacket packet;
    bool expect_drop = false;
};

class PendingTable {
  public:
    PendingTable(Duration default_timeout, std::size_t max_in_flight);

    // Appends the request; a queued request of its class (for band gains, of its band) is removed
    // and answered Superseded first, and the result is then true.
    bool enqueue(Request request);
    // Places a request ahead of every queued one (the liveness probe).
    void push_front(Request request);
    // The front request, moved in flight, unless the in-flight limit is reached, the queue is
    // empty or a request of the front's class is in flight. The queue is never reordered.
    std::optional<Dispatched> pop_dispatchable(Instant now);
    // Removes and answers Timeout every in-flight request whose deadline is at or before now;
    // the records come oldest dispatch first.
    std::vector<Settled> expire(Instant now);
    std::optional<Instant> next_deadline() const;
    // Answers every queued and in-flight request with the error and empties the table.
    void fail_all(const SessionError& error);
    // Answers every queued request with the error; requests in flight stay.
    void fail_queued(const SessionError& error);
    // Answers every written request that expects the link to drop with an acknowledgement of its
    // own key (the drop is its answer) and removes it. Answers the records.
    std::vector<Settled> settle_expected_drops();
    std::optional<Origin> peek_origin(const PacketKey& key) const;
    // Answers the oldest in-flight request of the key with the result.
    std::optional<Settled> resolve(const PacketKey& key, ReplyResult result);

    std::size_t in_flight_count() const { return in_flight_count_; }
    std::size_t queued_count() const { return queued_.size(); }
    Duration default_timeout() const { return default_timeout_; }

  private:
    struct InFlight {
        std::optional<ReplySender> reply;
        std::uint16_t vendor = 0;
        std::uint16_t command = 0;
        Instant sent_at{};
        Instant deadline{};
        std::uint8_t klass = conflict::none;
        std::uint8_t class_key = 0;
        bool watchdog = false;
        bool expect_drop = false;
        Origin origin = Origin::User;
    };

    static bool same_class(std::uint8_t ka, std::uint8_t kka, std::uint8_t kb, std::uint8_t kkb);
    static Settled settled_of(const PacketKey& key, const InFlight& f);

    std::deque<Request> queued_;
    std::unordered_map<PacketKey, std::deque<InFlight>> in_flight_;
    std::size_t in_flight_count_ = 0;
    Duration default_timeout_;
    std::size_t max_in_flight_;
};

// Sends a result to a waiter; a waiter that went away is ignored.
void answer(std::optional<ReplySender>& reply, ReplyResult result);

}  // namespace tovra_app_lib::session
