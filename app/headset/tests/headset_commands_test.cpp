// The headset feature commands through the command dispatcher, against the headset simulator
// over real sockets: what reaches the wire, byte for byte, and what each refusal answers.

#include <gtest/gtest.h>

#include <thread>

#include "connect_rig.hpp"
#include "session_rig.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::connect_testing {
namespace {

namespace proto = tovra::protocol;
namespace c = tovra::protocol::command;
namespace sim = tovra::headset_sim;
using session::testing::Rig;
using SK = session::SessionStatus::Kind;
using namespace std::chrono_literals;

// A ready session installed as the application's current one, with the simulator's traffic
// after the handshake cleared.
struct Connected {
    // The rig is declared before app, so it is built first and app's initializer can use
    // rig.runtime. The session is spawned and waited on until Ready, then installed as the app's
    // session. Last, the simulator's received log is cleared, so wire() holds only what a test's
    // commands send.
    explicit Connected(sim::Profile profile = sim::Profile::hqz703(),
                       session::SessionConfig config = session::testing::fast_config())
        : rig(std::move(profile)), app(rig.runtime) {
        auto h = rig.spawn(config);
        ready = rig.wait_status(h, SK::Ready);
        // The status receiver is taken from the handle before the handle is moved into install on
        // the next line.
        status = h.status;
        auto previous = rig.run(app.sessions->install(std::move(h)));
        // A fresh app has no current session, so installing must not displace one.
        EXPECT_FALSE(previous.has_value());
        rig.device->clear_received();
    }
    ~Connected() {
        // The destructor takes the session back from the app and closes it through the rig. If a
        // test already took it out (as the factory reset test does), take yields nothing and
        // nothing is closed here.
        if (auto h = rig.run(app.sessions->take())) rig.close(std::move(*h));
    }
    // What the headset received since the handshake.
    std::vector<proto::GaiaPacket> wire() const {
        // Only the packet of each received record is kept, so tests compare packets and nothing
        // else.
        std::vector<proto::GaiaPacket> out;
        for (auto& r : rig.device->received()) out.push_back(r.packet);
        return out;
    }

    Rig rig;
    TestApp app;
    bool ready = false;
    tovra::rt::watch::Receiver<session::SessionStatus> status;
};

proto::GaiaPacket gains_packet(std::uint8_t first, std::vector<float> gains) {
    // The builder's result is dereferenced unchecked; each caller passes a band and gain list it
    // expects to build.
    return *proto::set_user_set_gains_req(first, gains);
}

sim::Profile unknown_model() {
    // This is the HQZ70.3 profile with only its Bluetooth name and model name changed, used below
    // as the unknown-model case.
    auto p = sim::Profile::hqz703();
    p.bt_name = "Someone's Headphones";
    p.name_model = "XR-1";
    return p;
}

TEST(HeadsetCommands, BandGainIsClampedIntoTheModelsRange) {
    struct Case {
        const char* what;
        sim::Profile profile;
        float sent;
    };
    // 9 dB is asked on band 3 for each model. The HQZ70.3 sends 5, the HQZ40 sends 3, and the
    // unknown model sends the 9 unchanged.
    const Case cases[] = {{"HQZ70.3", sim::Profile::hqz703(), 5.0f},
                          {"HQZ40", sim::Profile::hqz40(), 3.0f},
                          {"unknown model", unknown_model(), 9.0f}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Connected s(k.profile);
        ASSERT_TRUE(s.ready);
        // ok() unwraps a successful answer; a command with no result answers null.
        EXPECT_EQ(ok(call(s.app, "eq_set_band_gain", {{"band", 3}, {"gain_db", 9}})), nullptr);
        auto wire = s.wire();
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire[0], gains_packet(3, {k.sent}));
    }
}

