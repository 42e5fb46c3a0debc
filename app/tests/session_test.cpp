// The session actor against the headset simulator over real sockets: handshake, traffic,
// liveness, loss and reconnection, leases and closing.

#include <gtest/gtest.h>

#include <thread>

#include "session/handshake.hpp"
#include "session/lease.hpp"
#include "session/writer.hpp"
#include "session_rig.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra_app_lib::session::testing {
namespace {

namespace proto = tovra::protocol;
namespace c = tovra::protocol::command;
using SK = SessionStatus::Kind;
using K = SessionError::Kind;

// Four notification features, two battery types and presets 0, 1 and 2 with no user set. This
// keeps the handshake's request list fixed and lets the tests below index it.
sim::Profile handshake_profile()
{
    auto p = sim::Profile::hqz703();
    p.features = {{5, 1}, {8, 1}, {13, 1}, {31, 2}};
    p.battery_types = {0, 1};
    p.current_mode = 2;
    p.presets = {0, 1, 2};  // no user set: no follow-up band reads
    return p;
}

RequestOptions user() { return RequestOptions{}; }

// ---------------------------------------------------------------------------------------------
// Handshake

TEST(SessionHandshake, SendsExactlyTheHandshakeRequestsInOrderAndBecomesReady)
{
    Rig rig(handshake_profile());
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // The full handshake in order: legacy version, identity, batteries, one REGISTER_NOTIFICATION
    // per profile feature (four here), then the state reads. Adding or reordering any request
    // breaks this test.
    std::vector<std::uint16_t> expected{
        proto::LEGACY_GET_API_VERSION, c::GET_SUPPORTED_FEATURES,
        c::GET_APPLICATION_VERSION, c::GET_SERIAL_NUMBER, c::GET_VARIANT, c::GET_SUPPORTED_BATTERIES,
        c::GET_BATTERY_LEVELS,
        c::REGISTER_NOTIFICATION, c::REGISTER_NOTIFICATION, c::REGISTER_NOTIFICATION, c::REGISTER_NOTIFICATION,
        c::GET_AC_STATE, c::GET_MODES_COUNT, c::GET_CURRENT_MODE, c::GET_LEAKTHROUGH_GAIN_CONFIGURATION,
        c::GET_LEAKTHROUGH_GAIN_STEP, c::GET_EQ_STATE, c::GET_AVAILABLE_PRESETS, c::GET_EQ_SET,
        c::GET_USER_SET_NUMBER_OF_BANDS, c::GET_PROMPT_VOLUME, c::BROADCAST_GET_STATE};
    EXPECT_EQ(rig.device->received_commands(), expected);
    auto rx = rig.device->received();
    // Payloads that matter: battery types, the notification features, the AC feature.
    EXPECT_EQ(rx[6].packet.payload, (std::vector<std::uint8_t>{0, 1}));
    std::vector<std::uint8_t> registered;
    // Indices 7 to 10 are the four registrations; the first payload byte of each is the feature's
    // first value in the profile, giving 5, 8, 13, 31.
    for (int i = 7; i < 11; ++i) {
        registered.push_back(rx[i].packet.payload.at(0));
    }
    EXPECT_EQ(registered, (std::vector<std::uint8_t>{5, 8, 13, 31}));
    // Index 11 is GET_AC_STATE, and its payload is checked byte for byte.
    EXPECT_EQ(rx[11].packet.payload, (std::vector<std::uint8_t>{1}));

    auto snap = h.snapshot.borrow();
    EXPECT_EQ(snap->model, tovra::device::Model::Hqz703);
    // The firmware version and leakthrough step come from the hqz703 profile, since
    // handshake_profile does not change them.
    EXPECT_EQ(snap->state.info.firmware_version, "3.4.0");
    EXPECT_EQ(snap->state.anc.leakthrough_step, 3);
    EXPECT_EQ(snap->session_id, h.id);
    rig.close(std::move(h));
}

// With one feature per page and pages that never end, the session asks once for the first page and
// 15 times for the next, 16 in all, then goes on to Ready.
TEST(SessionHandshake, EndlessFeaturePagesStopAtSixteenAndSplitRepliesStillParse)
{
    auto p = handshake_profile();
    p.features = {{5, 1}};
    p.features_per_page = 1;
    p.endless_pages = true;
    Rig rig(p);
    // Splitting every reply after three bytes checks that reading reassembles partial frames.
    rig.device->split_replies_at(3);  // every reply arrives in two parts
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto cmds = rig.device->received_commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), c::GET_SUPPORTED_FEATURES), 1);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), c::GET_SUPPORTED_FEATURES_NEXT), 15);
    // The presets, read after the feature pages, still arrive intact despite the split replies.
    EXPECT_EQ(h.snapshot.borrow()->state.eq.presets, (std::vector<std::uint8_t>{0, 1, 2}));
    rig.close(std::move(h));
}

