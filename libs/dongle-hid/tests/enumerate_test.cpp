/*
 * Checks serial-to-address parsing, the control and tunnel descriptor tests and the update layout
 * check. It also runs enumeration against a simulated device tree: listing, both node layouts,
 * siblings of wrong layout or another serial, logged skips and a stale device list. Each case
 * table carries a label that is streamed into every failed assertion.
 */
#include "tovra/dongle_hid/enumerate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

namespace tovra::dongle_hid::testing {
namespace {

using sim::Collection;
using sim::ReportType;
using Bytes = std::vector<std::uint8_t>;

TEST(DeviceIdFromSerial, ReadsTheLastTwelveDigitsBackwardsInPairs) {
    struct Case {
        std::string serial;
        std::optional<std::string> id;
    };
    // Bytes are pairs read from the end, with the later digit high. The last twelve of
    // 000000000001 give byte 0 = 1,0 = 0x10 and five zero bytes, so whatever precedes them is
    // ignored, hex or not. A space among the last twelve is not hex, so that serial gives none.
    const std::vector<Case> cases = {
        {"MD01-0123456789AB", "BA:98:76:54:32:10"},
        {"abcdef123456", "65:43:21:FE:DC:BA"},
        {"0123456789ab", "BA:98:76:54:32:10"},
        {"not hex before: 000000000001", "10:00:00:00:00:00"},
        {"0123456789A", std::nullopt},  // 11 characters
        {"", std::nullopt},
        {"MD01-0123456789AG", std::nullopt},  // not hexadecimal among the last 12
        {"MD01-01234 6789AB", std::nullopt},
        {"MD\xC3\xA9-0123456789AB", std::nullopt},   // non-ASCII outside the last 12
        {"MD01-0123456789A\xC3\xA9", std::nullopt},  // non-ASCII among them
    };
    // Presence is asserted before the text is compared, so a case expected to give none never
    // reaches to_string.
    for (const auto& c : cases) {
        const auto id = device_id_from_serial(c.serial);
        ASSERT_EQ(id.has_value(), c.id.has_value()) << c.serial;
        if (id) {
            EXPECT_EQ(id->to_string(), *c.id) << c.serial;
        }
    }
}

TEST(Candidate, TellsControlAndTunnelApart) {
    using enum ReportType;
    struct Case {
        std::string what;
        Candidate candidate;
        bool control;
        bool tunnel;
    };
    // The passing cases pair the control descriptor with usage 4 and the tunnel one with usage 5
    // under page 0xFF00. Each failing case changes one thing: the usage, the page, a report length
    // or a report kind.
    const auto control = sim::standard_descriptor(Collection::Control);
    const auto tunnel = sim::standard_descriptor(Collection::Tunnel);
    // Control reports under usage 5 fail both tests, since is_tunnel looks for ids 0x23 and 0x24.
    const std::vector<Case> cases = {
        {"control", {control, "p", 0xFF00, 4}, true, false},
        {"tunnel", {tunnel, "p", 0xFF00, 5}, false, true},
        {"control reports under the tunnel usage", {control, "p", 0xFF00, 5}, false, false},
        {"another usage page", {control, "p", 0xFF01, 4}, false, false},
        {"output 0x21 of 61 bytes",
         {sim::collection_descriptor(4, {{0x21, Output, 61}, {0x22, Input, 62}}), "p", 0xFF00, 4},
         false,
         false},
        {"no input 0x22",
         {sim::collection_descriptor(4, {{0x21, Output, 62}, {0x22, Output, 62}}), "p", 0xFF00, 4},
         false,
         false},
        {"input 0x24 of 63 bytes",
         {sim::collection_descriptor(5, {{0x23, Output, 62}, {0x24, Input, 63}}), "p", 0xFF00, 5},
         false,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.candidate.is_control(), c.control) << c.what;
        EXPECT_EQ(c.candidate.is_tunnel(), c.tunnel) << c.what;
    }
}

TEST(CheckLayout, NeedsTheThreeUpdateReportsWithTheirLengths) {
    using enum ReportType;
    struct Case {
        std::string what;
        Bytes descriptor;
        bool ok;
    };
    // Builds an update collection with chosen data lengths for feature 3, output 5 and input 6, so
    // each case can shift one length by one byte.
    auto update = [](std::uint32_t f3, std::uint32_t o5, std::uint32_t i6) {
        return sim::collection_descriptor(1, {{3, Feature, f3}, {5, Output, o5}, {6, Input, i6}});
    };
    // A descriptor holding all three collections still passes, since lengths are looked up by
    // report id and kind.
    Bytes all_three = sim::standard_descriptor(Collection::Update);
    for (auto c : {Collection::Control, Collection::Tunnel}) {
        const auto d = sim::standard_descriptor(c);
        all_three.insert(all_three.end(), d.begin(), d.end());
    }
    const std::vector<Case> cases = {
        {"the dongle's", update(62, 254, 12), true},
        {"feature 3 of 61", update(61, 254, 12), false},
        {"output 5 of 253", update(62, 253, 12), false},
        {"input 6 of 11", update(62, 254, 11), false},
        {"input 6 missing", sim::collection_descriptor(1, {{3, Feature, 62}, {5, Output, 254}}),
         false},
        {"one node with the three collections", all_three, true},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_layout(c.descriptor), c.ok) << c.what;
    }
}

using Enumerate = SimTest;

TEST_F(Enumerate, ListsEachDongleWithItsCollections) {
    const int a = simulator.plug({.serial = "MD01-0123456789AB", .product = "Mosker Dongle"});
    const int b = simulator.plug({.serial = "MD01-abcdef123456", .product = std::nullopt});
    // The test expects the dongles in plug order. The second has no product string, so its product
    // is none.
    const auto found = list();
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0], (DongleInfo{id_of("MD01-0123456789AB"), "MD01-0123456789AB",
                                    "Mosker Dongle", *simulator.path(a, Collection::Update),
                                    simulator.path(a, Collection::Control),
                                    simulator.path(a, Collection::Tunnel)}));
    EXPECT_EQ(text(found[1].device_id), "65:43:21:FE:DC:BA");
    EXPECT_EQ(found[1].product, std::nullopt);
    EXPECT_EQ(found[1].control_path, simulator.path(b, Collection::Control));
    // Every device opened for a descriptor is closed again.
    for (int d : {a, b}) {
        for (auto c : {Collection::Update, Collection::Control, Collection::Tunnel}) {
            EXPECT_EQ(simulator.open_devices(d, c), 0);
        }
    }
}

