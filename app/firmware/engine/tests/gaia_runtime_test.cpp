// The GAIA runtime against the headset simulator over a real socketpair.

#include "firmware/engine/gaia_runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "headset/session/lease.hpp"
#include "session_rig.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::gaia_runtime {
namespace {

namespace proto = tovra::protocol;
namespace rt = tovra::rt;
using namespace std::chrono_literals;
namespace c = proto::command;
using session::testing::Rig;
using tovra::test_support::wait_until;

constexpr std::uint16_t max_rx_error = 0x018C;  // GET_TRANSPORT_INFO as a V3 error

struct Fixture {
    // The result of a task spawned earlier.
    template <class T>
    std::optional<T> finish(rt::JoinHandle<T>& handle) {
        // block_on drives the join to completion on the rig's runtime. The two dereferences unwrap
        // the layers around the task's own result.
        auto joined = rig.runtime.block_on(handle.join());
        return std::move(**joined);
    }

    // Every Fixture opens its own link to the simulator before any test step runs, so the helpers
    // below can assume a connected link.
    Fixture() { link = std::move(**rig.runtime.block_on(rig.connector->connect("sim", false))); }

    // The packet as the headset would write it.
    void headset_sends(const proto::GaiaPacket& packet) {
        rig.device->send_raw(proto::encode_bredr(packet, false));
    }
    // Waits until the headset has received `count` packets.
    void await_received(std::size_t count) {
        // An ASSERT inside this void helper fails the test but returns only from the helper, so
        // the caller keeps running after a failed wait.
        ASSERT_TRUE(wait_until([&] { return rig.device->received().size() >= count; }));
    }

    // The rig is declared first because the constructor connects through it. Being declared first,
    // it is also destroyed after the link.
    Rig rig;
    transport::Link link;
};

// This wraps the call in a Task that the runtime can either spawn or block on, with a two-second
// default wait.
rt::Task<Result<std::uint32_t>> negotiate(transport::Link& link, rt::Duration wait = 2s) {
    co_return co_await negotiate_v4_chunk_size(*link.transport, link.inbound, wait);
}

rt::Task<Result<std::uint32_t>> max_rx(transport::Link& link, rt::Duration wait = 2s) {
    // A fresh reader per call means no partial frame from an earlier call can leak into this one.
    proto::GaiaReader reader;
    co_return co_await get_max_rx(*link.transport, link.inbound, reader, wait);
}

rt::Task<Result<proto::GaiaPacket>> ask_max_rx(transport::Link& link, rt::Duration wait) {
    proto::GaiaReader reader;
    // Argument 3 yields the GET_TRANSPORT_INFO request with payload {0x03}, the same packet the
    // first test expects as the third request.
    auto request = proto::get_transport_info_req(3);
    co_return co_await request_response(*link.transport, link.inbound, reader, request,
                                        request.command_id, max_rx_text, wait);
}

// Negotiation must send exactly three packets in a fixed order: two SET_TRANSPORT_PARAMETER
// writes, then GET_TRANSPORT_INFO. The table pairs the max RX the simulator reports with the chunk
// size expected back. For example, 1000 gives 987, 0 and 13 both give 1, and 70000 is held down to
// 65531.
TEST(GaiaRuntime, NegotiatesInOrderAndSizesChunksAtEverySplit) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{
        {0, 1}, {13, 1}, {263, 251}, {264, 251}, {1000, 987}, {70000, 65531}};
    // Only the 1000 case walks every split point from 1 to 12. The other sizes use split 0, which
    // keeps the loop short while still covering a reply that arrives in pieces.
    for (auto [rx, chunk] : sizes) {
        // A reply frame has 13 bytes: every split of each reply is tried for one of the sizes.
        for (std::size_t split :
             rx == 1000 ? std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}
                        : std::vector<std::size_t>{0}) {
            SCOPED_TRACE(testing::Message() << "max rx " << rx << " split " << split);
            // Each iteration gets a fresh Fixture, so simulator settings and received packets
            // never carry over between cases.
            Fixture f;
            f.rig.device->set_max_rx(rx);
            f.rig.device->split_replies_at(split);
            auto got = f.rig.runtime.block_on(negotiate(f.link));
            ASSERT_TRUE(got->has_value()) << got->error().message();
            EXPECT_EQ(**got, chunk);
            const auto received = f.rig.device->received();
            ASSERT_EQ(received.size(), 3u);
            EXPECT_EQ(received[0].packet,
                      proto::v3_packet(c::SET_TRANSPORT_PARAMETER, {0x07, 0x00, 0x00, 0x00, 0x04}));
            EXPECT_EQ(received[1].packet,
                      proto::v3_packet(c::SET_TRANSPORT_PARAMETER, {0x01, 0x00, 0x01, 0x00, 0x09}));
            EXPECT_EQ(received[2].packet, proto::v3_packet(c::GET_TRANSPORT_INFO, {0x03}));
        }
    }
}

