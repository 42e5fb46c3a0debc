/*
 * Tests the record layer for dongles. live::to_dto_with turns a control::Live snapshot, the device
 * id, whether a tunnel collection exists and an optional tunnel::TargetView into a DTO.
 * live::to_json renders that DTO as an ordered JSON object whose key order the tests pin. Helpers
 * build a fully capable info, a peer and target views, and each case varies one input to fix a
 * single derived field. The ipc tests cover the JSON for summaries, firmware checks and app
 * events, device id parsing and fail reason codes; the last test covers sequence and request id
 * arithmetic that wraps around.
 */
#include "dongle/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tovra_app_lib::dongle {
namespace {

namespace v2 = tovra::dongle_protocol::v2;
using nlohmann::ordered_json;

// Renders as "0A:1B:2C:3D:4E:5F", both in deviceId and as the tail of headsetRoute.
const DeviceId kId{{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
// Renders as "12:34:56:78:9A:BC" in peer.address and controlTarget.address.
const Address kPeerAddress{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};

// A consumer dongle on the production channel that can do everything the record shows.
v2::Info full_info() {
    v2::Info info;
    // With channel 2 this shows as firmware "1.4.2" and channel "production" in the full record.
    info.firmware = v2::FirmwareBytes{1, 4, 2};
    // Variant 1 makes consumer true. Tests switch to variant 2 to turn every consumer feature off.
    info.variant = 1;
    info.channel = 2;
    info.build = 4711;
    // Three bits, which the full record lists as the three codecs sbc, aptx_adaptive and lc3.
    info.codec_bits = (1U << 1) | (1U << 4) | (1U << 6);
    // With these command bits the full record expects every can* key to be true.
    info.commands =
        (1U << 2) | (1U << 3) | (1U << 4) | (1U << 10) | (1U << 16) | (1U << 17) | (1U << 20);
    // Clearing bit 10 hides controlTarget, as ControlTargetReasonsAndUpgrade shows at its end.
    info.capabilities = (1U << 0) | (1U << 2) | (1U << 10) | (1U << 11) | (1U << 12);
    return info;
}

v2::Peer maker_peer(bool connected, std::uint8_t transport) {
    // The name matters for the headset route: a peer named "Other Buds" is not offered one.
    // Transport 4 renders as "classic_voice", and the route cases treat 1 as classic and 2 as le.
    return v2::Peer{"Tovra HQZ70.3", connected, kPeerAddress, transport};
}

control::Live live_of(v2::Info info) {
    // Only the info is set. Tests fill in status, peer and local mic mute themselves where they
    // need them.
    return control::Live{std::nullopt, std::nullopt, std::move(info), std::nullopt};
}

tunnel::TargetView view(bool offered, bool ready, std::uint8_t route, std::uint8_t reason,
                        std::uint16_t caps, bool upgrade = false,
                        std::optional<Address> peer = kPeerAddress) {
    // The target is always present here, and its peer defaults to kPeerAddress. Pass std::nullopt
    // for a target without an address, or build a TargetView directly to mark the target absent.
    tunnel::TargetView v;
    v.target = tunnel::TargetView::Target{};
    v.target->offered = offered;
    v.target->ready = ready;
    v.target->route = route;
    v.target->reason = reason;
    v.target->upgrade = upgrade;
    v.target->peer = peer;
    v.caps = caps;
    return v;
}

std::vector<std::string> keys_of(const ordered_json& j) {
    // ordered_json keeps insertion order, so this list shows the order in which to_json wrote the
    // keys.
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        out.push_back(it.key());
    }
    return out;
}

TEST(DongleLive, FullRecordHasTheKeysInOrderAndTheDerivedValues) {
    auto live = live_of(full_info());
    v2::Status s;
    s.sequence = 9;
    // Later cases tie some of these bits to single fields: 4 to active transport, 5 to codec, 7 to
    // radio rate, 11 to call, 14 to pairing, 15 to transitioning and 16 to adaptive mode.
    s.valid = (1U << 0) | (1U << 1) | (1U << 3) | (1U << 4) | (1U << 5) | (1U << 7) | (1U << 8) |
              (1U << 10) | (1U << 11) | (1U << 12) | (1U << 13) | (1U << 14) | (1U << 15) |
              (1U << 16);
    s.mode = 1;
    s.transport_policy = 3;
    s.requested_mode = 2;
    s.requested_transport_policy = 1;
    s.connection = 3;
    s.active_transport = 4;
    s.codec = 6;
    // The top two bits form a field. In StatusFieldCases 0x4000 gives "hq", 0x8000 gives
    // "low_latency" and 0 gives "unknown"; here 3 << 14 = 0xC000 gives "lossless".
    s.state = static_cast<std::uint16_t>((1U << 1) | (1U << 7) | (1U << 11) | (3U << 14));
    s.radio_rate_raw = 48000;
    s.bitrate_raw = 345000;
    s.remembered_raw = 3;
    live.status = s;
    // Connected, with transport 4, which shows as "classic_voice" under peer.activeTransport.
    live.peer = maker_peer(true, 4);
    live.local_mic_mute = v2::LocalMicMute{.enabled = true};
    // Classic route with capability bits 0 and 1 and the upgrade flag set, which yields upgrade
    // true in controlTarget.
    const auto target = view(true, true, 1, 0, 0x0003, true);

    // The arguments are the device id, whether the tunnel collection exists, and the target view,
    // which may be null.
    const auto j = live::to_json(live::to_dto_with(live, kId, true, &target));
    // 34 keys. SummaryCheckAndEventForms expects the same count for a record that is mostly null,
    // so keys are never left out.
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"deviceId",
                                                    "firmware",
                                                    "buildId",
                                                    "channel",
                                                    "consumer",
                                                    "codecs",
                                                    "canSetMode",
                                                    "canSetModeDuringCall",
                                                    "canPair",
                                                    "canForceCodec",
                                                    "canEditBroadcast",
                                                    "mode",
                                                    "transportPolicy",
                                                    "requestedMode",
                                                    "requestedTransportPolicy",
                                                    "connection",
                                                    "activeTransport",
                                                    "codec",
                                                    "adaptiveMode",
                                                    "radioRateHz",
                                                    "bitrate",
                                                    "streaming",
                                                    "call",
                                                    "pairing",
                                                    "transitioning",
                                                    "broadcastStreaming",
                                                    "usbSpeaker",
                                                    "usbMicrophone",
                                                    "remembered",
                                                    "peer",
                                                    "tunnel",
                                                    "headsetRoute",
                                                    "controlTarget",
                                                    "localMicMute"}));
    // Also pins the formatting: addresses as uppercase hex pairs joined by colons, and
    // headsetRoute as "dongle:" followed by the device id.
    EXPECT_EQ(j.dump(),
              R"({"deviceId":"0A:1B:2C:3D:4E:5F","firmware":"1.4.2","buildId":4711,)"
              R"("channel":"production","consumer":true,"codecs":["sbc","aptx_adaptive","lc3"],)"
              R"("canSetMode":true,"canSetModeDuringCall":true,"canPair":true,)"
              R"("canForceCodec":true,"canEditBroadcast":true,"mode":"gaming",)"
              R"("transportPolicy":"auto","requestedMode":"broadcast",)"
              R"("requestedTransportPolicy":"classic","connection":"connected",)"
              R"("activeTransport":"classic_voice","codec":"lc3","adaptiveMode":"lossless",)"
              R"("radioRateHz":48000,"bitrate":345000,"streaming":true,"call":false,)"
              R"("pairing":false,"transitioning":false,"broadcastStreaming":true,)"
              R"("usbSpeaker":false,"usbMicrophone":true,"remembered":3,)"
              R"("peer":{"connected":true,"name":"Tovra HQZ70.3","address":"12:34:56:78:9A:BC",)"
              R"("activeTransport":"classic_voice","tovra":true},"tunnel":true,)"
              R"("headsetRoute":"dongle:0A:1B:2C:3D:4E:5F","controlTarget":{"route":"classic",)"
              R"("available":true,"reason":null,"upgrade":true,"address":"12:34:56:78:9A:BC"},)"
              R"("localMicMute":true})");
}