TEST(HeadsetCommands, ASupersededRequestIsAnsweredNullWithoutReachingTheHeadset) {
    auto config = session::testing::fast_config();
    // The held request must stay pending while the later ones queue behind it.
    config.request_timeout = 30s;  // the held request must not time out during the test
    Connected s(sim::Profile::hqz703(), config);
    ASSERT_TRUE(s.ready);
    // The simulator records the set-gains request but never answers it, so the first call stays in
    // flight.
    s.rig.device->ignore(c::SET_USER_SET_GAINS);  // the first request stays in flight
    Call first(s.app, "eq_set_band_gain", {{"band", 2}, {"gain_db", 1}});
    // Waiting until the first request is on the wire makes sure the second and third queue behind
    // it, rather than one of them going out first.
    ASSERT_TRUE(s.rig.device->wait_received(1, 5000));
    // Both wait behind the one in flight on the same band; the later replaces the earlier, which
    // is answered at once. Which of the two reaches the session first is up to the runtime.
    Call second(s.app, "eq_set_band_gain", {{"band", 2}, {"gain_db", 2}});
    Call third(s.app, "eq_set_band_gain", {{"band", 2}, {"gain_db", 3}});
    // Only the replaced request is answered at this point, and which one that is depends on
    // arrival order.
    tovra::test_support::wait_until([&] { return second.answered() || third.answered(); });
    // Exactly one of the two may be answered; both answered or neither would break the replacement
    // rule.
    ASSERT_NE(second.answered(), third.answered());
    Call& replaced = second.answered() ? second : third;
    Call& survivor = second.answered() ? third : second;
    // If the second was replaced, the third survives with 3 dB; otherwise the second survives with
    // 2 dB.
    const float kept = second.answered() ? 3.0f : 2.0f;
    EXPECT_EQ(ok(replaced.wait()), nullptr);
    // The first request was never acknowledged, so it is still pending and the survivor has not
    // been sent.
    EXPECT_FALSE(first.answered());
    EXPECT_EQ(s.wire().size(), 1u);

    // The headset answers the first at last; the one kept goes out after it.
    s.rig.device->clear_ignored();
    // The set-gains response is built by hand, from the command's feature and its low seven bits,
    // because the ignored request was never answered.
    auto ack = proto::v3_packet(proto::v3_command_id(proto::v3_feature(c::SET_USER_SET_GAINS),
                                                     proto::PacketType::response,
                                                     c::SET_USER_SET_GAINS & 0x7F));
    s.rig.device->send_raw(proto::encode_bredr(ack, false));
    EXPECT_EQ(ok(first.wait()), nullptr);
    EXPECT_EQ(ok(survivor.wait()), nullptr);
    // The wire order proves the survivor went out only after the first request was acknowledged.
    std::vector<proto::GaiaPacket> expected{gains_packet(2, {1.0f}), gains_packet(2, {kept})};
    EXPECT_EQ(s.wire(), expected);
}

TEST(HeadsetCommands, GainChecksAgainstTheReportedBands) {
    Connected s;
    ASSERT_TRUE(s.ready);
    // The detail "6 gains for 5 bands" shows that this profile reports five bands, numbered 0 to
    // 4, so band 7 is out of range.
    EXPECT_EQ(error(call(s.app, "eq_set_band_gain", {{"band", 7}, {"gain_db", 1}})),
              err("invalid_argument", "band 7"));
    EXPECT_EQ(error(call(s.app, "eq_set_gains", {{"gains", {1, 2, 3, 4, 5, 6}}})),
              err("invalid_argument", "6 gains for 5 bands"));
    EXPECT_EQ(error(call(s.app, "eq_set_gains", {{"gains", json::array()}})),
              err("invalid_argument", "no EQ gains given"));
    auto bad = error(call(s.app, "eq_set_gains", {{"gains", {1, "loud", 3}}}));
    EXPECT_EQ(bad["code"], "invalid_argument");
    // rfind with position 0 is a prefix test: the detail names the bad entry, index 1, and then
    // the conversion message.
    EXPECT_EQ(bad["detail"].get<std::string>().rfind("gains[1]: ", 0), 0u) << bad;
    // None of the refused calls sent anything.
    EXPECT_TRUE(s.wire().empty());

    // A shorter list sets the first bands, each clamped.
    EXPECT_EQ(ok(call(s.app, "eq_set_gains", {{"gains", {-7, 0.5, 2}}})), nullptr);
    auto wire = s.wire();
    ASSERT_EQ(wire.size(), 1u);
    // A three-value list starts at band 0; -7 is clamped to the -5 lower bound, while 0.5 and 2
    // pass unchanged.
    EXPECT_EQ(wire[0], gains_packet(0, {-5.0f, 0.5f, 2.0f}));
}

TEST(HeadsetCommands, ConversionFailuresAreAnsweredWithoutAHeadset) {
    Rig rig;
    TestApp app(rig.runtime);
    // No session is installed. A gain that does not convert is still answered invalid_argument, so
    // argument conversion runs before the connection check.
    auto gain = error(call(app, "eq_set_band_gain", {{"band", 1}, {"gain_db", "x"}}));
    EXPECT_EQ(gain["code"], "invalid_argument");
    EXPECT_EQ(gain["detail"].get<std::string>().rfind("gain_db: ", 0), 0u) << gain;
    EXPECT_EQ(error(call(app, "eq_set_band_gain", {{"band", 1}, {"gain_db", 1}})),
              err("not_connected"));
    EXPECT_EQ(error(call(app, "get_device_snapshot")), err("not_connected"));
    EXPECT_EQ(error(call(app, "set_live_polling", {{"enabled", true}})), err("not_connected"));
}

