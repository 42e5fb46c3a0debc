/*
 * Checks the device-list helpers without a bus: ordering of paired devices, de-duplication when
 * lists merge, dongle routes standing in for direct entries, the JSON key order and summary texts,
 * and the default-output command's answer.
 */
#include <gtest/gtest.h>

#include "headset/default_output.hpp"
#include "headset/discovery.hpp"

using namespace tovra_app_lib;
using dongle::HeadsetRoute;

namespace {

// The flags after the name are paired, connected and dongle, in the order the JSON writes them;
// dev always makes a paired, non-dongle entry.
DiscoveredDevice dev(std::string id, std::string name, bool connected = false) {
    return DiscoveredDevice{std::move(id), std::move(name), true, connected, false};
}

std::vector<std::string> names(const std::vector<DiscoveredDevice>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.name);
    return out;
}

}  // namespace

// Connected "beta" comes first. The rest follow byte order: 'A' (0x41) sorts before 'a' (0x61),
// and "al" is a prefix of "alpha" so it comes first. The sort is stable.
TEST(DeviceLists, PairedOrderIsConnectedFirstThenNameBytes) {
    std::vector<DiscoveredDevice> list = {
        dev("000000000001", "alpha"), dev("000000000002", "beta", true),
        dev("000000000003", "Alpha"), dev("000000000004", "al"), dev("000000000005", "alpha")};
    sort_paired(list);
    EXPECT_EQ(names(list), (std::vector<std::string>{"beta", "Alpha", "al", "alpha", "alpha"}));
    EXPECT_EQ(list[3].id, "000000000001");  // equal entries keep their listing order
}

TEST(DeviceLists, MergeKeepsTheFirstOfEachAddressOrUnaddressedName) {
    // Addresses are compared regardless of case and colons, so these two are one device and the
    // first listed wins.
    auto merged =
        merge_devices({dev("0a1b2c3d4e5f", "first"), dev("0A:1B:2C:3D:4E:5F", "second")}, {});
    EXPECT_EQ(names(merged), (std::vector<std::string>{"first"}));

    // Twelve zeros count as no address: the name decides.
    merged = merge_devices({dev("aabbccddeeff", "headset")}, {dev("000000000000", " Headset ")});
    EXPECT_EQ(merged.size(), 1u);
    merged = merge_devices({dev("000000000000", "Headset")}, {dev("aabbccddeeff", "headset")});
    EXPECT_EQ(merged.size(), 2u);

    // Both entries have the same empty name and neither counts as addressed, so only the first
    // remains.
    merged = merge_devices({dev("", ""), dev("x", "")}, {});
    EXPECT_EQ(merged.size(), 1u);
}

// A route whose headset address matches a connected direct entry is dropped. One that matches an
// unconnected entry replaces it, so "reachable" disappears. The routes kept are appended after the
// remaining direct entries and marked paired, connected and dongle.
TEST(DeviceLists, DongleRoutesReplaceUnconnectedDirectEntries) {
    std::vector<DiscoveredDevice> list = {dev("aabbccddee01", "direct", true),
                                          dev("aabbccddee02", "reachable"),
                                          dev("aabbccddee03", "other")};
    std::vector<HeadsetRoute> routes = {
        {"dongle:01:02:03:04:05:06", "shadow",
         "AA:BB:CC:DD:EE:01"},  // connected directly: left out
        {"dongle:01:02:03:04:05:07", "via dongle", "aa-bb-cc-dd-ee-02"},
        {"dongle:01:02:03:04:05:08", "", std::nullopt},
    };
    auto out = with_dongle_routes(list, routes);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(names(out), (std::vector<std::string>{"direct", "other", "via dongle", ""}));
    EXPECT_EQ(out[2],
              (DiscoveredDevice{"dongle:01:02:03:04:05:07", "via dongle", true, true, true}));
    EXPECT_EQ(normalize_device_id(out[3].id), "de010203040508");
}

TEST(DeviceLists, JsonKeyOrderAndSummaries) {
    DiscoveredDevice d{"dongle:01:02:03:04:05:06", "HQZ40", true, true, true};
    EXPECT_EQ(
        to_json(std::vector<DiscoveredDevice>{d}).dump(),
        R"([{"id":"dongle:01:02:03:04:05:06","name":"HQZ40","paired":true,"connected":true,"dongle":true}])");
    EXPECT_EQ(summary_text(d), "HQZ40[connected]");
    EXPECT_EQ(summary_text(dev("1", "x")), "x[paired]");
    EXPECT_EQ(summary_text(DiscoveredDevice{"1", "y", false, false, false}), "y[unpaired]");
}

TEST(DefaultOutput, AnswersTheUnknownRoute) {
    tovra::rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    // block_on gives an outer result and the command its own inner result; both must succeed
    // before the body is read.
    auto answer = runtime.block_on(default_output_command(runtime));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->dump(), R"({"route":"unknown"})");
}