TEST(DongleLive, WithoutStatusOrWithClearValidityBitsTheStatusFieldsAreNull) {
    auto live = live_of(full_info());
    // No status, no peer, no mic mute and no target view.
    auto j = live::to_json(live::to_dto_with(live, kId, true, nullptr));
    for (const char* key : {"mode",          "transportPolicy",
                            "requestedMode", "requestedTransportPolicy",
                            "connection",    "activeTransport",
                            "codec",         "adaptiveMode",
                            "radioRateHz",   "bitrate",
                            "streaming",     "pairing",
                            "transitioning", "broadcastStreaming",
                            "usbSpeaker",    "usbMicrophone",
                            "remembered",    "peer",
                            "headsetRoute",  "controlTarget",
                            "localMicMute"}) {
        // Peer, headsetRoute, controlTarget and localMicMute are null too, since nothing they
        // derive from is set.
        EXPECT_TRUE(j[key].is_null()) << key;
    }
    // call is false rather than null, and the keys that come from info alone keep their values.
    EXPECT_EQ(j["call"], false);
    EXPECT_EQ(j["canSetMode"], true);
    EXPECT_EQ(j["tunnel"], true);
    EXPECT_EQ(j["codecs"].size(), 3U);

    // A snapshot whose validity bits are all clear shows the same; radio rate and bitrate also
    // read as absent when the dongle sends all ones.
    live.status =
        v2::Status{.sequence = 1, .valid = 0, .mode = 1, .connection = 3, .state = 0xFFFF};
    j = live::to_json(live::to_dto_with(live, kId, true, nullptr));
    EXPECT_TRUE(j["mode"].is_null());
    EXPECT_TRUE(j["connection"].is_null());
    EXPECT_EQ(j["call"], false);
    // With bit 7 set, a raw value of 0xFFFFFFFF still yields null.
    live.status->valid = 1U << 7;
    live.status->radio_rate_raw = 0xFFFFFFFF;
    EXPECT_TRUE(
        live::to_json(live::to_dto_with(live, kId, true, nullptr))["radioRateHz"].is_null());
}