// The device ignores the version request, so the test itself injects the 0x018D error reply. An
// empty error payload is reported as None, and a one-byte payload {5} as Some(5).
TEST(GaiaRuntime, RefusedVersionRequestEndsTheNegotiation) {
    struct Case {
        std::vector<std::uint8_t> error_payload;
        std::string text;
    };
    const std::vector<Case> cases{
        {{}, "protocol error: device rejected set protocol version V4 (V3 error status None)"},
        {{5}, "protocol error: device rejected set protocol version V4 (V3 error status Some(5))"},
    };
    for (const auto& tc : cases) {
        Fixture f;
        f.rig.device->ignore(c::SET_TRANSPORT_PARAMETER);
        auto pending = f.rig.runtime.spawn(negotiate(f.link));
        // Waiting for the request before injecting the reply makes sure the reply lands while the
        // call is already waiting for it.
        f.await_received(1);
        f.headset_sends(proto::GaiaPacket{tc.error_payload, proto::VENDOR_V3, 0x018D});
        auto got = f.finish(pending);
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().message(), tc.text);
        // Only the refused request ever reaches the device, which proves negotiation stops at the
        // first refusal.
        EXPECT_EQ(f.rig.device->received().size(), 1u);  // no max TX request
    }
}

// A reply is accepted from the legacy vendor, as a V3 notification, or from another vendor. A
// different command id is not accepted, and the 500 ms wait then expires with a timeout message.
TEST(GaiaRuntime, WhatAnswersARequest) {
    struct Case {
        const char* name;
        proto::GaiaPacket reply;
        bool answers;
    };
    const std::vector<Case> cases{
        {"legacy acknowledgement", {{3, 0, 0, 1, 0}, proto::VENDOR_LEGACY, 0x800C}, true},
        {"same-feature notification", {{3, 0, 0, 0, 7}, proto::VENDOR_V3, 0x008C}, true},
        {"another vendor", {{3, 0, 0, 0, 9}, 0x0042, 0x010C}, true},
        {"another command", {{3, 0, 0, 0, 9}, proto::VENDOR_V3, 0x010D}, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        f.rig.device->ignore(c::GET_TRANSPORT_INFO);
        auto pending = f.rig.runtime.spawn(ask_max_rx(f.link, 500ms));
        f.await_received(1);
        f.headset_sends(tc.reply);
        auto got = f.finish(pending);
        if (tc.answers) {
            ASSERT_TRUE(got->has_value()) << got->error().message();
            EXPECT_EQ(**got, tc.reply);
        } else {
            ASSERT_FALSE(got->has_value());
            EXPECT_EQ(got->error().message(), "timed out waiting for get max rx packet size");
        }
    }
}

// Unrelated 0x0A80 packets arrive every tenth of the wait, and each one restarts the wait. The
// closing reply is therefore still accepted even though more than the full wait has passed, and
// the final check proves that it did.
TEST(GaiaRuntime, TrafficWithinEachWaitKeepsTheCallWaiting) {
    Fixture f;
    f.rig.device->ignore(c::GET_TRANSPORT_INFO);
    // Each gap is a tenth of the wait, so a loaded machine cannot stretch one past it; together
    // they outlast it. The loop ends on the clock, not on a count of sleeps.
    constexpr auto wait = 1s;
    constexpr auto gap = wait / 10;
    auto pending = f.rig.runtime.spawn(ask_max_rx(f.link, wait));
    f.await_received(1);
    const auto started = std::chrono::steady_clock::now();
    // The loop runs until just past wait + gap, so at least one full wait has elapsed with traffic
    // before the real reply is sent.
    while (std::chrono::steady_clock::now() - started <= wait + gap) {
        std::this_thread::sleep_for(gap);
        f.headset_sends(proto::v3_packet(0x0A80, {1}));
    }
    f.headset_sends(proto::v3_packet(0x010C, {3, 0, 0, 0, 42}));
    auto got = f.finish(pending);
    ASSERT_TRUE(got->has_value()) << got->error().message();
    EXPECT_EQ((**got).payload.back(), 42);
    EXPECT_GT(std::chrono::steady_clock::now() - started, wait);
}

// The value is read from payload bytes 1 to 4, big-endian. For example, {9,0,0,1,7} gives
// 0x00000107 = 263, and {3,0,1,0,0,0xEE} gives 0x00010000 = 65536 with the extra byte ignored. A
// four-byte payload is rejected as too short.
TEST(GaiaRuntime, MaxRxReplyLengths) {
    struct Case {
        std::vector<std::uint8_t> payload;
        std::optional<std::uint32_t> value;
        std::string error;
    };
    const std::vector<Case> cases{
        {{3, 0, 0, 1}, std::nullopt, "protocol error: transport-info response too short: 4 bytes"},
        {{9, 0, 0, 1, 7}, 263, ""},
        {{3, 0, 1, 0, 0, 0xEE}, 65536, ""},
    };
    for (const auto& tc : cases) {
        Fixture f;
        f.rig.device->ignore(c::GET_TRANSPORT_INFO);
        auto pending = f.rig.runtime.spawn(max_rx(f.link));
        f.await_received(1);
        f.headset_sends(proto::v3_packet(0x010C, tc.payload));
        auto got = f.finish(pending);
        if (tc.value) {
            ASSERT_TRUE(got->has_value()) << got->error().message();
            EXPECT_EQ(**got, *tc.value);
        } else {
            ASSERT_FALSE(got->has_value());
            EXPECT_EQ(got->error().message(), tc.error);
        }
    }
    // After the table, this checks a device-side refusal with status 1, which surfaces as a
    // rejection error rather than a timeout.
    Fixture f;
    f.rig.device->refuse(c::GET_TRANSPORT_INFO, 1);
    auto got = f.rig.runtime.block_on(max_rx(f.link));
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().message(),
              "protocol error: device rejected get max rx packet size (V3 error status Some(1))");
}

