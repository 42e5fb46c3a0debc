/*
 * Feeds vendor packets through decode_inbound and checks the events it yields. Statistics cover
 * categories, pages and value lists, plus the streaming summary drawn from category 1; the vendor
 * feature covers volume, broadcast, scan, source, status, info and name messages. decode wraps a
 * command and payload with v3_packet. inner digs one alternative out of an outer event variant; on
 * a mismatch it records a failure and returns a default, so the test goes on. malformed expects a
 * single Malformed event that echoes the command and payload, and returns its error.
 */
#include <gtest/gtest.h>

#include "tovra/protocol/events.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra::protocol {
namespace {

using B = std::vector<std::uint8_t>;
using DE = DeviceEvent;

std::vector<DeviceEvent> decode(std::uint16_t command, B payload) {
    return decode_inbound(v3_packet(command, std::move(payload)));
}

template <class Outer, class T>
T inner(const std::vector<DeviceEvent>& events, std::size_t at = 0) {
    EXPECT_GT(events.size(), at);
    // EXPECT_GT does not stop the test, so the size is checked again to keep the index within the
    // vector.
    if (events.size() <= at) {
        return T{};
    }
    const Outer* o = std::get_if<Outer>(&events[at].value);
    EXPECT_NE(o, nullptr) << "event variant " << events[at].value.index();
    const T* t = o ? std::get_if<T>(&o->value) : nullptr;
    EXPECT_NE(t, nullptr);
    return t ? *t : T{};
}

Error malformed(std::uint16_t command, B payload) {
    const auto events = decode(command, payload);
    EXPECT_EQ(events.size(), 1u);
    const auto* m = events.empty() ? nullptr : std::get_if<DE::Malformed>(&events[0].value);
    EXPECT_NE(m, nullptr);
    if (!m) {
        return {};
    }
    EXPECT_EQ(m->command_id, command);
    EXPECT_EQ(m->payload, payload);
    return m->error;
}

// ---- statistics ----

TEST(Statistics, Categories) {
    using E = StatsEvent;
    // Byte 0 is the more flag and the rest are big-endian 16-bit ids; the 0x0000 pair between 1
    // and 5 does not appear in ids.
    const auto c = inner<E, E::Categories>(decode(0x1900, {1, 0, 1, 0, 0, 0, 5}));
    EXPECT_TRUE(c.more);
    EXPECT_EQ(c.ids, (std::vector<std::uint16_t>{1, 5}));
    EXPECT_FALSE((inner<E, E::Categories>(decode(0x1900, {0})).more));
    // A single byte after the flag is an odd count; an empty payload lacks even the flag.
    EXPECT_EQ(malformed(0x1900, {1, 0}), Error::malformed(malformed::statistics_categories_odd));
    EXPECT_EQ(malformed(0x1900, {}), Error::too_short(1, 0));
    // Only responses 0 to 2 are read; notifications are passed on whole.
    EXPECT_TRUE(std::holds_alternative<DE::Ack>(decode(0x1903, {}).at(0).value));
    EXPECT_TRUE(std::holds_alternative<DE::Unknown>(decode(0x1881, {1, 0, 1}).at(0).value));
}

TEST(Statistics, PageOfCategoryOneAlsoGivesStreaming) {
    using E = StatsEvent;
    // Flag 1 and category 0x0001 come first, then one entry: id 3, a byte 0, length 1 and value
    // 0x2A. A page of category 1 also yields a Streaming event built from its values.
    const auto events = decode(0x1901, {0x01, 0x00, 0x01, 0x03, 0x00, 0x01, 0x2A});
    ASSERT_EQ(events.size(), 2u);
    const auto page = inner<E, E::Page>(events, 0).page;
    EXPECT_EQ(page.category, 1);
    EXPECT_TRUE(page.more);
    EXPECT_EQ(page.values, (std::vector<StatValue>{{{0x2A}, 1, 3, 0}}));
    const auto streaming = inner<E, E::Streaming>(events, 1).stats;
    EXPECT_EQ(streaming, StreamingStats{});  // a one-byte bitrate is too short

    // Category 2 yields the page alone.
    const auto other = decode(0x1901, {0x00, 0x00, 0x02, 0x03, 0x00, 0x01, 0x2A});
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ((inner<E, E::Page>(other).page.category), 2);
}

TEST(Statistics, PageSkipAndStopRules) {
    struct Case {
        const char* name;
        B payload;
        std::vector<StatValue> values;
    };
    // A page holds the more flag and a big-endian category, then entries of id, one byte, length
    // and value. An entry whose id is not above the last kept one is skipped, so ids 2, 2, 1, 4
    // keep 2 and 4. Fewer than three bytes left end the list, and a length past the end gives an
    // empty value and stops reading.
    const Case cases[] = {
        {"ids 2, 2, 1, 4 keep 2 and 4",
         {1, 0, 7, 2, 9, 1, 0xA0, 2, 9, 1, 0xA1, 1, 9, 1, 0xA2, 4, 9, 2, 0xB0, 0xB1},
         {{{0xA0}, 7, 2, 9}, {{0xB0, 0xB1}, 7, 4, 9}}},
        {"four bytes", {1, 0, 7, 2}, {}},
        {"five bytes", {1, 0, 7, 2, 9}, {}},
        {"zero length value",
         {0, 0, 7, 1, 9, 0, 2, 9, 1, 0x55},
         {{{}, 7, 1, 9}, {{0x55}, 7, 2, 9}}},
        {"declared value past the end is empty and stops",
         {0, 0, 7, 1, 9, 5, 0x10, 0x11},
         {{{}, 7, 1, 9}}},
        {"fewer than 3 bytes after an entry stop reading",
         {0, 0, 7, 1, 9, 1, 0x10, 5, 9},
         {{{0x10}, 7, 1, 9}}},
        {"exactly 3 bytes after an entry are read",
         {0, 0, 7, 1, 9, 1, 0x10, 5, 9, 0},
         {{{0x10}, 7, 1, 9}, {{}, 7, 5, 9}}},
    };
    for (const auto& c : cases) {
        const auto page = StatisticsPage::parse(c.payload);
        ASSERT_TRUE(page) << c.name;
        EXPECT_EQ(page->values, c.values) << c.name;
    }
    // Three header bytes are needed, but an empty payload reports only the missing flag byte.
    EXPECT_EQ(StatisticsPage::parse(B{1, 0}).error(), Error::too_short(3, 2));
    EXPECT_EQ(StatisticsPage::parse(B{}).error(), Error::too_short(1, 0));
    EXPECT_EQ(malformed(0x1901, {1, 0}), Error::too_short(3, 2));
}

TEST(Statistics, NextPageRequest) {
    auto page =
        *StatisticsPage::parse(B{1, 0, 7, 2, 9, 1, 0xA0, 2, 9, 1, 0xA1, 1, 9, 1, 0xA2, 4, 9, 0});
    // last_id is the id of the last kept entry, 4 here. The next request asks for category 7 from
    // that id, encoded as {0, 7, 4}.
    EXPECT_EQ(page.last_id(), 4);
    EXPECT_EQ(page.next_request(), get_all_statistics_in_category_req(7, 4));
    EXPECT_EQ(page.next_request()->payload, (B{0, 7, 4}));
    page.more = false;
    EXPECT_EQ(page.next_request(), std::nullopt);
    // A page with no entries has last_id 0 and no next request, even with its more flag set.
    const auto empty = *StatisticsPage::parse(B{1, 0, 7});
    EXPECT_EQ(empty.last_id(), 0);
    EXPECT_EQ(empty.next_request(), std::nullopt);
}

TEST(Statistics, ValuesList) {
    using E = StatsEvent;
    // Byte 0 is skipped, and each entry is a big-endian category, id, one byte, length and value.
    // Ids need not rise across entries.
    const auto values = inner<E, E::Values>(decode(0x1902, {0xEE, 0, 1, 3, 9, 2, 0xAA, 0xBB, 0, 2,
                                                            1, 9, 1, 0x07, 0xF0}))
                            .values;
    // No order check; the 1-byte tail after the second entry is not an entry.
    EXPECT_EQ(values, (std::vector<StatValue>{{{0xAA, 0xBB}, 1, 3, 9}, {{0x07}, 2, 1, 9}}));
    // Four bytes after the first fall short of the five-byte entry header, so the list is empty. A
    // length of 4 with only one byte present keeps the entry with an empty value.
    EXPECT_EQ(*parse_statistics_values(B{0, 0, 1, 3, 9}), std::vector<StatValue>{});
    EXPECT_EQ(*parse_statistics_values(B{0, 0, 1, 3, 9, 4, 1}),
              (std::vector<StatValue>{{{}, 1, 3, 9}}));
    EXPECT_EQ(malformed(0x1902, {}), Error::too_short(1, 0));
}

TEST(Statistics, StreamingFromValues) {
    // Builds category 1 values from each id and its bytes, with the remaining field 0.
    const auto stats = [](std::vector<std::pair<std::uint8_t, B>> entries) {
        std::vector<StatValue> values;
        for (auto& [id, bytes] : entries) {
            values.push_back(StatValue{bytes, 1, id, 0});
        }
        return StreamingStats::from_values(values);
    };
    // Id 1 is one byte and id 2 one byte read as a flag. Id 3 is four bytes big-endian (0x0005DC00
    // = 384000), id 4 two signed bytes (0xFF9C = −100) and id 5 two bytes (0x0102).
    const auto full = stats(
        {{1, {3}}, {2, {1}}, {3, {0, 0x05, 0xDC, 0x00}}, {4, {0xFF, 0x9C}}, {5, {0x01, 0x02}}});
    EXPECT_EQ(full, (StreamingStats{3, true, 384000, -100, 0x0102}));
    // A codec byte of 9 reads as 0.
    EXPECT_EQ(stats({{1, {9}}}).codec, 0);
    EXPECT_EQ(stats({{1, {7}}, {1, {}}}).codec, 7);  // an empty codec value changes nothing
    EXPECT_EQ(stats({{4, {0xFF, 0x9C}}}).rssi, -100);
    // A later value of the wrong length clears rssi and lossless, whereas an empty codec value
    // keeps 7.
    EXPECT_EQ(stats({{4, {0xFF, 0x9C}}, {4, {0x01}}}).rssi, std::nullopt);
    EXPECT_EQ(stats({{2, {1}}, {2, {}}}).lossless, std::nullopt);
    EXPECT_EQ(stats({{2, {0}}}).lossless, false);
    // Wrong lengths for ids 3 and 5, and the unknown id 9, leave every field at its default.
    EXPECT_EQ(stats({{3, {1, 2, 3}}, {5, {1}}, {9, {1, 2, 3, 4}}}), StreamingStats{});
}

// ---- the vendor feature ----

TEST(Vendor, MinimumLengthsAndOneByteShort) {
    // Each command is decoded twice. With min zero bytes it must give one event of the listed
    // alternative; with one byte fewer it must fail.
    struct Case {
        std::uint16_t command;
        std::size_t min;
        std::size_t variant;  // index in TovraEvent
    };
    const Case cases[] = {
        {0x3F00, 4, 0},                   // prompt volume
        {0x3E80, 1, 1},                   // prompt volume changed
        {0x3F07, 1, 2},                   // broadcast state
        {0x3E81, 1, 3},                   // scan state
        {0x3E82, 13, 4},                  // source found
        {0x3E83, 11, 5},                  // status changed
        {0x3F08, 14, 6},                  // info
        {0x3E84, 14, 6}, {0x3F0D, 3, 7},  // name
        {0x3E85, 4, 8},                   // name changed: success byte and a name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.command);
        const auto ok = decode(c.command, B(c.min, 0));
        ASSERT_EQ(ok.size(), 1u);
        const auto* ev = std::get_if<TovraEvent>(&ok[0].value);
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->value.index(), c.variant);
        // One byte short: need is the minimum, except for a name whose success byte is there.
        EXPECT_EQ(malformed(c.command, B(c.min - 1, 0)), Error::too_short(c.min, c.min - 1));
    }
    // With no bytes at all, the name-changed message asks for only the success byte.
    EXPECT_EQ(malformed(0x3E85, {}), Error::too_short(1, 0));
    // Unclaimed numbers: replies acknowledge, notifications pass on whole.
    EXPECT_TRUE(std::holds_alternative<DE::Ack>(decode(0x3F02, {}).at(0).value));
    EXPECT_TRUE(std::holds_alternative<DE::Ack>(decode(0x3F0C, {}).at(0).value));
    EXPECT_TRUE(std::holds_alternative<DE::Unknown>(decode(0x3E86, {1}).at(0).value));
}