TEST(DongleLive, StatusFieldCases) {
    // Each case sets only valid, codec and state, and checks a single key.
    struct Case {
        std::uint32_t valid;
        std::uint16_t state;
        std::uint8_t codec;
        const char* key;
        ordered_json want;
    };
    // Codec 42 is "unknown" under bit 5 and null without it. Transitioning is true for 0x0010, or
    // for 0x0030 which includes it, under bit 15. call is true for 0x1000 or 0x0004 under bit 11,
    // and false rather than null without it.
    const Case cases[] = {
        {1U << 5, 0, 42, "codec", "unknown"},
        {0, 0, 42, "codec", nullptr},
        {1U << 15, 0x0030, 0, "transitioning", true},
        {1U << 15, 0x0010, 0, "transitioning", true},
        {1U << 15, 0x0000, 0, "transitioning", false},
        {1U << 11, 0x1000, 0, "call", true},
        {1U << 11, 0x0004, 0, "call", true},
        {0, 0x1000, 0, "call", false},
        {1U << 16, 0x4000, 0, "adaptiveMode", "hq"},
        {1U << 16, 0x8000, 0, "adaptiveMode", "low_latency"},
        {1U << 16, 0x0000, 0, "adaptiveMode", "unknown"},
        {1U << 14, 0x0008, 0, "pairing", true},
    };
    for (const auto& c : cases) {
        auto live = live_of(full_info());
        live.status = v2::Status{.valid = c.valid, .codec = c.codec, .state = c.state};
        const auto j = live::to_json(live::to_dto_with(live, kId, true, nullptr));
        EXPECT_EQ(j[c.key], c.want) << c.key << " valid " << c.valid << " state " << c.state;
    }
}