TEST(GaiaRuntime, LinkClosedDuringTheMaxTxWait) {
    Fixture f;
    f.rig.device->ignore(c::SET_TRANSPORT_PARAMETER);
    auto pending = f.rig.runtime.spawn(negotiate(f.link));
    f.await_received(1);
    // The test answers the first SET_TRANSPORT_PARAMETER by hand. Negotiation then sends the
    // second request, and the link is dropped while that request is still waiting.
    f.headset_sends(proto::v3_packet(0x010D, {7, 0, 0, 0, 4}));
    f.await_received(2);
    f.rig.device->drop_link();
    auto got = f.finish(pending);
    ASSERT_FALSE(got->has_value());
    // Closing the link is reported as the LinkClosed kind, which is distinct from a timeout.
    EXPECT_EQ(got->error().kind(), RuntimeError::Kind::LinkClosed);
    EXPECT_EQ(got->error().message(), "link closed before set max tx packet size");
}

// The stream side of a link through a dongle: remembers what it was enabled with.
class RecordingStream final : public transport::BatchStream {
  public:
    // This records each max RX value the stream is enabled with and reports half of it as the
    // result. For example, 600 gives 300.
    rt::Task<transport::Result<std::uint32_t>> enable(std::uint32_t max_rx) override {
        enabled_with.push_back(max_rx);
        co_return max_rx / 2;
    }
    rt::Task<transport::Result<>> begin_batch(std::uint32_t) override {
        co_return transport::Result<>();
    }
    std::uint32_t unaccepted() const override { return 0; }
    rt::Task<transport::Result<>> settle() override { co_return transport::Result<>(); }

    std::vector<std::uint32_t> enabled_with;
};

