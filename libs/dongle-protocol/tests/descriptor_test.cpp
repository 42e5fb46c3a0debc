/*
 * Tests the HID report descriptor walker by building descriptors from items in the test and
 * comparing what report_len, main_items and the has_*_report helpers return. The builders follow
 * the short-item encoding: a tag byte whose low two bits give the data size, followed by
 * little-endian data. The cases cover byte lengths summed and rounded up from bits, saving and
 * restoring globals with Push and Pop, long items, items cut off by the end of the buffer, and
 * report ids too wide for one byte.
 */
#include "tovra/dongle_protocol/descriptor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovra::dongle_protocol::descriptor {
namespace {

using Bytes = std::vector<std::uint8_t>;
using RK = ReportKind;

// Joins byte groups in order, so a descriptor can be written as a list of items.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Short items as a descriptor writes them, with the narrowest data field.
Bytes item(std::uint8_t tag, std::uint32_t value) {
    // Size code 1 means one data byte, 2 means two and 3 means four. For example, 0x103 encodes as
    // tag|2 followed by 0x03, 0x01.
    if (value <= 0xFF) {
        return {static_cast<std::uint8_t>(tag | 1), static_cast<std::uint8_t>(value)};
    }
    if (value <= 0xFFFF) {
        return {static_cast<std::uint8_t>(tag | 2), static_cast<std::uint8_t>(value),
                static_cast<std::uint8_t>(value >> 8)};
    }
    return {static_cast<std::uint8_t>(tag | 3), static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}
// Global items with size code 0: 0x84 is report id, 0x74 is report size in bits and 0x94 is report
// count.
Bytes id(std::uint32_t v) {
    return item(0x84, v);
}
Bytes size(std::uint32_t v) {
    return item(0x74, v);
}
Bytes count(std::uint32_t v) {
    return item(0x94, v);
}
// Main items Input, Output and Feature, each with one data byte of 0x02. Push and Pop are global
// items with no data.
const Bytes input{0x81, 0x02};
const Bytes output{0x91, 0x02};
const Bytes feature{0xB1, 0x02};
const Bytes push{0xA4};
const Bytes pop{0xB4};
// Usage page 0xFF00, usage 1, application collection; and its end.
const Bytes open_collection{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
const Bytes end_collection{0xC0};

// The update collection's three reports, with the given counts.
Bytes update_collection(std::uint32_t feature3, std::uint32_t output5, std::uint32_t input6) {
    // Report size is a global, so the single size(8) applies to all three reports, and each count
    // equals that report's length in bytes.
    return cat({open_collection,
                size(8),
                id(3),
                count(feature3),
                {0x09, 0x02},
                feature,
                id(5),
                count(output5),
                {0x09, 0x03},
                output,
                id(6),
                count(input6),
                {0x09, 0x04},
                input,
                end_collection});
}

// Each case gives the id and kind asked for and the expected length in bytes, or empty when no
// main item of that kind carries that id.
TEST(Descriptor, ReportLengths) {
    struct Case {
        std::string what;
        Bytes descriptor;
        std::uint8_t report_id;
        RK kind;
        std::optional<std::uint64_t> len;
    };
    const Bytes update = update_collection(62, 254, 12);
    // Lengths are total bits rounded up to bytes: size 1 with count 9 is 9 bits, so 2 bytes. In
    // the saturation case five items of 0xFFFFFFFF × 0xFFFFFFFF bits would overflow; the bit total
    // stops at 2^64 − 1, which rounds up to 2^61 bytes.
    const std::vector<Case> cases = {
        {"feature 3 of the update collection", update, 3, RK::Feature, 62},
        {"output 5 with a two-byte count", update, 5, RK::Output, 254},
        {"input 6", update, 6, RK::Input, 12},
        {"a kind the id does not have", update, 3, RK::Input, std::nullopt},
        {"an id the descriptor does not have", update, 4, RK::Feature, std::nullopt},
        {"bits rounded up: size 1 count 9", cat({id(7), size(1), count(9), input}), 7, RK::Input,
         2},
        {"items of one report summed",
         cat({id(3), size(8), count(31), feature, count(31), feature}), 3, RK::Feature, 62},
        {"other kinds of the same id not summed",
         cat({id(3), size(8), count(31), feature, count(5), input}), 3, RK::Feature, 31},
        {"no report id item gives id 0", cat({size(8), count(4), output}), 0, RK::Output, 4},
        {"a zero-sized item still declares the report", cat({id(9), input}), 9, RK::Input, 0},
        {"the sum saturates",
         cat({id(1), size(0xFFFFFFFF), count(0xFFFFFFFF), input, input, input, input, input}), 1,
         RK::Input, 0xFFFFFFFFFFFFFFFFULL / 8 + 1},
        {"a four-byte value is read unsigned", cat({id(2), size(8), count(0x80000000), input}), 2,
         RK::Input, 0x80000000ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report_len(c.descriptor, c.report_id, c.kind), c.len) << c.what;
    }
}

TEST(Descriptor, PushAndPop) {
    // Push, change all three, Pop: the item after Pop uses the pushed globals.
    const Bytes restored =
        cat({id(3), size(8), count(2), push, id(4), size(1), count(3), input, pop, input});
    // Each MainItem holds the item's bit total (size × count), then its report id, then its kind.
    // Size 1 × count 3 gives 3 bits under id 4, and after Pop, 8 × 2 gives 16 bits under id 3.
    EXPECT_EQ(main_items(restored), (std::vector<MainItem>{{3, 4, RK::Input}, {16, 3, RK::Input}}));

    // Nested pushes pop in reverse order.
    const Bytes nested =
        cat({id(1), size(8), count(1), push, id(2), push, id(3), pop, input, pop, input});
    // The inner Pop restores id 2 and the outer Pop restores id 1. Size 8 and count 1 hold
    // throughout, giving 8 bits each time.
    EXPECT_EQ(main_items(nested), (std::vector<MainItem>{{8, 2, RK::Input}, {8, 1, RK::Input}}));

    // A Pop with nothing pushed clears all three.
    const Bytes empty = cat({id(5), size(8), count(4), pop, output});
    EXPECT_EQ(main_items(empty), (std::vector<MainItem>{{0, 0, RK::Output}}));
}

// Each case lists the main items expected, in order.
TEST(Descriptor, ItemsThatEndOrSkip) {
    struct Case {
        std::string what;
        Bytes descriptor;
        std::vector<MainItem> items;
    };
    // A long item is 0xFE, a data length, a tag and then the data, so the three bytes that look
    // like main items in the first case are skipped. 0x96 is a two-byte report count with one byte
    // left, and 0x87 a four-byte report id with three. The walk stops there and keeps the items
    // already read. The last case uses main items with size code 0, which add no bits.
    const std::vector<Case> cases = {
        {"a long item is skipped whole",
         cat({id(3), size(8), count(2), {0xFE, 3, 0x10, 0x81, 0x91, 0xB1}, feature}),
         {{16, 3, RK::Feature}}},
        {"a long item whose length byte is missing ends the walk",
         cat({id(3), size(8), count(2), input, {0xFE}}),
         {{16, 3, RK::Input}}},
        {"a long item running past the end ends the walk",
         cat({id(3), size(8), count(2), input, {0xFE, 9, 0x10, 0x81}}),
         {{16, 3, RK::Input}}},
        {"a short item cut by the end keeps what came before",
         cat({id(3), size(8), count(2), input, {0x96, 0x01}}),
         {{16, 3, RK::Input}}},
        {"a cut report id item does not change the id",
         cat({id(3), size(8), count(2), input, {0x87, 1, 2, 3}}),
         {{16, 3, RK::Input}}},
        {"collections, usages and ranges are read past",
         cat({open_collection,
              {0x15, 0x00, 0x26, 0xFF, 0x00},
              id(3),
              size(8),
              count(2),
              input,
              end_collection}),
         {{16, 3, RK::Input}}},
        {"an empty descriptor", {}, {}},
        {"main items of zero data length",
         {0x80, 0x90, 0xB0},
         {{0, 0, RK::Input}, {0, 0, RK::Output}, {0, 0, RK::Feature}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(main_items(c.descriptor), c.items) << c.what;
    }
}

TEST(Descriptor, PresenceIgnoresSize) {
    // Report 3 declares zero bits yet still counts as present. Each id here has exactly one kind,
    // so the crossed checks must fail.
    const Bytes d = cat({id(3), size(8), count(0), feature, id(5), count(1), output, id(6), input});
    EXPECT_TRUE(has_feature_report(d, 3));
    EXPECT_TRUE(has_output_report(d, 5));
    EXPECT_TRUE(has_input_report(d, 6));
    EXPECT_FALSE(has_input_report(d, 3));
    EXPECT_FALSE(has_feature_report(d, 5));
    EXPECT_FALSE(has_output_report(d, 6));
    // Report ids above 255 never match a one-byte id.
    const Bytes wide = cat({id(0x103), size(8), count(1), input});
    EXPECT_FALSE(has_input_report(wide, 3));
    // main_items keeps the full id value, which no one-byte id can equal.
    EXPECT_EQ(main_items(wide).at(0).report_id, 0x103U);
}

TEST(Descriptor, KindNames) {
    EXPECT_EQ(name(RK::Input), "Input");
    EXPECT_EQ(name(RK::Output), "Output");
    EXPECT_EQ(name(RK::Feature), "Feature");
}

}  // namespace
}  // namespace tovra::dongle_protocol::descriptor