TEST(DongleLive, FirmwareLabelsFollowTheChannel) {
    // Channel 2 drops a zero patch ("1.4"). Channel 1 joins a nonzero patch with a dash ("1.4-7"),
    // but with a zero patch it gives the dotted "1.4.0" and no version. Channels 0 and 3 give
    // dotted text and no version.
    struct Case {
        std::uint8_t channel;
        v2::FirmwareBytes bytes;
        const char* text;
        bool version;
    };
    const Case cases[] = {
        {2, {1, 4, 0}, "1.4", true},    {2, {1, 4, 2}, "1.4.2", true},
        {1, {1, 4, 7}, "1.4-7", true},  {1, {1, 4, 0}, "1.4.0", false},
        {0, {1, 4, 0}, "1.4.0", false}, {3, {1, 4, 2}, "1.4.2", false},
    };
    for (const auto& c : cases) {
        auto info = full_info();
        info.channel = c.channel;
        info.firmware = c.bytes;
        const auto dto = live::to_dto_with(live_of(info), kId, false, nullptr);
        EXPECT_EQ(dto.firmware, c.text) << c.text;
        EXPECT_EQ(dto.firmware_version.has_value(), c.version) << c.text;
        if (dto.firmware_version) {
            // Where a version is parsed, its label matches the displayed text.
            EXPECT_EQ(dto.firmware_version->label(), c.text);
        }
    }
    auto info = full_info();
    // Without firmware bytes, both fields are empty and the JSON holds null.
    info.firmware.reset();
    const auto dto = live::to_dto_with(live_of(info), kId, false, nullptr);
    EXPECT_FALSE(dto.firmware);
    EXPECT_FALSE(dto.firmware_version);
    EXPECT_TRUE(live::to_json(dto)["firmware"].is_null());
}

TEST(DongleLive, HeadsetRouteWithAndWithoutATargetView) {
    const std::string route = "dongle:0A:1B:2C:3D:4E:5F";
    // Without a view, a route is offered only when the peer is connected, carries the maker's name
    // and uses a classic transport (1 or 4), and the tunnel exists. A status whose bit 4 is set
    // overrides an le peer with classic transport 1. With a view, it must be ready, carry an
    // address, have a connected peer and have the capability bit of its route: 0x0004 for route 2.
    struct Case {
        const char* name;
        v2::Peer peer;
        std::optional<tunnel::TargetView> target;
        bool tunnel = true;
        std::optional<std::uint8_t> status_transport;
        bool offered;
    };
    const Case cases[] = {
        {"classic voice peer", maker_peer(true, 4), std::nullopt, true, std::nullopt, true},
        {"classic peer", maker_peer(true, 1), std::nullopt, true, std::nullopt, true},
        {"not connected", maker_peer(false, 4), std::nullopt, true, std::nullopt, false},
        {"le peer", maker_peer(true, 2), std::nullopt, true, std::nullopt, false},
        {"le peer, status classic", maker_peer(true, 2), std::nullopt, true, 1, true},
        {"no tunnel collection", maker_peer(true, 4), std::nullopt, false, std::nullopt, false},
        {"other headset", v2::Peer{"Other Buds", true, kPeerAddress, 4}, std::nullopt, true,
         std::nullopt, false},
        {"nameless peer without a maker prefix", v2::Peer{std::nullopt, true, kPeerAddress, 4},
         std::nullopt, true, std::nullopt, false},
        {"view ready, le peer", maker_peer(true, 2), view(true, true, 2, 0, 0x0004), true,
         std::nullopt, true},
        {"view without route bit", maker_peer(true, 1), view(true, true, 2, 0, 0x0001), true,
         std::nullopt, false},
        {"view not ready", maker_peer(true, 1), view(true, false, 1, 19, 0x0001), true,
         std::nullopt, false},
        {"view without address", maker_peer(true, 1),
         view(true, true, 1, 0, 0x0001, false, std::nullopt), true, std::nullopt, false},
        {"view ready, peer not connected", maker_peer(false, 1), view(true, true, 1, 0, 0x0001),
         true, std::nullopt, false},
        {"view marked absent", maker_peer(true, 4), tunnel::TargetView{std::nullopt, 0x0001}, true,
         std::nullopt, true},
    };
    // The maker's prefix is a build setting, empty by default.
    const auto prefix = live::maker_prefix();
    // The nameless peer is offered exactly when kPeerAddress begins with the configured prefix, so
    // its expected value is computed here.
    const bool prefix_matches =
        prefix && std::equal(prefix->begin(), prefix->end(), kPeerAddress.begin());
    for (const auto& c : cases) {
        auto live = live_of(full_info());
        live.peer = c.peer;
        if (c.status_transport) {
            live.status = v2::Status{.valid = 1U << 4, .active_transport = *c.status_transport};
        }
        // The "view marked absent" case has no target inside its view, so the peer rules decide,
        // and that case expects the route.
        const auto dto = live::to_dto_with(live, kId, c.tunnel, c.target ? &*c.target : nullptr);
        const bool offered = std::string_view(c.name) == "nameless peer without a maker prefix"
                                 ? prefix_matches
                                 : c.offered;
        EXPECT_EQ(dto.headset_route, offered ? std::optional(route) : std::nullopt) << c.name;
    }
}

