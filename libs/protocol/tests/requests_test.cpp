/*
 * Checks the request builders. Each one gives a V3 command packet with vendor VENDOR_V3 and type
 * bits 0, carrying a fixed big-endian payload. The builders that can fail return EncodeError
 * values whose messages are pinned. Gain encoding, broadcast codes, name prefixes, float
 * formatting, version extraction and feature-list merging each have their own cases.
 */
#include "tovra/protocol/requests.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovra::protocol {
namespace {

using B = std::vector<std::uint8_t>;

TEST(Requests, FixedLayouts) {
    const B types{0, 1, 2};
    const auto code = BroadcastCode::from_text("secret");
    ASSERT_TRUE(code);
    struct Case {
        GaiaPacket packet;
        std::uint16_t command;
        B payload;
    };
    // Multi-byte fields are big-endian (0x01020304 gives 1 2 3 4), signed bytes are two's
    // complement (−6 gives 0xFA), and broadcast codes are zero-padded to 16 bytes.
    const Case cases[] = {
        {register_notification_req(8), 0x0007, {8}},
        {get_transport_info_req(3), 0x000C, {3}},
        {set_transport_parameter_req(7, 4), 0x000D, {7, 0, 0, 0, 4}},
        {set_transport_parameter_req(1, 0x01020304), 0x000D, {1, 1, 2, 3, 4}},
        {set_eq_set_req(63), 0x0A03, {63}},
        {get_user_set_configuration_req(0, 9), 0x0A05, {0, 9}},
        {set_multipoint_req(true), 0x0E00, {1}},
        {set_multipoint_req(false), 0x0E00, {0}},
        {get_ac_state_req(1), 0x1000, {1}},
        {set_ac_state_req(1, 0), 0x1001, {1, 0}},
        {set_mode_req(2), 0x1004, {2}},
        {set_leakthrough_gain_step_req(4), 0x1013, {4}},
        {get_all_statistics_in_category_req(0x0102, 0), 0x1801, {0x01, 0x02, 0}},
        {get_battery_levels_req(types), 0x1A01, {0, 1, 2}},
        {set_prompt_volume_req(-6, true), 0x3E01, {0xFA, 0x01}},
        {broadcast_scan_start_req(0x14), 0x3E02, {0x14}},
        {broadcast_set_code_req(*code),
         0x3E05,
         {'s', 'e', 'c', 'r', 'e', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.command);
        EXPECT_EQ(c.packet.vendor_id, VENDOR_V3);
        EXPECT_EQ(c.packet.command_id, c.command);
        EXPECT_EQ(c.packet.payload, c.payload);
    }
    const auto legacy = legacy_api_version_req();
    EXPECT_EQ(legacy, (GaiaPacket{{}, 0x000A, 0x0300}));
}

TEST(Requests, UserSetGains) {
    const float gains[] = {0.0f, 1.5f, -12.0f};
    const auto p = set_user_set_gains_req(0, gains);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->command_id, 0x0A06);
    // The payload is the first band, the last band (first + count − 1), then each gain × 60 as a
    // big-endian i16. So 1.5 gives 90 = 0x005A and −12 gives −720 = 0xFD30.
    EXPECT_EQ(p->payload, (B{0x00, 0x02, 0x00, 0x00, 0x00, 0x5A, 0xFD, 0x30}));

    // Half a unit rounds away from zero: 0.025 dB × 60 = 1.5 → 2; −0.025 → −2.
    const float halves[] = {0.025f, -0.025f};
    EXPECT_EQ(set_user_set_gains_req(3, halves)->payload, (B{3, 4, 0x00, 0x02, 0xFF, 0xFE}));

    const std::vector<float> six(6, 0.0f);
    const std::vector<float> seven(7, 0.0f);
    // 250 + 6 − 1 = 255 still fits in a byte, while seven gains would end at 256 and fail.
    EXPECT_EQ(set_user_set_gains_req(250, six)->payload[1], 255);
    const float ok[] = {546.1f};
    const auto accepted = set_user_set_gains_req(0, ok);
    ASSERT_TRUE(accepted);
    // 546.1 × 60 rounds to 32766 and fits an i16, while 546.2 gives about 32772 and is rejected.
    EXPECT_EQ(accepted->payload, (B{0, 0, 0x7F, 0xFE}));  // 32766

    struct Case {
        std::uint8_t first;
        std::vector<float> gains;
        EncodeError error;
        std::string text;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Empty lists, ranges past 255, non-finite gains and gains past the i16 range are rejected.
    // Messages print the value the way format_float does.
    const Case cases[] = {
        {0, {}, EncodeError::no_gains(), "no EQ gains given"},
        {255, {}, EncodeError::no_gains(), "no EQ gains given"},
        {250, seven, EncodeError::band_range(250, 256), "EQ band range 250..=256 is invalid"},
        {0,
         {0.0f, 546.2f},
         EncodeError::gain_out_of_range(546.2f),
         "EQ gain 546.2 dB is out of range"},
        {0,
         {-546.2f},
         EncodeError::gain_out_of_range(-546.2f),
         "EQ gain -546.2 dB is out of range"},
        {0, {nan}, EncodeError::gain_out_of_range(nan), "EQ gain NaN dB is out of range"},
        {0, {inf}, EncodeError::gain_out_of_range(inf), "EQ gain inf dB is out of range"},
        {0, {600.0f}, EncodeError::gain_out_of_range(600.0f), "EQ gain 600 dB is out of range"},
        {0,
         {1e20f},
         EncodeError::gain_out_of_range(1e20f),
         "EQ gain 100000000000000000000 dB is out of range"},
    };
    for (const auto& c : cases) {
        const auto r = set_user_set_gains_req(c.first, c.gains);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(Requests, FloatTexts) {
    // Floats print without an exponent or a trailing '.0', and tiny values are written in plain
    // decimals. −inf keeps its sign but NaN does not.
    EXPECT_EQ(format_float(0.0f), "0");
    EXPECT_EQ(format_float(12.5f), "12.5");
    EXPECT_EQ(format_float(32766.0f), "32766");
    EXPECT_EQ(format_float(-0.1f), "-0.1");
    EXPECT_EQ(format_float(-std::numeric_limits<float>::infinity()), "-inf");
    EXPECT_EQ(format_float(-std::numeric_limits<float>::quiet_NaN()), "NaN");
    EXPECT_EQ(format_float(0.0000001f), "0.0000001");
}

TEST(Requests, BroadcastJoin) {
    AuracastSource s;
    s.broadcast_id = 0x123456;
    s.adv_sid = 2;
    s.address_type = 1;
    s.address = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    s.name = "ignored";
    s.rssi = -40;
    // The payload is the 24-bit big-endian broadcast id, the advertising SID, the address type and
    // 6 address bytes, 11 bytes in all. Name and RSSI are not sent, and a code appends its 16
    // bytes for 27.
    const auto plain = broadcast_join_req(s, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->command_id, 0x3E04);
    EXPECT_EQ(plain->payload, (B{0x12, 0x34, 0x56, 2, 1, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));

    const auto code = BroadcastCode::from_text("0123456789abcdef");
    const auto with_code = broadcast_join_req(s, *code);
    ASSERT_TRUE(with_code);
    ASSERT_EQ(with_code->payload.size(), 27u);
    EXPECT_EQ(B(with_code->payload.begin() + 11, with_code->payload.end()),
              B(code->bytes.begin(), code->bytes.end()));

    s.broadcast_id = 0x1000000;
    const auto wide = broadcast_join_req(s, std::nullopt);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message(), "broadcast id 0x1000000 does not fit in 24 bits");
}

TEST(Requests, BroadcastCodeFromText) {
    const auto full = BroadcastCode::from_text("0123456789ABCDEF");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->bytes[15], 'F');
    // The code is the text's raw UTF-8 bytes with zero padding. 'ä' takes two bytes, so the fifth
    // byte is the first pad.
    const auto padded = BroadcastCode::from_text(" ä ");  // not trimmed; 4 UTF-8 bytes
    ASSERT_TRUE(padded);
    EXPECT_EQ(B(padded->bytes.begin(), padded->bytes.begin() + 5), (B{' ', 0xC3, 0xA4, ' ', 0}));

    EXPECT_EQ(BroadcastCode::from_text("").error().message(), "broadcast code is empty");
    const auto long_code = BroadcastCode::from_text("0123456789ABCDEFG");
    EXPECT_EQ(long_code.error(), EncodeError::broadcast_code_too_long(17));
    EXPECT_EQ(long_code.error().message(), "broadcast code is 17 UTF-8 bytes, max 16");
}

TEST(Requests, NamePrefix) {
    struct Case {
        std::string prefix;
        std::size_t max;
        std::optional<std::string> sent;  // nothing: the build fails
    };
    // Unicode whitespace is trimmed at both ends while inner spaces stay. The byte limit is
    // checked after trimming, so ' ABCDEFGH ' fits 8 but 'ABCDEFGHI' does not, and 'Öljy' is 5
    // bytes.
    const Case cases[] = {
        {"  Studio  ", 8, "Studio"},
        {"\t\n Öljy\xE3\x80\x80", 8, "Öljy"},  // ideographic space trimmed
        {"\xC2\xA0"
         "a b\xE2\x80\x83",
         8, "a b"},  // no-break space, em space
        {"   ", 8, ""},
        {"", 0, ""},
        {"ABCDEFGHI", 8, std::nullopt},
        {" ABCDEFGH ", 8, "ABCDEFGH"},
        {"\xFF"
         " x ",
         8,
         "\xFF"
         " x"},  // an invalid byte is kept, never trimmed into
    };
    for (const auto& c : cases) {
        const auto r = set_name_req(c.prefix, c.max);
        if (!c.sent) {
            ASSERT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->command_id, 0x3E0E);
        EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), *c.sent);
    }
    // The error reports the trimmed length, 9, not the 12 input bytes.
    const auto err = set_name_req("  ABCDEFGHI ", 8).error();
    EXPECT_EQ(err, EncodeError::name_prefix_too_long(9, 8));
    EXPECT_EQ(err.message(), "name prefix is 9 UTF-8 bytes, max 8");
}

TEST(Requests, ExtractSemver) {
    // Takes the first run of three dot-separated numbers. '1..2' breaks a run, a fourth component
    // is dropped, and fewer than three numbers give nothing.
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"v1.2.3-beta", "1.2.3"}, {"12.30.4.5", "12.30.4"}, {"1.2", std::nullopt},
        {"x1..2.3.4", "2.3.4"},   {"", std::nullopt},       {"fw 3.3.0", "3.3.0"},
        {"1.2.x 4.5.6", "4.5.6"}, {"1.2.", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(extract_semver(text), expected) << text;
    }
}