rt::Task<transport::Result<std::uint32_t>> opt_in(RecordingStream& stream, transport::Link& link,
                                                  rt::Duration wait) {
    co_return co_await stream_opt_in(stream, *link.transport, link.inbound, wait);
}

// Opt-in first asks the device for its max RX, then enables the stream with that value and returns
// whatever the stream reports.
TEST(GaiaRuntime, StreamOptIn) {
    Fixture f;
    RecordingStream stream;
    f.rig.device->set_max_rx(600);
    auto got = f.rig.runtime.block_on(opt_in(stream, f.link, 2s));
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, 300u);
    EXPECT_EQ(stream.enabled_with, std::vector<std::uint32_t>{600});

    f.rig.device->ignore(c::GET_TRANSPORT_INFO);
    // With GET_TRANSPORT_INFO ignored, the timeout is wrapped as a SendFailed transport error. The
    // stream is never enabled a second time, so its record still holds one entry.
    auto silent = f.rig.runtime.block_on(opt_in(stream, f.link, 200ms));
    ASSERT_FALSE(silent->has_value());
    EXPECT_EQ(silent->error().kind(), transport::TransportError::Kind::SendFailed);
    EXPECT_EQ(silent->error().message(),
              "send failed: MAX_RX before the stream opt-in: timed out waiting for get max rx "
              "packet size");
    EXPECT_EQ(stream.enabled_with.size(), 1u);
}

rt::Task<std::expected<session::Lease, session::SessionError>> lease_of(session::CmdSender cmd) {
    co_return co_await session::request_lease(cmd);
}

rt::Task<std::optional<transport::Link>> reconnect(std::shared_ptr<session::Reconnector> r) {
    co_return co_await r->reconnect();
}

// The device refuses the first SET_TRANSPORT_PARAMETER on the link after the reboot with status 5.
// The reconnect logs that failure, reconnects again, and negotiates successfully on the third
// link.
TEST(GaiaRuntime, SessionRebootReconnectRunsTheNegotiationAndRetriesARefusal) {
    Rig rig;
    auto config = session::testing::fast_config();
    config.negotiate_after_reboot = negotiate_after_reboot;
    auto h = rig.spawn(config);
    ASSERT_TRUE(rig.wait_status(h, session::SessionStatus::Kind::Ready));
    auto lease = rig.runtime.block_on(lease_of(h.cmd));
    ASSERT_TRUE(lease->has_value());
    session::Lease held = std::move(**lease);
    rig.device->set_max_rx(1000);
    rig.device->refuse_times(c::SET_TRANSPORT_PARAMETER, 5, 1);  // the first link after the reboot
    rig.device->reboot("3.5.0", 50);
    // The inbound queue is drained until it closes, because the session only accepts a reconnect
    // request once it has seen the old link end.
    while (held.inbound.blocking_recv()) {
    }  // the session has seen the link go: only then does it take a reconnect request
    auto pending = rig.runtime.spawn(reconnect(held.reconnector));
    auto link = **rig.runtime.block_on(pending.join());
    ASSERT_TRUE(link.has_value());
    auto failed = rig.log.matching("V4 negotiation after reboot failed");
    EXPECT_EQ(failed[0].field("error"),
              "protocol error: device rejected set protocol version V4 (V3 error status Some(5))");
    EXPECT_EQ(rig.device->links_attached(), 3u);  // the first link, the refused one, the new one
    std::vector<std::uint16_t> negotiation;
    for (const auto& r : rig.device->received()) {
        // Only the first three packets on link 3 are collected, which is the negotiation sequence
        // on the successful link.
        if (r.link == 3 && negotiation.size() < 3) negotiation.push_back(r.packet.command_id);
    }
    EXPECT_EQ(negotiation,
              (std::vector<std::uint16_t>{c::SET_TRANSPORT_PARAMETER, c::SET_TRANSPORT_PARAMETER,
                                          c::GET_TRANSPORT_INFO}));
    // Both transports are released before the session is closed, so neither handle outlives the
    // rig's shutdown.
    held.transport.reset();
    link->transport.reset();
    rig.close(std::move(h));
}

}  // namespace
}  // namespace tovra_app_lib::gaia_runtime