TEST(DongleLive, ControlTargetReasonsAndUpgrade) {
    // Reasons 19, 20 and 23 map to busy, 33 to upgrade_in_progress, any other to
    // dongle_control_unavailable, and 25 without an offer to dongle_target_call. upgrade needs the
    // flag and capability bit 1. For le it also needs bits 4 and 5: 0x0016 lacks bit 5 and gives
    // false, while 0x0036 gives true.
    struct Case {
        const char* name;
        tunnel::TargetView view;
        ordered_json want;
    };
    const Case cases[] = {
        {"ready classic",
         view(true, true, 1, 0, 0x0001),
         {{"route", "classic"},
          {"available", true},
          {"reason", nullptr},
          {"upgrade", false},
          {"address", "12:34:56:78:9A:BC"}}},
        {"le without bit 2",
         view(true, true, 2, 0, 0x0001),
         {{"route", "le"},
          {"available", false},
          {"reason", "dongle_control_unavailable"},
          {"upgrade", false},
          {"address", "12:34:56:78:9A:BC"}}},
        {"not offered, call",
         view(false, false, 0, 25, 0x0005, false, std::nullopt),
         {{"route", nullptr},
          {"available", false},
          {"reason", "dongle_target_call"},
          {"upgrade", false},
          {"address", nullptr}}},
        {"busy 19", view(true, false, 1, 19, 0x0001), {}},
        {"busy 20", view(false, false, 0, 20, 0x0001, false, std::nullopt), {}},
        {"busy 23", view(true, false, 1, 23, 0x0001), {}},
        {"upgrade running", view(true, false, 1, 33, 0x0001), {}},
        {"other reason", view(true, false, 1, 17, 0x0001), {}},
        {"le upgrade without bit 5", view(true, true, 2, 0, 0x0016, true), {}},
        {"le upgrade with bits 1, 4, 5", view(true, true, 2, 0, 0x0036, true), {}},
        {"classic upgrade with bit 1", view(true, true, 1, 0, 0x0003, true), {}},
        {"upgrade flag without bit 1", view(true, true, 1, 0, 0x0001, true), {}},
    };
    // Expectations for the cases whose want is left empty, which is null: the reason and the
    // upgrade value only.
    const std::map<std::string, std::pair<ordered_json, bool>> reasons = {
        {"busy 19", {"dongle_target_busy", false}},
        {"busy 20", {"dongle_target_busy", false}},
        {"busy 23", {"dongle_target_busy", false}},
        {"upgrade running", {"upgrade_in_progress", false}},
        {"other reason", {"dongle_control_unavailable", false}},
        {"le upgrade without bit 5", {nullptr, false}},
        {"le upgrade with bits 1, 4, 5", {nullptr, true}},
        {"classic upgrade with bit 1", {nullptr, true}},
        {"upgrade flag without bit 1", {nullptr, false}},
    };
    for (const auto& c : cases) {
        // Not a consumer dongle: the control target does not need one.
        auto info = full_info();
        // Variant 2, so every value here comes from the target rules alone.
        info.variant = 2;
        const auto j = live::to_json(live::to_dto_with(live_of(info), kId, true, &c.view));
        if (!c.want.is_null()) {
            EXPECT_EQ(j["controlTarget"].dump(), c.want.dump()) << c.name;
        } else {
            const auto& [reason, upgrade] = reasons.at(c.name);
            EXPECT_EQ(j["controlTarget"]["reason"], reason) << c.name;
            EXPECT_EQ(j["controlTarget"]["upgrade"], upgrade) << c.name;
        }
    }
    // Without the tunnel's capability the target is not shown.
    auto info = full_info();
    // Clears only bit 10, while the view stays ready, so the null comes from the capability alone.
    info.capabilities &= ~(1U << 10);
    const auto target = view(true, true, 1, 0, 0x0001);
    EXPECT_TRUE(live::to_json(live::to_dto_with(live_of(info), kId, true, &target))["controlTarget"]
                    .is_null());
}

