// The pending request table, driven with an explicit clock.

#include <gtest/gtest.h>

#include "headset/session/config.hpp"
#include "headset/session/pending.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra_app_lib::session {
namespace {

namespace proto = tovra::protocol;
namespace oneshot = tovra::rt::oneshot;
using namespace std::chrono_literals;

// A fixed zero instant; every dispatch and expiry time below is t0 plus or minus a whole duration,
// so deadlines can be compared exactly. For example, a 3 s timeout dispatched at t0 + 1s falls due
// at t0 + 4s.
const Instant t0{};

// Holds the receiving end of one request's one-shot reply channel, so a test can check without
// blocking whether the table has answered that request and how.
struct Waiter {
    oneshot::Receiver<ReplyResult> rx;
    // The answer if one came, else nothing.
    std::optional<ReplyResult> outcome() {
        // An empty try_recv means no reply has been sent yet, which outcome() reports as nullopt
        // rather than as an answer.
        auto r = rx.try_recv();
        if (!r) {
            return std::nullopt;
        }
        return std::move(*r);
    }
    // True only for an answer that is an error of kind k; a request with no answer yet and a
    // successful reply both give false.
    bool got_error(SessionError::Kind k) {
        auto o = outcome();
        return o && !o->has_value() && o->error().is(k);
    }
};

// Builds a Request in the given conflict class and key, which default to conflict::none and 0.
// With a Waiter, the request keeps the sender of a fresh one-shot channel and the waiter takes the
// receiver, so the table's answer reaches the test. Without one the request carries no reply
// sender at all.
Request req(proto::GaiaPacket p, Waiter* w = nullptr, std::uint8_t klass = conflict::none,
            std::uint8_t key = 0) {
    Request r;
    r.packet = std::move(p);
    r.klass = klass;
    r.class_key = key;
    if (w) {
        auto [tx, rx] = oneshot::channel<ReplyResult>();
        r.reply.emplace(std::move(tx));
        w->rx = std::move(rx);
    }
    return r;
}

proto::GaiaPacket v3(std::uint16_t cmd) {
    return proto::v3_packet(cmd);
}

// Checks the in-flight limit of 4 against five queued requests, which must leave in enqueue order.
TEST(PendingTable, InFlightLimitAndFifoOrder) {
    PendingTable t(10s, 4);
    for (std::uint16_t i = 0; i < 5; ++i) {
        t.enqueue(req(v3(0x0A00 + i)));
    }
    std::vector<std::uint16_t> sent;
    // pop_dispatchable returns empty once four requests are in flight, so this loop stops with the
    // fifth still queued.
    while (auto d = t.pop_dispatchable(t0)) {
        sent.push_back(d->packet.command_id);
    }
    EXPECT_EQ(sent, (std::vector<std::uint16_t>{0x0A00, 0x0A01, 0x0A02, 0x0A03}));
    EXPECT_EQ(t.in_flight_count(), 4u);
    // Answering one lets the fifth out.
    ASSERT_TRUE(t.resolve(proto::PacketKey::of_packet(v3(0x0A01 | 0x0100)), v3(0x0A01 | 0x0100)));
    // Resolving 0x0A01 frees one of the four in-flight slots, so the queued 0x0A04 can go out now.
    auto fifth = t.pop_dispatchable(t0);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->packet.command_id, 0x0A04);

    PendingTable zero(10s, 0);  // a limit of 0 behaves as 1
    zero.enqueue(req(v3(1)));
    zero.enqueue(req(v3(2)));
    // With an effective limit of one, the second request stays queued while the first is in
    // flight.
    EXPECT_TRUE(zero.pop_dispatchable(t0));
    EXPECT_FALSE(zero.pop_dispatchable(t0));
}

