/*
 * Tests DeviceState::apply, which folds protocol events into the state and answers an ApplyResult
 * of interface updates and follow-up device actions. It also covers the begin_auracast helpers,
 * diff, slices and the packets a DeviceAction builds. Most tests start from a fresh state, apply a
 * short run of events, then check the fields, the update type words in order, and the requested
 * actions. The helpers above the tests wrap event variants so the tables stay readable.
 */
#include "tovra/device/state.hpp"

#include <gtest/gtest.h>

#include "tovra/protocol/requests.hpp"

namespace tovra::device {
namespace {

using namespace tovra::protocol;
using Kind = DeviceAction::Kind;

DeviceEvent eq_event(EqEvent e) {
    return DeviceEvent{std::move(e)};
}
DeviceEvent vendor(TovraEvent e) {
    return DeviceEvent{std::move(e)};
}
DeviceEvent levels(std::vector<BatteryReading> r) {
    return DeviceEvent{BatteryEvent{BatteryEvent::Levels{std::move(r)}}};
}
// Builds a V3 error for a feature and command id with a raw status, the form in which a device
// refusal arrives.
DeviceEvent refusal(std::uint8_t feature, std::uint8_t id, std::uint8_t status) {
    return DeviceEvent{DeviceEvent::V3Error{PacketKey::v3(feature, id), V3Status{status}}};
}
// Only the id, the last address byte, signal strength and name vary; the other address bytes stay
// zero.
AuracastSource source(std::uint32_t id, std::uint8_t last_address_byte, std::int8_t rssi,
                      std::string name = "") {
    AuracastSource s;
    s.broadcast_id = id;
    s.address = {0, 0, 0, 0, 0, last_address_byte};
    s.rssi = rssi;
    s.name = std::move(name);
    return s;
}
// Lists the type word of every update in order, so tests can check which slices changed and in
// what sequence.
std::vector<std::string> types(const ApplyResult& r) {
    std::vector<std::string> out;
    for (const auto& u : r.updates) out.emplace_back(u.type());
    return out;
}

TEST(DeviceState, EventsThatChangeNothing) {
    DeviceState s;
    const DeviceEvent events[] = {
        DeviceEvent{DeviceEvent::LegacyApiRefused{0x0300, 5}},
        DeviceEvent{DeviceEvent::Ack{PacketKey::v3(5, 3)}},
        DeviceEvent{DeviceEvent::Unknown{GaiaPacket{{1}, 0x1234, 1}}},
        DeviceEvent{BasicEvent{BasicEvent::NotificationRegistered{5}}},
        DeviceEvent{AcEvent{AcKind::AcState, AcStateValue{2, TriState{1}}}},  // not noise control
        refusal(31, 0, 6),  // prompt volume unknown: only the rejection
    };
    // A V3 error always yields a commandRejected update even when it changes no state; the other
    // events here yield nothing.
    for (const auto& e : events) {
        const auto r = s.apply(e);
        EXPECT_TRUE(r.actions.empty());
        if (std::holds_alternative<DeviceEvent::V3Error>(e.value))
            EXPECT_EQ(types(r), std::vector<std::string>{"commandRejected"});
        else
            EXPECT_TRUE(r.updates.empty());
    }
    // None of the events may change any field of the state.
    EXPECT_EQ(s, DeviceState{});
}

TEST(DeviceState, BatteryPercent) {
    struct Case {
        std::vector<BatteryReading> readings;
        std::optional<std::uint8_t> percent;
    };
    // Level 0xFF marks an unknown level. A known type-0 reading is used; otherwise the known level
    // of another battery is used, and with no known level percent stays unset.
    const Case cases[] = {
        {{{1, 80}, {2, 0xFF}}, 80}, {{{0, 0xFF}, {1, 60}}, 60}, {{{0, 0xFF}}, std::nullopt},
        {{{2, 30}, {0, 90}}, 90},  // the type-0 battery wins when it knows its level
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        DeviceState s;
        s.apply(levels(c.readings));
        EXPECT_EQ(s.battery.percent, c.percent);
    }
    DeviceState s;
    // A later reading updates only the battery types it names. Type 1 keeps 80, type 2 goes from
    // unknown to 70, and one battery update is reported.
    s.apply(levels({{1, 80}, {2, 0xFF}}));
    const auto r = s.apply(levels({{2, 70}}));
    EXPECT_EQ(s.battery.levels, (std::vector<BatteryLevel>{{1, 80}, {2, 70}}));
    EXPECT_EQ(types(r), std::vector<std::string>{"battery"});
}

TEST(DeviceState, UserSetRefresh) {
    // The first EQ state reply reads the user set only once the band count and set 63 are known.
    DeviceState s;
    // With neither presets nor a band count known, enabling EQ requests nothing.
    EXPECT_TRUE(s.apply(eq_event(EqEvent{EqEvent::Enabled{true}})).actions.empty());

    DeviceState t;
    t.apply(eq_event(EqEvent{EqEvent::Presets{{1, 63}}}));
    t.apply(eq_event(EqEvent{EqEvent::BandCount{0}}));
    // A band count of 0 still leaves nothing to read.
    EXPECT_TRUE(t.apply(eq_event(EqEvent{EqEvent::Enabled{true}})).actions.empty());
    // Once the presets include set 63 and 5 bands are known, the read spans bands 0 to 4, which is
    // the count minus one.
    const auto bc = t.apply(eq_event(EqEvent{EqEvent::BandCount{5}}));
    EXPECT_EQ(bc.actions,
              (std::vector<DeviceAction>{DeviceAction::read_user_set_configuration(0, 4)}));
    EXPECT_TRUE(t.apply(eq_event(EqEvent{EqEvent::BandCount{5}})).actions.empty());   // unchanged
    EXPECT_TRUE(t.apply(eq_event(EqEvent{EqEvent::Enabled{true}})).actions.empty());  // unchanged

    // EQ switched on with a set pending: select it first, then read the user set.
    DeviceState u;
    u.apply(eq_event(EqEvent{EqEvent::Presets{{3, 5, 63}}}));
    u.apply(eq_event(EqEvent{EqEvent::BandCount{8}}));
    u.apply(eq_event(EqEvent{EqEvent::CurrentSet{3}}));
    u.apply(eq_event(EqEvent{EqEvent::Enabled{false}}));
    u.eq.pending_set = 5;
    // With 8 bands known, the read covers 0 to 7. pending_set survives the select action and
    // clears only when the device reports set 5 as current, which triggers another read.
    const auto on = u.apply(eq_event(EqEvent{EqEvent::Enabled{true}}));
    EXPECT_EQ(on.actions,
              (std::vector<DeviceAction>{DeviceAction::select_eq_set(5),
                                         DeviceAction::read_user_set_configuration(0, 7)}));
    EXPECT_EQ(u.eq.pending_set, 5);
    const auto cur = u.apply(eq_event(EqEvent{EqEvent::CurrentSet{5}}));
    EXPECT_EQ(u.eq.pending_set, std::nullopt);
    EXPECT_EQ(cur.actions,
              (std::vector<DeviceAction>{DeviceAction::read_user_set_configuration(0, 7)}));

    // A user-set change notification reads the span of the bands it names.
    EXPECT_EQ(u.apply(eq_event(EqEvent{EqEvent::UserSetChanged{{4, 2, 7}}})).actions,
              (std::vector<DeviceAction>{DeviceAction::read_user_set_configuration(2, 7)}));
    // An empty list asks for nothing. For a non-empty list the span runs from the lowest to the
    // highest band named, here 2 to 7.
    EXPECT_TRUE(u.apply(eq_event(EqEvent{EqEvent::UserSetChanged{{}}})).actions.empty());
}

TEST(DeviceState, BandsMergedAndSorted) {
    auto band = [](std::uint8_t i, std::int16_t raw) {
        Band b;
        b.index = i;
        b.gain_raw = raw;
        b.gain_db = static_cast<float>(raw) / 60.0F;
        return b;
    };
    DeviceState s;
    // Bands arrive in pages and are merged by index, with a later value replacing an earlier one.
    // The list stays sorted by index whatever the arrival order.
    s.apply(eq_event(EqEvent{EqEvent::Bands{1, 3, {band(3, 0), band(1, 10)}}}));
    s.apply(eq_event(EqEvent{EqEvent::Bands{1, 2, {band(2, 0), band(1, 20)}}}));
    ASSERT_EQ(s.eq.bands.size(), 3U);
    EXPECT_EQ(s.eq.bands[0], band(1, 20));
    EXPECT_EQ(s.eq.bands[1].index, 2);
    EXPECT_EQ(s.eq.bands[2].index, 3);
}

TEST(DeviceState, AncActive) {
    struct Case {
        std::optional<bool> enabled;
        std::optional<std::uint8_t> mode;
        std::optional<AncMode> active;
    };
    // Enabled false forces Off whatever the mode, and mode 2 gives Transparency. Enabled true with
    // mode 1 or no mode gives Anc, and with neither known active stays unset.
    const Case cases[] = {
        {false, 2, AncMode::Off},
        {std::nullopt, 2, AncMode::Transparency},
        {true, std::nullopt, AncMode::Anc},
        {std::nullopt, std::nullopt, std::nullopt},
        {true, 1, AncMode::Anc},
        {true, 2, AncMode::Transparency},
    };
    for (const auto& c : cases) {
        DeviceState s;
        if (c.enabled)
            s.apply(DeviceEvent{
                AcEvent{AcKind::AcState, AcStateValue{1, TriState{std::uint8_t(*c.enabled)}}}});
        if (c.mode) {
            Mode m;
            m.mode = *c.mode;
            s.apply(DeviceEvent{AcEvent{AcKind::CurrentMode, m}});
        }
        EXPECT_EQ(s.anc.active, c.active);
    }
    DeviceState s;
    s.apply(DeviceEvent{
        AcEvent{AcKind::LeakthroughGainConfiguration, AcEvent::FiveBytes{2, 10, 3, 0xF6, 4}}});
    s.apply(DeviceEvent{AcEvent{AcKind::LeakthroughGainStep, AcEvent::TwoBytes{9, 6}}});
    // The fourth configuration byte is read as signed, so 0xF6 becomes -10. The step comes from
    // the second of the two bytes.
    EXPECT_EQ(s.anc.leakthrough_config, (LeakthroughConfig{2, 10, 3, -10, 4}));
    EXPECT_EQ(s.anc.leakthrough_step, 6);
}

TEST(DeviceState, FeaturePagesAndInfo) {
    DeviceState s;
    auto page = [](bool first, bool more, std::vector<FeatureVersion> f) {
        return DeviceEvent{
            BasicEvent{BasicEvent::FeaturesPage{SupportedFeaturesPage{more, std::move(f)}, first}}};
    };
    // A first page replaces the list and, while more pages follow, asks for the next. Later pages
    // merge by feature id with the newer version winning, so feature 5 goes from version 2 to 3.
    EXPECT_EQ(s.apply(page(true, true, {{0, 1}, {5, 2}})).actions,
              (std::vector<DeviceAction>{DeviceAction::read_next_feature_page()}));
    EXPECT_TRUE(s.apply(page(false, false, {{5, 3}, {31, 1}})).actions.empty());
    EXPECT_EQ(s.info.features.features, (std::vector<FeatureVersion>{{0, 1}, {5, 3}, {31, 1}}));
    // A new first page discards everything gathered before it.
    s.apply(page(true, false, {{8, 1}}));
    EXPECT_EQ(s.info.features.features, (std::vector<FeatureVersion>{{8, 1}}));

    s.apply(DeviceEvent{BasicEvent{BasicEvent::ApplicationVersion{"fw v3.2.1-rc"}}});
    EXPECT_EQ(s.info.app_version_raw, "fw v3.2.1-rc");
    // The firmware version is a three-part number picked out of the raw text, and the raw text
    // itself is kept as reported.
    EXPECT_EQ(s.info.firmware_version, "3.2.1");
    s.apply(DeviceEvent{BasicEvent{BasicEvent::ApplicationVersion{"3.2"}}});
    // Two parts are not enough, so the firmware version becomes unset again.
    EXPECT_EQ(s.info.firmware_version, std::nullopt);
    s.apply(DeviceEvent{BasicEvent{BasicEvent::ChargerStatus{2}}});
    EXPECT_EQ(s.info.charging, false);
    s.apply(DeviceEvent{DeviceEvent::LegacyApiVersion{1, 2, 3}});
    EXPECT_EQ(s.info.api_version, (ApiVersion{1, 2, 3}));
}

TEST(DeviceState, StatisticsAndPromptVolume) {
    DeviceState s;
    StatisticsPage page{{StatValue{{1}, 1, 2, 0}, StatValue{{2}, 1, 4, 0}}, 1, true};
    // A page marked more asks for more of category 1, passing 4, the last statistic id of the
    // page.
    EXPECT_EQ(s.apply(DeviceEvent{StatsEvent{StatsEvent::Page{page}}}).actions,
              (std::vector<DeviceAction>{DeviceAction::read_statistics_page(4, 1)}));
    // The action takes (stat id, category), while the request builder takes them the other way
    // round.
    EXPECT_EQ(DeviceAction::read_statistics_page(4, 1).to_packet(),
              get_all_statistics_in_category_req(1, 4));
    page.more = false;
    EXPECT_TRUE(s.apply(DeviceEvent{StatsEvent{StatsEvent::Page{page}}}).actions.empty());

    // A change notice that arrives before the range is known only asks to read the prompt volume.
    EXPECT_EQ(s.apply(vendor(TovraEvent{TovraEvent::PromptVolumeChanged{-3}})).actions,
              (std::vector<DeviceAction>{DeviceAction::read_prompt_volume()}));
    s.apply(vendor(TovraEvent{TovraEvent::PromptVolume{PromptVolume{-15, 6, 1, -3}}}));
    const auto r = s.apply(vendor(TovraEvent{TovraEvent::PromptVolumeChanged{20}}));
    // With the range -15 to 6 known, a reported 20 is clamped to the maximum 6, and only the
    // prompt volume slice is reported.
    EXPECT_EQ(s.prompt_volume->current_db, 6);
    EXPECT_EQ(types(r), std::vector<std::string>{"promptVolume"});

    // A refused prompt volume set shows the value the headset kept.
    const auto refused = s.apply(refusal(31, 1, 5));
    EXPECT_EQ(types(refused), (std::vector<std::string>{"commandRejected", "promptVolume"}));
    // The slice sent after the rejection carries the value the state holds, 6, not the -3 from the
    // earlier read.
    EXPECT_EQ(refused.updates[1],
              (DeviceUpdate{DeviceUpdate::PromptVolumeSlice{PromptVolume{-15, 6, 1, 6}}}));
}

TEST(DeviceState, RefusalsOfTheVendorFeature) {
    struct Case {
        std::uint8_t id;
        std::uint8_t status;
        std::optional<std::string> error;
        std::optional<bool> supported;
        bool scanning;
        bool info_reset;
    };
    // Refusals of feature 31 record error as command_<id>_<status>, with unrecognised statuses
    // written as other. command_not_supported, feature_not_supported and in_progress mark Auracast
    // unsupported and stop scanning, while the other statuses leave both as they were. Only the
    // id-8 invalid_parameter row resets the saved info to default.
    const Case cases[] = {
        {2, V3Status::incorrect_state, "command_2_incorrect_state", true, true, false},
        {2, V3Status::command_not_supported, "command_2_command_not_supported", false, false,
         false},
        {4, V3Status::feature_not_supported, "command_4_feature_not_supported", false, false,
         false},
        {7, V3Status::in_progress, "command_7_in_progress", false, false, false},
        {8, V3Status::invalid_parameter, "command_8_invalid_parameter", true, true, true},
        {11, 42, "command_11_other", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        DeviceState s;
        s.apply(vendor(TovraEvent{TovraEvent::BroadcastState{true, true, std::nullopt}}));
        s.auracast.info = AuracastInfo{"Saved", 7, {1, 2, 3, 4, 5, 6}, true, true, 1, 0};
        const auto r = s.apply(refusal(31, c.id, c.status));
        EXPECT_EQ(s.auracast.error, c.error);
        EXPECT_EQ(s.auracast.supported, c.supported);
        EXPECT_EQ(s.auracast.scanning, c.scanning);
        EXPECT_EQ(s.auracast.info == std::optional<AuracastInfo>(AuracastInfo{}), c.info_reset);
        // For this feature the auracast update comes before the rejection, whereas for prompt
        // volume the rejection comes first.
        ASSERT_EQ(types(r), (std::vector<std::string>{"auracast", "commandRejected"}));
        EXPECT_EQ(
            std::get<DeviceUpdate::CommandRejected>(r.updates[1].value),
            (DeviceUpdate::CommandRejected{31, c.id, std::string(V3Status{c.status}.name())}));
    }

    // A refusal of another feature reaches the interface and changes nothing; legacy keys not even
    // that.
    DeviceState s;
    EXPECT_EQ(types(s.apply(refusal(5, 3, 6))), std::vector<std::string>{"commandRejected"});
    EXPECT_TRUE(
        s.apply(DeviceEvent{DeviceEvent::V3Error{PacketKey::legacy(10, 0x300), V3Status{1}}})
            .updates.empty());
}

TEST(DeviceState, NameChangeOutcome) {
    const DeviceName name{"HQZ40", "Kim", 16};
    DeviceState s;
    s.name_change_pending = true;
    // With a rename pending, a refusal of command 14 reports the rejection and then a failed name
    // change, and it clears the pending flag.
    auto r = s.apply(refusal(31, 14, 6));
    EXPECT_EQ(r.updates, (std::vector<DeviceUpdate>{
                             DeviceUpdate{DeviceUpdate::CommandRejected{31, 14, "incorrect_state"}},
                             DeviceUpdate{DeviceUpdate::NameChangeResult{false}}}));
    EXPECT_FALSE(s.name_change_pending);
    // Without the flag, the same refusal produces only the rejection.
    EXPECT_EQ(types(s.apply(refusal(31, 14, 6))), std::vector<std::string>{"commandRejected"});

    s.name_change_pending = true;
    // A confirmed change reports the new name slice first, then a successful result.
    r = s.apply(vendor(TovraEvent{TovraEvent::NameChanged{true, name}}));
    EXPECT_EQ(types(r), (std::vector<std::string>{"name", "nameChangeResult"}));
    EXPECT_EQ(s.name, name);
    // Without a change pending, a name report is only the slice (and nothing when unchanged).
    EXPECT_TRUE(s.apply(vendor(TovraEvent{TovraEvent::Name{name}})).updates.empty());
}

TEST(DeviceState, AuracastSourcesAndStatus) {
    DeviceState s;
    // Sources are keyed by broadcast id together with address and kept in descending signal
    // strength, with ties in arrival order.
    s.apply(vendor(TovraEvent{TovraEvent::SourceFound{source(1, 1, -70, "a")}}));
    s.apply(vendor(
        TovraEvent{TovraEvent::SourceFound{source(1, 2, -50, "b")}}));  // same id, other address
    s.apply(vendor(TovraEvent{
        TovraEvent::SourceFound{source(2, 1, -70, "c")}}));  // ties with "a", comes after
    auto names = [&] {
        std::string out;
        for (const auto& x : s.auracast.sources) out += x.name;
        return out;
    };
    EXPECT_EQ(names(), "bac");
    // B has b's id and address, so it replaces b, and at -90 it falls below both -70 entries.
    s.apply(
        vendor(TovraEvent{TovraEvent::SourceFound{source(1, 2, -90, "B")}}));  // weaker: moves down
    EXPECT_EQ(names(), "acB");
    // C matches c's id and address with an equal strength, so it keeps c's position.
    s.apply(
        vendor(TovraEvent{TovraEvent::SourceFound{source(2, 1, -70, "C")}}));  // replaced in place
    EXPECT_EQ(names(), "aCB");

    // Broadcast state without a status keeps the old one; unsupported forces scanning off.
    const AuracastStatus st{"Hall", 5, {1, 2, 3, 4, 5, 6}, 2, 1};
    // A status report also marks Auracast as supported.
    s.apply(vendor(TovraEvent{TovraEvent::StatusChanged{st}}));
    EXPECT_EQ(s.auracast.supported, true);
    s.apply(vendor(TovraEvent{TovraEvent::BroadcastState{false, true, std::nullopt}}));
    EXPECT_EQ(s.auracast.status, st);
    EXPECT_FALSE(s.auracast.scanning);
    EXPECT_EQ(s.auracast.supported, false);
    // Scan state 3 records scan_failed and ends scanning.
    s.apply(vendor(TovraEvent{TovraEvent::ScanState{3}}));
    EXPECT_EQ(s.auracast.error, "scan_failed");
    EXPECT_FALSE(s.auracast.scanning);

    // Starting a scan empties the list and the error; starting a join shows it as syncing.
    EXPECT_EQ(s.begin_auracast_scan().size(), 1U);
    EXPECT_TRUE(s.auracast.sources.empty());
    EXPECT_FALSE(s.auracast.error);
    EXPECT_TRUE(s.begin_auracast_scan().empty());
    EXPECT_TRUE(s.begin_auracast_set_code().empty());
    // Joining asks for one action and fills the status from the source, with state 1 and address
    // type 0.
    const auto joined = s.begin_auracast_join(source(9, 7, -40, "Cafe"));
    ASSERT_EQ(joined.size(), 1U);
    EXPECT_EQ(s.auracast.status, (AuracastStatus{"Cafe", 9, {0, 0, 0, 0, 0, 7}, 1, 0}));
}

TEST(DeviceState, SlicesAndDiffFollowSliceOrder) {
    DeviceState before;
    DeviceState after;
    after.auracast.scanning = true;
    after.multipoint = true;
    after.info.variant = "x";
    // diff reports one update per changed slice in slice order, not in the order the fields were
    // set.
    const auto d = diff(before, after);
    ASSERT_EQ(d.size(), 3U);
    EXPECT_EQ(d[0].type(), "info");
    EXPECT_EQ(d[1].type(), "multipoint");
    EXPECT_EQ(d[2].type(), "auracast");
    after.name_change_pending = true;  // never compared
    EXPECT_EQ(diff(after, after).size(), 0U);
    // slices lists all nine slices in a fixed order, the same order diff follows.
    const auto all = after.slices();
    std::string words;
    for (const auto& u : all) words += std::string(u.type()) + " ";
    EXPECT_EQ(words, "info battery anc eq multipoint streaming promptVolume name auracast ");
}

TEST(DeviceAction, Packets) {
    // Each action's arguments become the first member of its packet, as bytes. The statistics read
    // writes category 0x0102 high byte first, then stat id 9.
    EXPECT_EQ(DeviceAction::select_eq_set(5).to_packet(), (GaiaPacket{{5}, 0x001D, 0x0A03}));
    EXPECT_EQ(DeviceAction::read_user_set_configuration(2, 7).to_packet(),
              (GaiaPacket{{2, 7}, 0x001D, 0x0A05}));
    EXPECT_EQ(DeviceAction::read_next_feature_page().to_packet(), (GaiaPacket{{}, 0x001D, 0x0002}));
    EXPECT_EQ(DeviceAction::read_statistics_page(9, 0x0102).to_packet(),
              (GaiaPacket{{1, 2, 9}, 0x001D, 0x1801}));
    EXPECT_EQ(DeviceAction::read_prompt_volume().to_packet(), (GaiaPacket{{}, 0x001D, 0x3E00}));
}

}  // namespace
}  // namespace tovra::device