TEST(Vendor, PromptVolume) {
    using E = TovraEvent;
    const auto v = inner<E, E::PromptVolume>(decode(0x3F00, {0xF1, 0x06, 0x01, 0xFD})).volume;
    // Four signed bytes: min −15, max 6, step 1, current −3. with_current clamps the value to min
    // and max.
    EXPECT_EQ(v, (PromptVolume{-15, 6, 1, -3}));
    EXPECT_EQ(v.with_current(20).current_db, 6);
    EXPECT_EQ(v.with_current(-30).current_db, -15);
    EXPECT_EQ(v.with_current(0), (PromptVolume{-15, 6, 1, 0}));
    const PromptVolume inverted{5, 0, 1, 5};  // max below min: min bounds both ends
    EXPECT_EQ(inverted.with_current(9).current_db, 5);
    EXPECT_EQ(inverted.with_current(-9).current_db, 5);
    EXPECT_EQ((inner<E, E::PromptVolumeChanged>(decode(0x3E80, {0xFA})).current_db), -6);
}

TEST(Vendor, BroadcastStateAndScan) {
    using E = TovraEvent;
    const auto one = inner<E, E::BroadcastState>(decode(0x3F07, {1}));
    // One byte sets only the first flag. Twelve bytes still hold no status, and scanning stays
    // false although the second byte is 1.
    EXPECT_EQ(one, (E::BroadcastState{true, false, std::nullopt}));
    B twelve(12, 0);
    twelve[0] = 1;
    twelve[1] = 1;
    EXPECT_EQ((inner<E, E::BroadcastState>(decode(0x3F07, twelve))),
              (E::BroadcastState{true, false, std::nullopt}));

    // Bytes 0 and 1 are the flags, and a status follows from byte 2: state 2, big-endian id
    // 0x123456, a byte 1, six address bytes, then name length 3 and its bytes.
    const B with_status{1,    1,    2,    0x12, 0x34, 0x56, 1,   0xA1, 0xA2,
                        0xA3, 0xA4, 0xA5, 0xA6, 3,    'O',  'n', 'e'};
    const auto st = inner<E, E::BroadcastState>(decode(0x3F07, with_status));
    EXPECT_TRUE(st.scanning);
    ASSERT_TRUE(st.status);
    EXPECT_EQ(*st.status,
              (AuracastStatus{"One", 0x123456, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, 2, 1}));

    // Scan states 1 to 3 are kept; 4 and 0 read as 0.
    for (const auto& [byte, kept] : {std::pair{1, 1}, {2, 2}, {3, 3}, {4, 0}, {0, 0}}) {
        EXPECT_EQ((inner<E, E::ScanState>(decode(0x3E81, {static_cast<std::uint8_t>(byte)})).value),
                  kept);
    }
}