// Variant 2 turns every consumer flag false and nulls localMicMute and headsetRoute even when
// their data is present, while tunnel and controlTarget are unaffected.
TEST(DongleLive, NonConsumerDongleOffersNoConsumerFeatures) {
    auto info = full_info();
    info.variant = 2;
    auto live = live_of(info);
    live.peer = maker_peer(true, 4);
    live.local_mic_mute = v2::LocalMicMute{.enabled = true};
    const auto target = view(true, true, 1, 0, 0x0001);
    const auto j = live::to_json(live::to_dto_with(live, kId, true, &target));
    for (const char* key : {"consumer", "canSetMode", "canSetModeDuringCall", "canPair",
                            "canForceCodec", "canEditBroadcast"}) {
        EXPECT_EQ(j[key], false) << key;
    }
    EXPECT_TRUE(j["localMicMute"].is_null());
    EXPECT_TRUE(j["headsetRoute"].is_null());
    EXPECT_EQ(j["tunnel"], true);
    EXPECT_EQ(j["controlTarget"]["available"], true);
}

TEST(DongleIpc, SummaryCheckAndEventForms) {
    using namespace ipc;
    // No firmware version and no live record: firmware renders as kind "unknown" and live as null.
    DongleSummary summary{"0A:1B:2C:3D:4E:5F", std::nullopt, {}, true, false, std::nullopt};
    EXPECT_EQ(to_json(summary).dump(),
              R"({"deviceId":"0A:1B:2C:3D:4E:5F","product":null,"firmware":{"kind":"unknown"},)"
              R"("control":true,"tunnel":false,"live":null})");
    summary.product = "Dongle";
    summary.firmware.version = FirmwareState::Version{1, 4};
    summary.live = live::to_dto_with(live_of(full_info()), kId, false, nullptr);
    const auto j = to_json(summary);
    EXPECT_EQ(j["firmware"].dump(), R"({"kind":"version","major":1,"minor":4})");
    // A live record built without peer or status still has all 34 keys.
    EXPECT_EQ(j["live"].size(), 34U);
    EXPECT_EQ(debug(summary.firmware), "Version { major: 1, minor: 4 }");
    EXPECT_EQ(debug(FirmwareState{}), "Unknown");

    // No reason given, so the reason key is left out. The not_updatable check below includes it,
    // while a missing latest still renders as null.
    FirmwareCheck check{"1.4", "1.5", CheckDecision::Update, std::nullopt, FirmwareSource::Bundled};
    EXPECT_EQ(to_json(check).dump(),
              R"({"current":"1.4","latest":"1.5","decision":"update","source":"bundled"})");
    check = {"1.4", std::nullopt, CheckDecision::NotUpdatable,
             NotUpdatableReason::NoFirmwareAvailable, FirmwareSource::Bucket};
    EXPECT_EQ(to_json(check).dump(), R"({"current":"1.4","latest":null,"decision":"not_updatable",)"
                                     R"("reason":"no_firmware_available","source":"bucket"})");
    EXPECT_EQ(debug(CheckDecision::UpToDate), "UpToDate");
    EXPECT_EQ(debug(NotUpdatableReason::FenmorFirmware), "FenmorFirmware");
    EXPECT_EQ(debug(FirmwareSource::Bucket), "Bucket");

    struct Case {
        AppEvent event;
        const char* name;
        const char* payload;
    };
    // A StateEvent leaves out reason when it has none.
    const Case cases[] = {
        {Detached{"0A:1B:2C:3D:4E:5F"}, "dongle://detached", R"({"deviceId":"0A:1B:2C:3D:4E:5F"})"},
        {Progress{10, 200}, "dongle_upgrade://progress", R"({"sent":10,"total":200})"},
        {PhaseEvent{Phase::Committing}, "dongle_upgrade://phase", R"({"phase":"committing"})"},
        {StateEvent{UpgradeState::Failed, std::nullopt}, "dongle_upgrade://state",
         R"({"state":"failed"})"},
        {StateEvent{UpgradeState::Failed, "link_timeout"}, "dongle_upgrade://state",
         R"({"state":"failed","reason":"link_timeout"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(event_name(c.event), c.name);
        EXPECT_EQ(payload(c.event).dump(), c.payload);
    }
    // The Attached payload is the summary's JSON, and the live event's payload is the record's
    // JSON unchanged.
    EXPECT_EQ(event_name(AppEvent(Attached{summary})), "dongle://attached");
    EXPECT_EQ(payload(AppEvent(Attached{summary})), j);
    EXPECT_EQ(event_name(AppEvent(LiveEvent{*summary.live})), "dongle://live");
    EXPECT_EQ(payload(AppEvent(LiveEvent{*summary.live})), live::to_json(*summary.live));
}

TEST(DongleIpc, ParseDeviceId) {
    // Hex digits may be either case. The bad inputs show that exactly six two-digit pairs joined
    // by colons are accepted, with no whitespace, sign or other separator.
    EXPECT_EQ(ipc::parse_device_id("0a:1B:2c:3D:4e:5F"), kId);
    EXPECT_EQ(ipc::parse_device_id(kId.to_string()), kId);
    for (const char* bad :
         {"0A:1B:2C:3D:4E", "0A:1B:2C:3D:4E:5F:60", "0A:1B:2C:3D:4E:5", "0A1B2C3D4E5F",
          " 0a:1B:2c:3D:4e:5F", "0A:1B:2C:3D:4E:5F ", "0A:1B:2C:3D:4E:5G", "+A:1B:2C:3D:4E:5F",
          "0A:1B:2C:3D:4E:", "0A:1B:2C:3D:4E:5F0", "", "0A-1B-2C-3D-4E-5F"}) {
        EXPECT_FALSE(ipc::parse_device_id(bad)) << '"' << bad << '"';
    }
}

TEST(DongleIpc, FailReasonCodes) {
    using tovra::dongle_dfu::ConnectStatus;
    using tovra::dongle_dfu::FailReason;
    using tovra::dongle_dfu::LinkError;
    // Device errors print as lowercase hex with at least two digits, e.g. 5 as "0x05". Two
    // protocol names pass through as they are, while "bad_header" gains "protocol_". not_found and
    // disconnected both become link_disconnected.
    const std::pair<FailReason, const char*> cases[] = {
        {FailReason::device_error(5), "device_error_0x05"},
        {FailReason::device_error(0x1234), "device_error_0x1234"},
        {FailReason::device_error(0xab), "device_error_0xab"},
        {FailReason::connect_failed(ConnectStatus{}), "connect_failed"},
        {FailReason::protocol("sync_id_different"), "sync_id_different"},
        {FailReason::protocol("reboot_not_happening"), "reboot_not_happening"},
        {FailReason::protocol("bad_header"), "protocol_bad_header"},
        {FailReason::user_aborted(), "user_aborted"},
        {FailReason::reverted_after_reboot(), "reverted_after_reboot"},
        {FailReason::link_failure(LinkError::not_found()), "link_disconnected"},
        {FailReason::link_failure(LinkError::disconnected()), "link_disconnected"},
        {FailReason::link_failure(LinkError::io("gone")), "link_io_error"},
        {FailReason::link_failure(LinkError::timeout()), "link_timeout"},
    };
    for (const auto& [reason, code] : cases) {
        EXPECT_EQ(ipc::fail_reason_code(reason), code) << reason.debug();
    }
}

TEST(ControlState, StatusAgeAndRequestIdsWrap) {
    // The cases fit a 32-bit serial comparison: the second value is older when second minus first,
    // taken as signed, is negative. 95 − 100 = −5 is older; 0xFFFFFFFF − 0 wraps to −1, older;
    // 0x80000010 − 0x7FFFFFF0 = 0x20, newer.
    EXPECT_TRUE(control::status_is_older(100, 95));
    EXPECT_FALSE(control::status_is_older(100, 100));
    EXPECT_FALSE(control::status_is_older(100, 101));
    EXPECT_FALSE(control::status_is_older(0xFFFFFFFF, 0));
    EXPECT_TRUE(control::status_is_older(0, 0xFFFFFFFF));
    EXPECT_FALSE(control::status_is_older(0x7FFFFFF0, 0x80000010));
    EXPECT_EQ(control::next_request_id(0), 1);
    EXPECT_EQ(control::next_request_id(1), 2);
    // Request ids run from 1 to 65535 and then wrap back to 1, skipping 0.
    EXPECT_EQ(control::next_request_id(65535), 1);
}

}  // namespace
}  // namespace tovra_app_lib::dongle