// Requests with the same class and key replace a queued one, but never an in-flight one, and an
// in-flight one of that key blocks the queue front.
TEST(PendingTable, SupersedeByClassAndBandAndInFlightBlock) {
    PendingTable t(10s, 4);
    Waiter inflight, first, second, other_band;
    // One band-3 gain write goes out and stays in flight, so later band-3 writes have to queue
    // behind it.
    t.enqueue(req(v3(proto::command::SET_USER_SET_GAINS), &inflight, conflict::band_gain, 3));
    ASSERT_TRUE(t.pop_dispatchable(t0));

    // enqueue returns false when it replaced nothing; the queue holds no band-3 write yet.
    EXPECT_FALSE(
        t.enqueue(req(v3(proto::command::SET_USER_SET_GAINS), &first, conflict::band_gain, 3)));
    // Returns true: the second band-3 write replaces the queued first one, whose waiter is
    // answered Superseded, while the in-flight write is left alone.
    EXPECT_TRUE(
        t.enqueue(req(v3(proto::command::SET_USER_SET_GAINS), &second, conflict::band_gain, 3)));
    EXPECT_TRUE(first.got_error(SessionError::Kind::Superseded));
    // Another band does not supersede, but waits behind the blocked front.
    EXPECT_FALSE(t.enqueue(
        req(v3(proto::command::SET_USER_SET_GAINS), &other_band, conflict::band_gain, 4)));
    // The queue front shares class and key with the in-flight write, so nothing is dispatchable.
    // The band-4 write behind it waits too, because dispatch keeps queue order.
    EXPECT_FALSE(t.pop_dispatchable(t0));
    // The two queued requests are the second band-3 write and the band-4 write.
    EXPECT_EQ(t.queued_count(), 2u);

    // The in-flight band-3 reply unblocks the queue; both go out in order.
    auto key = proto::PacketKey::of_packet(v3(proto::command::SET_USER_SET_GAINS));
    // The reply resolves the in-flight band-3 write by its packet key and answers its waiter with
    // success.
    ASSERT_TRUE(t.resolve(key, v3(proto::command::SET_USER_SET_GAINS | 0x0100)));
    EXPECT_TRUE(inflight.outcome().value().has_value());
    // The band-3 write goes out first, then the band-4 write, in queue order.
    EXPECT_TRUE(t.pop_dispatchable(t0));
    EXPECT_TRUE(t.pop_dispatchable(t0));
    EXPECT_FALSE(second.outcome());  // not answered yet: in flight

    // A poll of the same class replaces the queued poll without a waiter.
    PendingTable polls(10s, 4);
    // Polls carry no waiter, so the replaced poll is dropped with nobody to answer, and the queue
    // keeps one.
    EXPECT_FALSE(polls.enqueue(
        req(v3(proto::command::GET_BATTERY_LEVELS), nullptr, conflict::keepalive_poll)));
    EXPECT_TRUE(polls.enqueue(
        req(v3(proto::command::GET_BATTERY_LEVELS), nullptr, conflict::keepalive_poll)));
    EXPECT_EQ(polls.queued_count(), 1u);
}