TEST(Vendor, SourceStatusAndInfo) {
    using E = TovraEvent;
    // The big-endian id 0x00002A = 42 is followed by 3, a signed 0xC4 = −60, 1 and six address
    // bytes. Name length 5 comes with no name bytes, so the name is empty; appending two bytes
    // gives "Hi".
    B source{0x00, 0x00, 0x2A, 3, 0xC4, 1, 1, 2, 3, 4, 5, 6, 5};
    EXPECT_EQ((inner<E, E::SourceFound>(decode(0x3E82, source)).source),
              (AuracastSource{"", 42, {1, 2, 3, 4, 5, 6}, 3, -60, 1}));
    source.push_back('H');
    source.push_back('i');
    EXPECT_EQ((inner<E, E::SourceFound>(decode(0x3E82, source)).source.name), "Hi");

    // State 9 is out of range and reads as 0. The 11 bytes hold no name bytes, and read from
    // offset 1 the same bytes are one short of the 12 needed.
    const B status{9, 0, 0, 7, 0, 1, 2, 3, 4, 5, 6};
    const auto s = inner<E, E::StatusChanged>(decode(0x3E83, status)).status;
    EXPECT_EQ(s.state, 0);  // out of range reads as idle
    EXPECT_EQ(s.broadcast_id, 7u);
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(AuracastStatus::parse_at(status, 1).error(), Error::too_short(12, 11));
    B named = status;
    named[0] = 5;
    named.insert(named.end(),
                 {4, 'A', 0xFF});  // name cut to the bytes present, invalid byte replaced
    // Name length 4 with only two bytes left cuts the name to 'A' and 0xFF, and 0xFF becomes
    // U+FFFD.
    EXPECT_EQ(AuracastStatus::parse_at(named, 0)->name, "A\xEF\xBF\xBD");
    EXPECT_EQ(AuracastStatus::parse_at(named, 0)->state, 5);

    // Name length 2 leaves the trailing 'x' unread, and both commands decode the payload alike.
    const B info{0x0F, 1, 0, 0x01, 0x02, 0x03, 1, 9, 8, 7, 6, 5, 4, 2, 'O', 'k', 'x'};
    const auto expected = AuracastInfo{"Ok", 0x010203, {9, 8, 7, 6, 5, 4}, true, false, 0x0F, 1};
    EXPECT_EQ((inner<E, E::Info>(decode(0x3F08, info)).info), expected);
    EXPECT_EQ((inner<E, E::Info>(decode(0x3E84, info)).info), expected);
}