TEST(HeadsetCommands, TransparencyFromAncSendsOnlyTheModeThenRereadsLeakthrough) {
    Connected s;  // noise control on, mode 1
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(ok(call(s.app, "anc_set_mode", {{"mode", "transparency"}})), nullptr);
    // Only the mode request goes out, followed by two reads of the leakthrough configuration and
    // step.
    std::vector<proto::GaiaPacket> expected{proto::set_mode_req(2),
                                            proto::v3_packet(c::GET_LEAKTHROUGH_GAIN_CONFIGURATION),
                                            proto::v3_packet(c::GET_LEAKTHROUGH_GAIN_STEP)};
    EXPECT_EQ(s.wire(), expected);

    // Already in the wanted state: nothing is sent.
    s.rig.device->clear_received();
    // This is a second connected session, whose profile starts in ANC mode, so asking for "anc"
    // sends nothing.
    Connected anc;
    EXPECT_EQ(ok(call(anc.app, "anc_set_mode", {{"mode", "anc"}})), nullptr);
    EXPECT_TRUE(anc.wire().empty());
    // Off from on: only the on/off state.
    EXPECT_EQ(ok(call(anc.app, "anc_set_mode", {{"mode", "off"}})), nullptr);
    // Turning off from on sends only the on/off state, not a mode.
    EXPECT_EQ(anc.wire(), std::vector<proto::GaiaPacket>{proto::set_ac_state_req(1, 0)});
}

TEST(HeadsetCommands, TransparencyIsRefusedOnTheSmallerModel) {
    Connected s(sim::Profile::hqz40());
    ASSERT_TRUE(s.ready);
    // The refusal comes from the profile, before any byte is sent.
    EXPECT_EQ(error(call(s.app, "anc_set_mode", {{"mode", "transparency"}})),
              err("feature_not_supported"));
    EXPECT_TRUE(s.wire().empty());
}

