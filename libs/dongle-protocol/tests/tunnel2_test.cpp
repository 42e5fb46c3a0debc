/*
 * Exercises the tunnel2 layer end to end: decode and encode of fixed-length reports, fragment
 * splitting a message into data reports, the host sender HostTx with its grant window and 32-bit
 * counter space, and the receiver RxStream that delivers reports in counter order. The report
 * helper builds a report that passes every check. Each table case breaks a field through Buf's
 * chained setters so that a chosen decode rule fires. Errors are matched by name so a failure
 * prints readable codes.
 */
#include "tovra/dongle_protocol/tunnel2.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "fixture.hpp"

namespace tovra::dongle_protocol::tunnel2 {
namespace {

using fixture::Buf;
using Bytes = std::vector<std::uint8_t>;
using E = DecodeError;
constexpr auto H2D = Direction::HostToDongle;
constexpr auto D2H = Direction::DongleToHost;

// A valid report: kind, stream and flags as given, `len` payload bytes 1, 2, 3…, counter 9,
// boot pair halves 0x11111111 and 0x22222222, ticket 5.
Buf report(Direction d, std::uint8_t kind, std::uint8_t stream, std::uint8_t flags,
           std::size_t len) {
    // Layout written here: byte 0 report id, 1 major, 2 kind, 3 stream, 4 to 7 counter, 8 flags, 9
    // payload length, 10 to 17 boot pair, 18 to 21 ticket, 22 onward payload, and the rest zero
    // padding.
    Buf r(REPORT_LEN);
    // The direction is added to 0x23, giving 0x23 for host-to-dongle and 0x24 for dongle-to-host,
    // which is what the two DIRECTION_REPORT_ID cases swap; the major byte is 2.
    r.put(0, {static_cast<std::uint8_t>(0x23 + static_cast<int>(d)), 2, kind, stream});
    r.u32(4, 9).u8(8, flags).u8(9, static_cast<std::uint8_t>(len));
    // The halves are stored little-endian, so the boot pair reads back as 0x2222222211111111 with
    // ticket 5, as the last check of the decode test shows.
    r.u32(10, 0x11111111).u32(14, 0x22222222).u32(18, 5);
    for (std::size_t i = 0; i < len; ++i) {
        // Payload byte i holds i + 1; at the 41-byte maximum the payload ends at byte 62, the last
        // byte of the report, which is why offset 62 counts as padding for shorter payloads.
        r.u8(22 + i, static_cast<std::uint8_t>(i + 1));
    }
    return r;
}

// Builds the same 1, 2, 3… sequence that report writes, so an accepted payload can be compared
// with message(length byte); values wrap past 255 because the element type is uint8_t.
Bytes message(std::size_t n) {
    Bytes m(n);
    std::iota(m.begin(), m.end(), std::uint8_t{1});
    return m;
}

// Each case breaks a rule of decode; the mixed group breaks two and shows which code wins: kind
// before length, padding before counter, boot pair before ticket, flags before empty data. From
// the table: flag bit 0 marks a first fragment and bit 1 a last, only host data may carry flags,
// host data that is not last must carry exactly 41 bytes, events only go dongle-to-host and need a
// ticket, and control may omit the ticket or the whole identity but not the boot pair alone.
TEST(TunnelReport, DecodeChecksInTableOrder) {
    struct Case {
        const char* what;
        Direction dir;
        Bytes bytes;
        std::optional<E> error;
    };
    const Case cases[] = {
        {"62 bytes", D2H, Buf(report(D2H, 1, 0, 0, 0)).resize(62), E::EXACT_REPORT_LENGTH},
        {"62 zero bytes", H2D, Bytes(62), E::EXACT_REPORT_LENGTH},
        {"64 bytes", D2H, Buf(report(D2H, 1, 0, 0, 0)).resize(64), E::EXACT_REPORT_LENGTH},
        {"0x23 from the dongle", D2H, report(H2D, 1, 0, 0, 0), E::DIRECTION_REPORT_ID},
        {"0x24 to the dongle", H2D, report(D2H, 1, 0, 0, 0), E::DIRECTION_REPORT_ID},
        {"major 1", D2H, Buf(report(D2H, 1, 0, 0, 0)).u8(1, 1), E::UNSUPPORTED_MAJOR},
        {"kind 0", D2H, report(D2H, 0, 0, 0, 0), E::UNKNOWN_KIND},
        {"kind 4", D2H, report(D2H, 4, 1, 0, 1), E::UNKNOWN_KIND},
        {"event to the dongle", H2D, report(H2D, 3, 1, 0, 1), E::EVENT_DIRECTION},
        {"stream 3", D2H, report(D2H, 2, 3, 0, 1), E::UNKNOWN_STREAM},
        {"control on stream 1", D2H, report(D2H, 1, 1, 0, 1), E::KIND_STREAM_MISMATCH},
        {"data on stream 0", D2H, report(D2H, 2, 0, 0, 1), E::KIND_STREAM_MISMATCH},
        {"event on stream 0", D2H, report(D2H, 3, 0, 0, 1), E::KIND_STREAM_MISMATCH},
        {"dongle data with flags 1", D2H, report(D2H, 2, 1, 1, 10), E::INVALID_FLAGS},
        {"control with flags 2", H2D, report(H2D, 1, 0, 2, 10), E::INVALID_FLAGS},
        {"host data with flags 4", H2D, report(H2D, 2, 1, 4, 41), E::INVALID_FLAGS},
        {"length 42", D2H, Buf(report(D2H, 1, 0, 0, 41)).u8(9, 42), E::PAYLOAD_LENGTH},
        {"empty data", D2H, report(D2H, 2, 1, 0, 0), E::EMPTY_DATA},
        {"empty event", D2H, report(D2H, 3, 2, 0, 0), E::EMPTY_EVENT},
        {"padding", D2H, Buf(report(D2H, 2, 1, 0, 10)).u8(62, 1), E::NONZERO_PADDING},
        {"padding right after the payload", D2H, Buf(report(D2H, 2, 1, 0, 10)).u8(32, 1),
         E::NONZERO_PADDING},
        {"counter 0", D2H, Buf(report(D2H, 1, 0, 0, 1)).u32(4, 0), E::ZERO_COUNTER},
        {"data without a boot pair", D2H, Buf(report(D2H, 2, 1, 0, 1)).u64(10, 0),
         E::ZERO_BOOT_PAIR},
        {"control, no boot pair, ticket 5", H2D, Buf(report(H2D, 1, 0, 0, 14)).u64(10, 0),
         E::ZERO_BOOT_PAIR},
        {"event without a ticket", D2H, Buf(report(D2H, 3, 1, 0, 3)).u32(18, 0), E::ZERO_SESSION},
        {"host data, not last, 10 bytes", H2D, report(H2D, 2, 1, 0, 10), E::NON_CANONICAL_FRAGMENT},
        {"host data, first only, 40 bytes", H2D, report(H2D, 2, 1, 1, 40),
         E::NON_CANONICAL_FRAGMENT},
        // Two checks broken: the earlier code of the table wins.
        {"kind 5 and length 60", D2H, Buf(report(D2H, 5, 0, 0, 0)).u8(9, 60), E::UNKNOWN_KIND},
        {"padding and counter 0", D2H, Buf(report(D2H, 2, 1, 0, 1)).u8(40, 9).u32(4, 0),
         E::NONZERO_PADDING},
        {"no boot pair and no ticket", D2H, Buf(report(D2H, 2, 1, 0, 1)).u64(10, 0).u32(18, 0),
         E::ZERO_BOOT_PAIR},
        {"flags and empty data", D2H, report(D2H, 2, 1, 3, 0), E::INVALID_FLAGS},
        // Accepted forms.
        {"control with no identity at all", H2D,
         Buf(report(H2D, 1, 0, 0, 14)).u64(10, 0).u32(18, 0), std::nullopt},
        {"control without a ticket", D2H, Buf(report(D2H, 1, 0, 0, 10)).u32(18, 0), std::nullopt},
        {"empty control", D2H, report(D2H, 1, 0, 0, 0), std::nullopt},
        {"host data, last, 10 bytes", H2D, report(H2D, 2, 1, 2, 10), std::nullopt},
        {"host data, first and last", H2D, report(H2D, 2, 1, 3, 5), std::nullopt},
        {"host data, middle, 41 bytes", H2D, report(H2D, 2, 1, 0, 41), std::nullopt},
        {"dongle data, 3 bytes", D2H, report(D2H, 2, 2, 0, 3), std::nullopt},
        {"event", D2H, report(D2H, 3, 1, 0, 24), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = decode(c.dir, c.bytes);
        if (c.error) {
            ASSERT_FALSE(r);
            // Errors are compared through name so a mismatch prints code names rather than
            // numbers.
            EXPECT_EQ(name(r.error()), name(*c.error));
        } else {
            ASSERT_TRUE(r) << name(r.error());
            // Byte 9 of the case is the payload length, so message(bytes[9]) is exactly the
            // payload the helper wrote; counter 9 also comes from the helper.
            EXPECT_EQ(r->payload, message(c.bytes[9]));
            EXPECT_EQ(r->kind, c.bytes[2]);
            EXPECT_EQ(r->stream, c.bytes[3]);
            EXPECT_EQ(r->flags, c.bytes[8]);
            EXPECT_EQ(r->counter, 9u);
        }
    }
    // The half at byte 10 becomes the low 32 bits: 0x11111111 and 0x22222222 give
    // 0x2222222211111111, with ticket 5.
    const auto r = decode(D2H, report(D2H, 2, 1, 0, 1));
    EXPECT_EQ(r->identity, (Identity{0x2222222211111111ULL, 5}));
}

// Casting raw values pins the enum's numbering: 0 is EXACT_REPORT_LENGTH and 15 is
// NON_CANONICAL_FRAGMENT. name also has an overload for SendBlock.
TEST(TunnelReport, ErrorNamesByCode) {
    EXPECT_EQ(name(static_cast<E>(0)), "EXACT_REPORT_LENGTH");
    EXPECT_EQ(name(E::NONZERO_PADDING), "NONZERO_PADDING");
    EXPECT_EQ(name(static_cast<E>(15)), "NON_CANONICAL_FRAGMENT");
    EXPECT_EQ(name(SendBlock::InFlight), "InFlight");
    EXPECT_EQ(name(SendBlock::NoGrant), "NoGrant");
    EXPECT_EQ(name(SendBlock::Drained), "Drained");
}

TEST(TunnelReportDeathTest, EncodingAnOverlongPayloadStopsTheProgram) {
    // The threadsafe style reruns the test binary for the child process instead of relying on a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Report r;
    r.kind = KIND_CONTROL;
    r.counter = 1;
    r.payload.assign(42, 0);
    // A 42-byte payload makes encode stop the program with this message; trimmed to 41 it is
    // accepted and byte 9 holds 41.
    EXPECT_DEATH(encode(Direction::HostToDongle, r), "tunnel2 payload over 41 bytes");
    r.payload.resize(41);
    EXPECT_EQ(encode(Direction::HostToDongle, r)[9], 41);
}

// fragment cuts a message into 41-byte data reports on stream 1, counting up from the given
// counter, with flags 1 on the first, 2 on the last, 3 for a lone piece and 0 in between. Worked:
// 100 bytes gives 41, 41, 18 with flags 1, 0, 2 and counters 7, 8, 9; 0 bytes gives no fragments.
TEST(TunnelReport, FragmentSizesAndFlags) {
    struct Case {
        std::size_t len;
        std::vector<std::size_t> sizes;
        std::vector<std::uint8_t> flags;
    };
    const Case cases[] = {
        {1, {1}, {3}},
        {41, {41}, {3}},
        {42, {41, 1}, {1, 2}},
        {82, {41, 41}, {1, 2}},
        {100, {41, 41, 18}, {1, 0, 2}},
        {0, {}, {}},
    };
    // The identity is carried into every fragment unchanged.
    const Identity id{0x0102030405060708ULL, 77};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        const auto m = message(c.len);
        const auto frags = fragment(m, id, 7);
        ASSERT_EQ(frags.size(), c.sizes.size());
        Bytes joined;
        for (std::size_t i = 0; i < frags.size(); ++i) {
            EXPECT_EQ(frags[i].payload.size(), c.sizes[i]);
            EXPECT_EQ(frags[i].flags, c.flags[i]);
            EXPECT_EQ(frags[i].counter, 7 + i);
            EXPECT_EQ(frags[i].identity, id);
            EXPECT_EQ(frags[i].kind, KIND_DATA);
            EXPECT_EQ(frags[i].stream, 1);
            joined.insert(joined.end(), frags[i].payload.begin(), frags[i].payload.end());
            // Every fragment is canonical on the wire.
            EXPECT_TRUE(decode(H2D, encode(H2D, frags[i])));
        }
        // Joining the payloads in order must give back the original message.
        EXPECT_EQ(joined, m);
    }
}

// grant_end is the last counter the sender may use, inclusive: with next 7, a 100-byte message
// needs counters 7 to 9, so grant end 8 blocks with NoGrant and 9 lets it through.
TEST(TunnelSender, WindowGrantsAndExhaustion) {
    const Identity id{0xAABBCCDD00112233ULL, 4};
    HostTx tx;
    tx.identity = id;
    tx.next = 7;
    tx.grant_end = 8;
    const auto m = message(100);

    // Grant end 8 cannot hold counters 7 to 9.
    EXPECT_EQ(tx.send(m).error(), SendBlock::NoGrant);
    // A blocked send leaves next and in_flight untouched.
    EXPECT_EQ(tx.next, 7u);
    EXPECT_FALSE(tx.in_flight);

    tx.grant_end = 9;
    const auto sent = tx.send(m);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 3u);
    const std::size_t sizes[] = {41, 41, 18};
    const std::uint8_t flags[] = {1, 0, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*sent)[i].counter, 7 + i);
        EXPECT_EQ((*sent)[i].payload.size(), sizes[i]);
        EXPECT_EQ((*sent)[i].flags, flags[i]);
        EXPECT_EQ((*sent)[i].identity, id);
    }
    // in_flight records the first and last counter of the sent message, and next moves one past
    // the last.
    EXPECT_EQ(tx.in_flight, (HostTx::Pending{7, 9}));
    EXPECT_EQ(tx.next, 10u);

    tx.grant_end = 100;
    // While a message is in flight further sends block even with a wide grant; once drained is
    // set, Drained is reported ahead of InFlight.
    EXPECT_EQ(tx.send(message(1)).error(), SendBlock::InFlight);
    tx.drained = true;
    EXPECT_EQ(tx.send(message(1)).error(), SendBlock::Drained);  // drained before in flight

    struct Case {
        const char* what;
        std::uint32_t next;
        std::uint32_t grant_end;
        bool drained;
        std::size_t len;
        std::optional<SendBlock> block;
        std::uint32_t next_after;
    };
    // next 0 counts as exhausted counter space and gives Drained. A message whose last counter
    // would pass 0xFFFFFFFF is refused with Drained and next kept, while one ending exactly on
    // 0xFFFFFFFF is sent and next wraps to 0. 123 bytes is three 41-byte reports, counters 1 to 3,
    // ending on grant 3; 124 bytes needs a fourth counter and gets NoGrant.
    const Case cases[] = {
        {"counters exhausted", 0, 0xFFFFFFFF, false, 1, SendBlock::Drained, 0},
        {"drained", 5, 100, true, 1, SendBlock::Drained, 5},
        {"last counter past 32 bits", 0xFFFFFFFF, 0xFFFFFFFF, false, 42, SendBlock::Drained,
         0xFFFFFFFF},
        {"the very last counter", 0xFFFFFFFF, 0xFFFFFFFF, false, 41, std::nullopt, 0},
        {"ends on the grant", 1, 3, false, 123, std::nullopt, 4},
        {"one past the grant", 1, 3, false, 124, SendBlock::NoGrant, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostTx t;
        t.next = c.next;
        t.grant_end = c.grant_end;
        t.drained = c.drained;
        const auto r = t.send(message(c.len));
        if (c.block) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.block);
            EXPECT_FALSE(t.in_flight);
        } else {
            ASSERT_TRUE(r);
            EXPECT_TRUE(t.in_flight);
        }
        EXPECT_EQ(t.next, c.next_after);
    }

    // After the last counter the sender stays drained once the message is acknowledged.
    HostTx last;
    last.next = 0xFFFFFFFF;
    last.grant_end = 0xFFFFFFFF;
    ASSERT_TRUE(last.send(message(3)));
    // Clearing in_flight stands for the acknowledgement; next is now 0, so the sender reports
    // Drained.
    last.in_flight.reset();
    EXPECT_EQ(last.send(message(3)).error(), SendBlock::Drained);

    // An empty message sends nothing and changes nothing.
    HostTx empty;
    empty.grant_end = 10;
    // An empty message succeeds with no reports at all.
    const auto none = empty.send({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Equality with a fresh HostTx shows next, in_flight and drained were left alone.
    EXPECT_EQ(empty, HostTx{.grant_end = 10});
}

TEST(TunnelReceiver, InOrderRepeatsAndGaps) {
    // The payload's first byte is the counter's low byte, so the returned bytes show which report
    // was delivered.
    const auto data = [](std::uint32_t counter) {
        Report r;
        r.kind = KIND_DATA;
        r.counter = counter;
        r.payload = {static_cast<std::uint8_t>(counter), 0xEE};
        return r;
    };
    RxStream rx;
    rx.expected = 5;
    // A counter below expected is a repeat: success with no bytes.
    const auto repeat = rx.push(data(4));
    ASSERT_TRUE(repeat);
    EXPECT_TRUE(repeat->empty());
    // A counter above expected is a Gap carrying the expected counter, and expected stays put.
    EXPECT_EQ(rx.push(data(6)).error(), RxStream::Gap{5});
    EXPECT_EQ(rx.expected, 5u);
    // The expected counter delivers its payload and advances expected by one.
    EXPECT_EQ(rx.push(data(5)).value(), (Bytes{5, 0xEE}));
    EXPECT_EQ(rx.expected, 6u);
    EXPECT_EQ(rx.push(data(6)).value(), (Bytes{6, 0xEE}));

    // A fresh stream expects 1; the last counter does not wrap the stream back to old ones.
    RxStream fresh;
    // A default RxStream expects counter 1, so 2 is a gap at 1.
    EXPECT_EQ(fresh.push(data(2)).error(), RxStream::Gap{1});
    RxStream top;
    top.expected = 0xFFFFFFFF;
    // After 0xFFFFFFFF is delivered, counter 1 is treated as a repeat rather than a new start.
    EXPECT_EQ(top.push(data(0xFFFFFFFF)).value().size(), 2u);
    EXPECT_TRUE(top.push(data(1)).value().empty());
}

}  // namespace
}  // namespace tovra::dongle_protocol::tunnel2