TEST(SupportedFeatures, PagesAndMerge) {
    // A page is a more flag followed by (feature, version) pairs, and a flag of 0x02 is not read
    // as more.
    const auto page = SupportedFeaturesPage::parse(B{0x01, 0x00, 0x01, 0x05, 0x02});
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->more);
    EXPECT_EQ(page->features, (std::vector<FeatureVersion>{{0, 1}, {5, 2}}));
    EXPECT_EQ(SupportedFeaturesPage::parse(B{0x00}), (SupportedFeaturesPage{false, {}}));
    EXPECT_FALSE(SupportedFeaturesPage::parse(B{0x02, 0x00, 0x01})->more);
    EXPECT_EQ(SupportedFeaturesPage::parse(B{0x01, 0x00}).error(),
              Error::malformed(malformed::dangling_feature_id));
    EXPECT_EQ(SupportedFeaturesPage::parse(B{}).error(), Error::too_short(1, 0));

    SupportedFeatures all{{{5, 2}, {0, 1}}};
    const FeatureVersion next[] = {{5, 3}, {31, 1}};
    // merge updates the version of a known feature in place and appends new ones after the
    // existing entries, keeping their order.
    all.merge(next);
    EXPECT_EQ(all.features, (std::vector<FeatureVersion>{{5, 3}, {0, 1}, {31, 1}}));
    EXPECT_TRUE(all.supports(31));
    EXPECT_FALSE(all.supports(12));
    EXPECT_EQ(all.version_of(5), 3);
    EXPECT_EQ(all.version_of(127), std::nullopt);
}

}  // namespace
}  // namespace tovra::protocol