TEST_F(Enumerate, BothLayoutsGiveTheSameDongles) {
    auto summary = [](const std::vector<DongleInfo>& list) {
        std::vector<std::tuple<std::string, std::string, bool, bool>> out;
        for (const auto& d : list) {
            out.emplace_back(text(d.device_id), d.serial, d.control_path.has_value(),
                             d.tunnel_path.has_value());
        }
        return out;
    };
    // Two simulators hold the same dongles, one giving each collection its own node and one
    // putting all three on one node. B has no tunnel collection.
    sim::Simulator each;
    sim::Simulator one;
    for (auto* s : {&each, &one}) {
        const auto layout = s == &each ? sim::Layout::NodeEach : sim::Layout::OneNode;
        s->plug({.serial = "A-0123456789AB", .layout = layout});
        s->plug({.serial = "B-111111111111", .layout = layout, .tunnel = false});
    }
    auto list_of = [](sim::Simulator& s) {
        auto api = std::move(*new_hid_api(s));
        EXPECT_TRUE(api->refresh().has_value());
        return enumerate(*api);
    };
    const auto by_node = list_of(each);
    const auto one_node = list_of(one);
    EXPECT_EQ(summary(by_node), summary(one_node));
    ASSERT_EQ(one_node.size(), 2U);
    // On one node the siblings share the update collection's path; with a node each, the paths
    // differ.
    EXPECT_EQ(one_node[0].control_path, one_node[0].update_path);
    EXPECT_EQ(one_node[0].tunnel_path, one_node[0].update_path);
    EXPECT_EQ(one_node[1].tunnel_path, std::nullopt);
    EXPECT_NE(by_node[0].control_path, by_node[0].update_path);
}

TEST_F(Enumerate, AControlCollectionOfTheWrongLayoutIsLeftOut) {
    using enum ReportType;
    for (auto layout : {sim::Layout::NodeEach, sim::Layout::OneNode}) {
        sim::Simulator s;
        // Control output 0x21 is one byte short, so is_control rejects it in either layout while
        // the dongle and its tunnel stay listed.
        s.plug({.layout = layout,
                .control_descriptor =
                    sim::collection_descriptor(4, {{0x21, Output, 61}, {0x22, Input, 62}})});
        auto api = std::move(*new_hid_api(s));
        ASSERT_TRUE(api->refresh().has_value());
        const auto found = enumerate(*api);
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].control_path, std::nullopt);
        EXPECT_TRUE(found[0].tunnel_path.has_value());
    }
}