TEST(Vendor, DeviceName) {
    using E = TovraEvent;
    // Unlike a status name, a second name longer than the bytes left comes out empty; the first
    // name still reads in full.
    const B cut{0x10, 2, 'H', 'Q', 3, 'M', 'y'};
    EXPECT_EQ((inner<E, E::Name>(decode(0x3F0D, cut)).name), (DeviceName{"HQ", "", 16}));
    const B full{0x10, 2, 'H', 'Q', 2, 'M', 'y'};
    EXPECT_EQ((inner<E, E::Name>(decode(0x3F0D, full)).name), (DeviceName{"HQ", "My", 16}));
    // One byte, the length, five name bytes and the second length byte make 8 needed, and only 3
    // are there.
    EXPECT_EQ(DeviceName::parse_at(B{0x10, 5, 'H'}, 0).error(), Error::too_short(8, 3));

    // A name-changed payload is a success byte followed by the same name layout.
    B changed{0};
    changed.insert(changed.end(), full.begin(), full.end());
    EXPECT_EQ((inner<E, E::NameChanged>(decode(0x3E85, changed))),
              (E::NameChanged{false, {"HQ", "My", 16}}));
    changed[0] = 1;
    EXPECT_TRUE((inner<E, E::NameChanged>(decode(0x3E85, changed)).success));
}

}  // namespace
}  // namespace tovra::protocol