// Requests sharing a key are resolved oldest dispatch first. An error result resolves an entry
// just as a reply does.
TEST(PendingTable, ResolveOldestFirstPerKeyAndV3Errors) {
    PendingTable t(10s, 4);
    Waiter a, b;
    t.enqueue(req(v3(proto::command::GET_EQ_SET), &a));
    t.enqueue(req(v3(proto::command::GET_EQ_SET), &b));
    // Both GET_EQ_SET requests share one key and are dispatched one second apart.
    t.pop_dispatchable(t0);
    t.pop_dispatchable(t0 + 1s);
    auto key = proto::PacketKey::of_packet(v3(proto::command::GET_EQ_SET));
    auto reply = proto::v3_packet(proto::command::GET_EQ_SET | 0x0100, {7});
    // resolve returns the entry it removed, whose sent_at shows which of the two was chosen.
    auto s1 = t.resolve(key, reply);
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->sent_at, t0);
    EXPECT_EQ(a.outcome().value().value(), reply);
    // The next resolve on the same key takes b and hands it the rejection unchanged.
    auto s2 = t.resolve(key, std::unexpected(SessionError::rejected(proto::V3Status{6})));
    ASSERT_TRUE(s2);
    auto rb = b.outcome().value();
    ASSERT_FALSE(rb.has_value());
    EXPECT_EQ(rb.error().message(), "the device rejected the command (incorrect_state)");
    // No entry with that key is left, so resolve returns empty.
    EXPECT_FALSE(t.resolve(key, reply));
    EXPECT_EQ(t.in_flight_count(), 0u);

    // Legacy acknowledgements share the request's key.
    t.enqueue(req(proto::legacy_api_version_req()));
    t.pop_dispatchable(t0);
    proto::GaiaPacket ack{{}, proto::VENDOR_LEGACY, proto::LEGACY_GET_API_VERSION_ACK};
    // peek_origin finds the in-flight entry by the acknowledgement's key without removing it; a
    // request built by req reads back as Origin::User.
    EXPECT_EQ(t.peek_origin(proto::PacketKey::of_packet(ack)), Origin::User);
    EXPECT_TRUE(t.resolve(proto::PacketKey::of_packet(ack), ack));
}

// Covers per-request timeouts, expiry order across keys, and how fail_queued and fail_all differ.
TEST(PendingTable, ExpiryOrderDeadlinesAndFailures) {
    PendingTable t(10s, 4);
    Waiter late, early, queued;
    auto slow = req(v3(proto::command::GET_VARIANT), &late);
    auto quick = req(v3(proto::command::GET_SERIAL_NUMBER), &early);
    // Only quick overrides the table's 10 s default timeout.
    quick.timeout = 3s;
    t.enqueue(std::move(slow));
    t.enqueue(std::move(quick));
    t.pop_dispatchable(t0);
    t.pop_dispatchable(t0 + 1s);
    // The earliest deadline in flight: quick at t0 + 1s plus 3 s is t0 + 4s, ahead of slow at t0 +
    // 10s.
    EXPECT_EQ(t.next_deadline(), t0 + 4s);
    // Expiring at exactly t0 + 4s takes quick, so a deadline equal to the given time counts as
    // due.
    auto first = t.expire(t0 + 4s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(early.got_error(SessionError::Kind::Timeout));
    EXPECT_FALSE(late.outcome());

    // Two expiries of different keys come back oldest dispatch first.
    t.enqueue(req(v3(proto::command::GET_NAME)));
    // Dispatched at t0 - 5s with the 10 s default, this request is due at t0 + 5s. At t0 + 20s it
    // expires together with slow, which is due at t0 + 10s.
    t.pop_dispatchable(t0 - 5s);
    auto both = t.expire(t0 + 20s);
    ASSERT_EQ(both.size(), 2u);
    // The older dispatch comes first, even though the request was enqueued last.
    EXPECT_EQ(both[0].sent_at, t0 - 5s);
    EXPECT_EQ(both[1].sent_at, t0);
    // No request is in flight, so there is no deadline.
    EXPECT_FALSE(t.next_deadline());

    // fail_queued spares the in-flight ones; fail_all answers everyone.
    Waiter flying;
    t.enqueue(req(v3(proto::command::GET_EQ_STATE), &flying));
    t.pop_dispatchable(t0);
    t.enqueue(req(v3(proto::command::GET_EQ_SET), &queued));
    // Answers only the queued request; the in-flight one keeps waiting for its reply.
    t.fail_queued(SessionError::Kind::Busy);
    EXPECT_TRUE(queued.got_error(SessionError::Kind::Busy));
    EXPECT_FALSE(flying.outcome());
    // Answers every request left, in flight or queued, and empties the table.
    t.fail_all(SessionError::Kind::LinkLost);
    EXPECT_TRUE(flying.got_error(SessionError::Kind::LinkLost));
    EXPECT_EQ(t.in_flight_count(), 0u);
    EXPECT_FALSE(t.next_deadline());
}

// Checks two things: push_front jumps the queue, and settle_expected_drops answers only an
// expect_drop request that has been dispatched.
TEST(PendingTable, ProbeGoesToTheFrontAndExpectedDropsSettleOnlyWhenWritten) {
    PendingTable t(10s, 4);
    t.enqueue(req(v3(proto::command::GET_EQ_STATE)));
    Request probe = req(v3(proto::command::GET_APPLICATION_VERSION));
    probe.origin = Origin::Probe;
    // push_front puts the probe ahead of the earlier enqueued GET_EQ_STATE.
    t.push_front(std::move(probe));
    EXPECT_EQ(t.pop_dispatchable(t0)->packet.command_id, proto::command::GET_APPLICATION_VERSION);
    EXPECT_EQ(t.pop_dispatchable(t0)->packet.command_id, proto::command::GET_EQ_STATE);

    Waiter written, waiting;
    auto reset = req(v3(proto::command::FACTORY_RESET), &written);
    // Marks the factory reset as a request whose link is expected to drop.
    reset.expect_drop = true;
    t.enqueue(std::move(reset));
    auto d = t.pop_dispatchable(t0);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->expect_drop);
    auto queued_reset = req(v3(proto::command::RESET_PAIRINGS), &waiting);
    queued_reset.expect_drop = true;
    t.enqueue(std::move(queued_reset));

    // Only the dispatched reset is settled, with a success reply made up by the table. The queued
    // RESET_PAIRINGS request stays unanswered.
    auto settled = t.settle_expected_drops();
    ASSERT_EQ(settled.size(), 1u);
    auto ok = written.outcome().value();
    ASSERT_TRUE(ok.has_value());
    // The made-up reply carries the reset's command id with 0x0100 set.
    EXPECT_EQ(ok->command_id, proto::command::FACTORY_RESET | 0x0100);
    // The queued one was never written: the link loss answers it with its error.
    t.fail_all(SessionError::Kind::LinkLost);
    EXPECT_TRUE(waiting.got_error(SessionError::Kind::LinkLost));
}