TEST_F(Enumerate, SiblingsJoinOnlyTheUpdateCollectionOfTheirSerial) {
    const int a = simulator.plug({.serial = "A-0123456789AB", .control = false});
    // stray shares A's last twelve digits, and so the same address, but has no update collection.
    // Siblings join by the whole serial, so its tunnel never joins A.
    const int stray = simulator.plug({.serial = "B-0123456789AB", .update = false});
    // A control collection that cannot be opened leaves the path empty, not the dongle.
    const int c = simulator.plug({.serial = "C-222222222222"});
    simulator.set_faults(c, Collection::Control, {.open_fails = true});
    // Only a and c are listed; stray has no update collection to list.
    const auto found = list();
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].update_path, simulator.path(a, Collection::Update));
    EXPECT_EQ(found[0].control_path, std::nullopt);
    EXPECT_EQ(found[0].tunnel_path, simulator.path(a, Collection::Tunnel));
    EXPECT_NE(found[0].tunnel_path, simulator.path(stray, Collection::Tunnel));
    EXPECT_EQ(found[1].serial, "C-222222222222");
    EXPECT_EQ(found[1].control_path, std::nullopt);
    EXPECT_TRUE(found[1].tunnel_path.has_value());
}

TEST_F(Enumerate, EachSkipIsLoggedWithItsReason) {
    using enum ReportType;
    struct Case {
        std::string reason;
        sim::DongleSetup recipe;
        sim::Faults faults;
    };
    // One case per skip reason, each plugging a single dongle that fails at that step: an open
    // fault, an unreadable descriptor, input 7 in place of 6, no serial, and a Z among the last
    // twelve.
    const std::vector<Case> cases = {
        {"CannotOpen", {.serial = "S-000000000001"}, {.open_fails = true}},
        {"NoDescriptor", {.serial = "S-000000000002"}, {.descriptor_unreadable = true}},
        {"WrongReportLayout",
         {.serial = "S-000000000003",
          .update_descriptor =
              sim::collection_descriptor(1, {{3, Feature, 62}, {5, Output, 254}, {7, Input, 12}})},
         {}},
        {"NoSerial", {.serial = std::nullopt}, {}},
        {"SerialWithoutAddress", {.serial = "S-00000000000Z"}, {}},
    };
    for (const auto& c : cases) {
        sim::Simulator s;
        const int d = s.plug(c.recipe);
        s.set_faults(d, Collection::Update, c.faults);
        // Another vendor's device and a collection of another usage give no record at all.
        s.plug({.serial = "X-000000000000", .product_id = 0x4008});
        log::Capture capture;
        auto api = std::move(*new_hid_api(s));
        ASSERT_TRUE(api->refresh().has_value());
        EXPECT_TRUE(enumerate(*api).empty()) << c.reason;
        const auto records = capture.matching("dongle DFU collection skipped");
        // Exactly one record at debug level, holding the reason name, the serial (empty when there
        // is none) and the update collection's path.
        ASSERT_EQ(records.size(), 1U) << c.reason;
        EXPECT_EQ(records[0].level, log::Level::debug);
        EXPECT_EQ(records[0].field("reason"), c.reason);
        EXPECT_EQ(records[0].field("serial"), c.recipe.serial.value_or(""));
        EXPECT_EQ(records[0].field("path"), s.path(d, Collection::Update));
    }
}

TEST_F(Enumerate, ListsWhatIsAttachedAtTheRefresh) {
    const int a = simulator.plug({.serial = "A-0123456789AB"});
    // api holds the list from before the unplug and the new plug, and enumerate reads only that
    // list.
    auto api = context();
    simulator.unplug(a);
    simulator.plug({.serial = "B-0123456789AC"});
    // The old list names a node that is gone: it cannot be opened any more.
    EXPECT_TRUE(enumerate(*api).empty());
    // Only a refresh brings in B and drops A.
    ASSERT_TRUE(api->refresh().has_value());
    const auto found = enumerate(*api);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].serial, "B-0123456789AC");
}

}  // namespace
}  // namespace tovra::dongle_hid::testing