TEST(HeadsetCommands, RangeChecksAgainstTheSnapshot) {
    Connected s;  // prompt volume -30..0 dB, no leakthrough configuration known
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(error(call(s.app, "prompt_volume_set", {{"volume_db", -40}, {"preview", false}})),
              err("invalid_argument", "prompt volume -40 dB outside -30..=0"));
    EXPECT_EQ(error(call(s.app, "anc_set_transparency_step", {{"step", 0}})),
              err("invalid_argument", "transparency step 0 outside 1..=255"));
    // A broadcast code of 17 characters is refused as an argument error before anything is sent.
    EXPECT_EQ(error(call(s.app, "auracast_join",
                         {{"source",
                           {{"broadcastId", 1},
                            {"advSid", 0},
                            {"rssi", -50},
                            {"addressType", 0},
                            {"address", {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
                            {"name", "x"}}},
                          {"code", std::string(17, 'k')}}))["code"],
              "invalid_argument");
    EXPECT_TRUE(s.wire().empty());

    EXPECT_EQ(ok(call(s.app, "prompt_volume_set", {{"volume_db", -12}, {"preview", true}})),
              nullptr);
    EXPECT_EQ(ok(call(s.app, "anc_set_transparency_step", {{"step", 5}})), nullptr);
    // The in-range values go out unchanged: -12 dB with preview on, then step 5.
    std::vector<proto::GaiaPacket> expected{proto::set_prompt_volume_req(-12, true),
                                            proto::set_leakthrough_gain_step_req(5)};
    EXPECT_EQ(s.wire(), expected);
}

TEST(HeadsetCommands, GatedHeadsetIsRefusedBeforeAnyByteAndTheGateWinsOverAMissingFeature) {
    auto p = sim::Profile::hqz703();
    p.app_version = "3.0.0";  // below the model's minimum
    // Removing feature 7 is what makes multipoint_set unsupported, as the next test shows.
    p.features.erase(
        std::remove_if(p.features.begin(), p.features.end(), [](auto& f) { return f.id == 7; }),
        p.features.end());
    Connected s(p);
    ASSERT_TRUE(s.ready);
    for (auto [name, args] : std::vector<std::pair<std::string, json>>{
             {"eq_set_band_gain", {{"band", 0}, {"gain_db", 1}}},
             {"multipoint_set", {{"enabled", true}}},  // the headset lacks this feature
             {"anc_set_mode", {{"mode", "off"}}},
             {"auracast_scan_start", json::object()},
             {"device_factory_reset", json::object()}}) {
        SCOPED_TRACE(name);
        // Even multipoint_set, whose feature is missing, answers firmware_update_required, so the
        // gate is checked before feature support.
        EXPECT_EQ(error(call(s.app, name, args)), err("firmware_update_required"));
    }
    EXPECT_TRUE(s.wire().empty());
    // The commands without a gate still work.
    EXPECT_EQ(ok(call(s.app, "set_live_polling", {{"enabled", false}})), nullptr);
    // The snapshot is still answered under the gate and reports it as blocked.
    EXPECT_EQ(ok(call(s.app, "get_device_snapshot"))["firmwareGate"]["blocked"], true);
}

TEST(HeadsetCommands, FeatureMissingWithoutAGate) {
    auto p = sim::Profile::hqz703();
    p.features.erase(
        std::remove_if(p.features.begin(), p.features.end(), [](auto& f) { return f.id == 7; }),
        p.features.end());
    Connected s(p);
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(error(call(s.app, "multipoint_set", {{"enabled", true}})),
              err("feature_not_supported"));
    EXPECT_TRUE(s.wire().empty());
}

TEST(HeadsetCommands, SettingsReachTheWireWithTheirIntentsApplied) {
    Connected s;
    ASSERT_TRUE(s.ready);
    // Enabling the custom EQ goes out as set 63, and selecting set 1 goes out as set 1.
    EXPECT_EQ(ok(call(s.app, "eq_set_custom_enabled", {{"enabled", true}})), nullptr);
    EXPECT_EQ(ok(call(s.app, "eq_select_set", {{"set", 1}})), nullptr);
    EXPECT_EQ(ok(call(s.app, "multipoint_set", {{"enabled", true}})), nullptr);
    EXPECT_EQ(ok(call(s.app, "auracast_scan_start")), nullptr);
    EXPECT_EQ(ok(call(s.app, "auracast_scan_stop")), nullptr);
    EXPECT_EQ(ok(call(s.app, "auracast_set_code", {{"code", "secret"}})), nullptr);
    EXPECT_EQ(ok(call(s.app, "auracast_leave")), nullptr);
    // The name prefix goes out trimmed to "Desk", built with a limit of 16.
    EXPECT_EQ(ok(call(s.app, "device_name_set_prefix", {{"prefix", "  Desk  "}})), nullptr);
    std::vector<proto::GaiaPacket> expected{
        proto::set_eq_set_req(63),
        proto::set_eq_set_req(1),
        proto::set_multipoint_req(true),
        proto::broadcast_scan_start_req(20),
        proto::v3_packet(c::BROADCAST_SCAN_STOP),
        proto::broadcast_set_code_req(*proto::BroadcastCode::from_text("secret")),
        proto::v3_packet(c::BROADCAST_LEAVE),
        *proto::set_name_req("Desk", 16),
    };
    EXPECT_EQ(s.wire(), expected);
    auto snap = ok(call(s.app, "get_device_snapshot"));
    // The snapshot's sessionId is the one of the session currently installed in the app.
    EXPECT_EQ(snap["sessionId"], s.rig.run(s.app.sessions->snapshot()).value()->session_id);
}

TEST(HeadsetCommands, FactoryResetEndsTheSessionClosedAndARefusedResetAnswersItsError) {
    {
        Connected s;
        ASSERT_TRUE(s.ready);
        // The simulator answers the reset-pairings request with status 0x01, which surfaces as
        // command_rejected.
        s.rig.device->refuse(c::RESET_PAIRINGS, 0x01);
        auto refused = error(call(s.app, "device_reset_pairings"));
        EXPECT_EQ(refused["code"], "command_rejected");
        // A refused reset leaves the session Ready.
        EXPECT_TRUE(s.status.borrow().is(SK::Ready));
    }
    Connected s;
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(ok(call(s.app, "device_factory_reset")), nullptr);
    auto st = s.status;
    // After a factory reset, the session is taken out of the app and must reach Closed.
    EXPECT_TRUE(s.rig.wait_for(*s.rig.run(s.app.sessions->take()),
                               [](const session::SessionStatus& x) { return x.is(SK::Closed); }));
    EXPECT_EQ(s.wire(), std::vector<proto::GaiaPacket>{proto::v3_packet(c::FACTORY_RESET)});
    // With the session taken, no session is installed, so a second reset answers not_connected.
    EXPECT_EQ(error(call(s.app, "device_factory_reset")), err("not_connected"));
}

}  // namespace
}  // namespace tovra_app_lib::connect_testing