// Only the exact lowercase prefix "dongle:" followed by six colon-separated byte pairs counts as a
// dongle route; hex case does not matter. Each case checks that session_config and is_dongle_route
// agree and that all four link settings switch together.
TEST(SessionConfigFor, OnlyARouteConnectOpensThroughADongleGetsTheDongleSettings) {
    struct Case {
        std::string_view id;
        bool dongle;
    };
    const Case cases[] = {
        {"dongle:aa:bb:cc:dd:ee:ff", true},
        {"dongle:AA:BB:CC:DD:EE:FF", true},
        {"dongle:AA:BB:CC:DD:EE", false},  // five bytes
        {"dongle:", false},
        {"dongle:x", false},
        {"DONGLE:AA:BB:CC:DD:EE:FF", false},
        {"0011223344ff", false},
    };
    for (const auto& c : cases) {
        // Tags any failing expectation with the id under test.
        SCOPED_TRACE(c.id);
        const SessionConfig config = session_config(c.id);
        EXPECT_EQ(config.via_dongle, c.dongle);
        EXPECT_EQ(is_dongle_route(c.id), c.dongle);
        EXPECT_EQ(config.write_timeout, c.dongle ? Duration(22s) : Duration(5s));
        EXPECT_EQ(config.reconnect_budget, c.dongle ? Duration(30s) : Duration(15s));
        EXPECT_EQ(config.reconnect_pause, c.dongle ? Duration(3s) : Duration(2s));
        EXPECT_EQ(config.reconnect_attempts, c.dongle ? 6u : 3u);
    }
}

}  // namespace
}  // namespace tovra_app_lib::session
