/*
 * Checks PacketKey, which matches a request to its replies, along with the V3 command-id bit
 * layout, reply detection, V3 status names, transport-info parsing and the upgrade chunk-size
 * table.
 */
#include "tovra/protocol/packet.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

namespace tovra::protocol {
namespace {

GaiaPacket v3(std::uint16_t command) {
    return v3_packet(command);
}
GaiaPacket legacy(std::uint16_t command) {
    return GaiaPacket{{}, VENDOR_LEGACY, command};
}

// V3 keys keep vendor, feature and number but drop the type bits, so command 0x0A03, response
// 0x0B03 and error 0x0B83 get the same key. Legacy keys clear the 0x8000 reply bit.
TEST(PacketKey, RequestAndRepliesShareAKey) {
    const auto key = PacketKey::of_packet(v3(0x0A03));
    EXPECT_EQ(key, PacketKey::v3(5, 3));
    EXPECT_EQ(PacketKey::of_packet(v3(0x0B03)), key);
    EXPECT_EQ(PacketKey::of_packet(v3(0x0B83)), key);
    EXPECT_NE(PacketKey::of_packet(v3(0x0A04)), key);

    const auto lkey = PacketKey::of_packet(legacy(0x0300));
    EXPECT_EQ(lkey, PacketKey::legacy(VENDOR_LEGACY, 0x0300));
    EXPECT_EQ(PacketKey::of_packet(legacy(0x8300)), lkey);
    // Same numbers in the other variant never match.
    EXPECT_NE(PacketKey::v3(0, 0, VENDOR_LEGACY), PacketKey::legacy(VENDOR_LEGACY, 0));

    // Keys are hashable, so a reply can look up its in-flight request.
    std::unordered_map<PacketKey, int> in_flight{{key, 1}, {lkey, 2}};
    EXPECT_EQ(in_flight.at(PacketKey::of_packet(v3(0x0B83))), 1);
    EXPECT_EQ(in_flight.at(PacketKey::of_packet(legacy(0x8300))), 2);
    EXPECT_EQ(in_flight.count(PacketKey::legacy(VENDOR_LEGACY, 0x0301)), 0u);

    EXPECT_EQ(key.to_string(), "V3 { vendor: 29, feature: 5, id: 3 }");
    EXPECT_EQ(lkey.to_string(), "Legacy { vendor: 10, command: 768 }");
}

TEST(PacketKey, CommandIdLayoutAndReplyTest) {
    // The layout is feature << 9 | type << 7 | number, with type 0 command, 1 notification, 2
    // response and 3 error. Feature and number are 7 bits each.
    EXPECT_EQ(v3_command_id(5, PacketType::command, 3), 0x0A03);
    EXPECT_EQ(v3_command_id(5, PacketType::notification, 3), 0x0A83);
    EXPECT_EQ(v3_command_id(5, PacketType::response, 3), 0x0B03);
    EXPECT_EQ(v3_command_id(5, PacketType::error, 3), 0x0B83);
    EXPECT_EQ(v3_feature(0xFFFF), 127);
    EXPECT_EQ(v3_number(0xFFFF), 127);

    // V3 replies are types 2 and 3, meaning bit 8 is set. Legacy replies have bit 15 set.
    EXPECT_FALSE(is_reply(v3(0x0A03)));
    EXPECT_FALSE(is_reply(v3(0x0A83)));
    EXPECT_TRUE(is_reply(v3(0x0B03)));
    EXPECT_TRUE(is_reply(v3(0x0B83)));
    EXPECT_FALSE(is_reply(legacy(0x0300)));
    EXPECT_TRUE(is_reply(legacy(0x8300)));
}

TEST(V3Status, FromErrorPayload) {
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> seven{0x07, 0x99};
    const std::vector<std::uint8_t> big{0x2A};
    // Only the first payload byte matters. A missing byte gives 0xFF, and any value above 8 is
    // named other.
    EXPECT_EQ(V3Status::of_error_payload(empty).raw, 0xFF);
    EXPECT_EQ(V3Status::of_error_payload(empty).name(), "other");
    EXPECT_EQ(V3Status::of_error_payload(seven).name(), "in_progress");
    EXPECT_EQ(V3Status::of_error_payload(big).raw, 0x2A);
    EXPECT_EQ(V3Status::of_error_payload(big).name(), "other");
    const char* names[] = {"feature_not_supported",  "command_not_supported", "not_authenticated",
                           "insufficient_resources", "authenticating",        "invalid_parameter",
                           "incorrect_state",        "in_progress",           "other"};
    for (std::uint8_t b = 0; b <= 8; ++b) {
        EXPECT_EQ(V3Status{b}.name(), names[b]);
    }
}

TEST(TransportInfo, Parse) {
    using B = std::vector<std::uint8_t>;
    // The payload is a key byte plus a 32-bit big-endian value, and extra bytes are ignored.
    EXPECT_EQ(TransportInfo::parse(B{}).error(), Error::too_short(1, 0));
    EXPECT_EQ(TransportInfo::parse(B{7, 0, 0, 0}).error(), Error::too_short(5, 4));
    EXPECT_EQ(TransportInfo::parse(B{7, 0, 0, 0, 4}), (TransportInfo{7, 4}));
    EXPECT_EQ(TransportInfo::parse(B{3, 0x12, 0x34, 0x56, 0x78, 0xEE}),
              (TransportInfo{3, 0x12345678}));
}

TEST(UpgradeChunkSize, Table) {
    // The table follows this rule: max packet minus 12 up to 263, minus 13 from 264 on, never
    // below 1 and capped at 65531.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 1},
        {7, 1},
        {12, 1},
        {13, 1},
        {14, 2},
        {263, 251},
        {264, 251},
        {265, 252},
        {65544, 65531},
        {65545, 65531},
        {0xFFFFFFFF, 65531},
    };
    for (const auto& [m, chunk] : cases) {
        EXPECT_EQ(upgrade_chunk_size(m), chunk) << "max packet " << m;
    }
}

}  // namespace
}  // namespace tovra::protocol