TEST(SessionHandshake, GatedHeadsetStopsAfterIdentity)
{
    auto p = handshake_profile();
    // A firmware version below the minimum still reaches Ready but stops at GET_BATTERY_LEVELS
    // with no registrations and a blocked gate.
    p.app_version = "3.1.0";  // below the HQZ70.3 minimum
    Rig rig(p);
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto cmds = rig.device->received_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), c::GET_BATTERY_LEVELS);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), c::REGISTER_NOTIFICATION), 0);
    ASSERT_TRUE(h.snapshot.borrow()->firmware_gate);
    EXPECT_TRUE(h.snapshot.borrow()->firmware_gate->blocked);
    rig.close(std::move(h));
}

// On a direct link, an unanswered legacy request is logged once with silent=false and the session
// still becomes Ready. Behind a dongle it ends as lost("handshake_failed").
TEST(SessionHandshake, SilentLegacyRequestIsSoftOnDirectLinksAndFatalBehindADongle)
{
    {
        Rig rig(handshake_profile());
        rig.device->ignore(proto::LEGACY_GET_API_VERSION);
        auto h = rig.spawn();
        EXPECT_TRUE(rig.wait_status(h, SK::Ready));
        auto silent = rig.log.matching("request timed out");
        ASSERT_EQ(silent.size(), 1u);
        EXPECT_EQ(silent[0].field("silent"), "false");
        rig.close(std::move(h));
    }
    {
        Rig rig(handshake_profile());
        rig.device->ignore(proto::LEGACY_GET_API_VERSION);
        auto config = fast_config();
        config.via_dongle = true;
        auto h = rig.spawn(config, "dongle:1");
        EXPECT_TRUE(rig.wait_for(h, [](const SessionStatus& s) { return s == SessionStatus::lost("handshake_failed"); }));
        // A handshake failure never reconnects.
        EXPECT_EQ(rig.device->links_attached(), 1u);
    }
}

TEST(SessionHandshake, DongleRouteDropsPacketsUntilTheLegacyAcknowledgement)
{
    // The notification the test calls the charger is sent before the legacy answer on both routes.
    auto charger = proto::v3_packet(proto::v3_command_id(0, proto::PacketType::notification, 0), {1});
    for (bool dongle : {false, true}) {
        Rig rig(handshake_profile());
        rig.device->before_legacy_answer({charger});
        auto config = fast_config();
        config.via_dongle = dongle;
        auto h = rig.spawn(config, dongle ? "dongle:1" : "00:11:22:33:44:aa");
        ASSERT_TRUE(rig.wait_status(h, SK::Ready)) << dongle;
        // The notification came first: applied on a direct link, discarded behind a dongle.
        EXPECT_EQ(h.snapshot.borrow()->state.info.charging.has_value(), !dongle);
        rig.close(std::move(h));
    }
}

// Refusing the first feature page with incorrect_state ends the session as
// lost("handshake_failed") instead of skipping the features.
TEST(SessionHandshake, UnreadableFeaturePageFailsTheSession)
{
    Rig rig(handshake_profile());
    rig.device->refuse(c::GET_SUPPORTED_FEATURES, proto::V3Status::incorrect_state);
    auto h = rig.spawn();
    EXPECT_TRUE(rig.wait_for(h, [](const SessionStatus& s) { return s == SessionStatus::lost("handshake_failed"); }));
}

}  // namespace
}  // namespace tovra_app_lib::session::testing
