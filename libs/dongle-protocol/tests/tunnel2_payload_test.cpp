/*
 * Pins down the byte layout and check order of the tunnel payload codec by building buffers with
 * the Buf fixture and testing what each encoder emits and each decoder accepts or rejects. Shared
 * builders produce one valid buffer per status page, and each case changes a copy of that buffer
 * at one offset to trigger a single Violation. The status pages share the head written by
 * page_head, while events and replies are checked for exact length, code byte and field offsets.
 * Parse functions report which Violation fired, and for CORE and LEASE the matching decode
 * functions must fail on the same inputs.
 */
#include "tovra/dongle_protocol/tunnel2_payload.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"

namespace tovra::dongle_protocol::tunnel2_payload {
namespace {

using fixture::Buf;
using Bytes = std::vector<std::uint8_t>;
using V = Violation;

// Reference peer address in display order; WIRE below holds the same six bytes in the order they
// sit on the wire.
constexpr Address ADDR{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
// Wire order of ADDR: display bytes 1, 0, 2, then 5, 4, 3. So wire byte 0 is 0x34 (display byte 1)
// and wire byte 5 is 0x78 (display byte 3); the PeerFromWire cases confirm the same mapping.
const std::initializer_list<std::uint8_t> WIRE{0x34, 0x12, 0x56, 0xBC, 0x9A, 0x78};

// Writes the common status head: byte 0 is the STATUS code, byte 1 is the status (left zero),
// bytes 2..9 hold a 64-bit nonce and byte 10 holds the page number. Every other byte stays zero,
// which the page validators read as absent fields.
Buf page_head(std::size_t len, std::uint8_t page_no) {
    Buf p(len);
    p.u8(0, request::STATUS).u64(2, 0x0102030405060708ULL).u8(10, page_no);
    return p;
}

// Valid 35-byte CORE page: flag byte 12 set to 0x03 carries both the peer at 14..19 and the limits
// at 20..24, followed by caps at 25 and the open ticket at 27.
Buf core() {
    return page_head(35, page::CORE)
        .u8(12, 0x03)
        .put(14, WIRE)
        .u32(20, 500)
        .u8(24, 7)
        .u16(25, 0x3F)
        .u32(27, 99);
}

// Valid 40-byte TX page in state 1. Revision, next counter and grant end sit at 13, 17 and 21, and
// an accepted tuple (u32 at 25, u16 at 29) is enabled by the flag at byte 31. The pending pair at
// 32..39 stays zero.
Buf tx() {
    return page_head(40, page::TX)
        .u8(11, 1)
        .u32(13, 3)
        .u32(17, 20)
        .u32(21, 40)
        .u32(25, 19)
        .u16(29, 100)
        .u8(31, 1);
}

// Valid 40-byte LEASE page in state 2, carrying the lease id at 12, the holder at 16 and the
// address at 29..34.
Buf lease() {
    return page_head(40, page::LEASE).u8(11, 2).u32(12, 0x55).u64(16, 0xABCDEF).put(29, WIRE);
}

// Valid 32-byte TARGET page: schema, offered and identity kind are each 1 at 11..13, and the peer
// sits at 14..19. Route LE, ready 1, reason 0 and upgrade 1 fill 20..23, and a non-zero ticket
// sits at 24.
Buf target_offered() {
    return page_head(32, page::TARGET)
        .put(11, {1, 1, 1})
        .put(14, WIRE)
        .put(20, {ROUTE_LE, 1, 0, 1})
        .u32(24, 0x77);
}

// Minimal valid not-offered TARGET page: only schema 1 and reason 20 are set, and all identity,
// route, flag and ticket bytes stay zero.
Buf target_absent() {
    return page_head(32, page::TARGET).u8(11, 1).u8(22, 20);
}

TEST(TunnelPayload, RequestBuilders) {
    // Request builders emit integers little-endian: the nonce 0x0807060504030201 comes out as
    // bytes 1 through 8 after the command byte.
    EXPECT_EQ(nonce_request(request::CLOSE, 0x0807060504030201ULL),
              (Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Heartbeat layout is the command byte, the 8-byte nonce and then the 32-bit lease value, 13
    // bytes in all.
    EXPECT_EQ(lease_request(request::HEARTBEAT, 1, 0x0A0B0C0D),
              (Bytes{6, 1, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}));
    // Status request is 14 bytes: code 3, the nonce, the page byte (4 here for page::TARGET) and a
    // 32-bit value.
    EXPECT_EQ(status_request(1, page::TARGET, 0x01020304),
              (Bytes{3, 1, 0, 0, 0, 0, 0, 0, 0, 4, 4, 3, 2, 1}));
    // OPEN puts the peer in wire order at bytes 9..14 and the route at 15, in a 20-byte request.
    const auto with = open_request(1, ADDR, ROUTE_CLASSIC, 9);
    EXPECT_EQ(Bytes(with.begin() + 9, with.begin() + 15), Bytes(WIRE));
    EXPECT_EQ(with.size(), 20u);
    // Without a peer the address field is six zero bytes rather than omitted, so the route still
    // sits at byte 15.
    const auto without = open_request(1, std::nullopt, ROUTE_LE, 9);
    EXPECT_EQ(Bytes(without.begin() + 9, without.begin() + 15), Bytes(6, 0));
    EXPECT_EQ(without[15], ROUTE_LE);
}

// peer_from_wire reorders wire bytes into an Address and reports no peer for the all-zero and
// all-0xFF patterns. A single differing byte is enough to count as a real address.
TEST(TunnelPayload, PeerFromWire) {
    struct Case {
        Bytes wire;
        std::optional<Address> want;
    };
    // The last two cases show where one odd byte moves: wire byte 5 lands in display byte 3.
    const Case cases[] = {
        {WIRE, ADDR},
        {Bytes(6, 0), std::nullopt},
        {Bytes(6, 0xFF), std::nullopt},
        {{0, 0, 0, 0, 0, 1}, Address{0, 0, 0, 1, 0, 0}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}, Address{0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peer_from_wire(std::span<const std::uint8_t, 6>(c.wire.data(), 6)), c.want);
    }
}

// Each decoder accepts only its exact size: the valid buffer passes, while one byte short, one
// byte long and empty all fail. Sizes checked: reply 10, OPEN reply 14, CORE 35, TX 40, LEASE 40,
// TARGET 32, LINK_UP 32, LINK_DOWN 18, TX_ACCEPTED 24, CONTROL_COMPLETE 24.
TEST(TunnelPayload, FixedLengthReadersTakeExactlyTheirLength) {
    struct Case {
        const char* what;
        Buf valid;
        std::function<bool(const Bytes&)> reads;
    };
    const Case cases[] = {
        {"reply", Buf(10).put(0, {6, 3}),
         [](const Bytes& b) { return decode_reply(b).has_value(); }},
        {"OPEN reply", Buf(14).u8(0, 1),
         [](const Bytes& b) { return decode_open_reply(b).has_value(); }},
        {"CORE", core(), [](const Bytes& b) { return decode_core(b).has_value(); }},
        {"TX", tx(), [](const Bytes& b) { return decode_tx(b).has_value(); }},
        {"LEASE", lease(), [](const Bytes& b) { return decode_lease(b).has_value(); }},
        {"TARGET", target_offered(), [](const Bytes& b) { return parse_target(b).has_value(); }},
        {"LINK_UP", Buf(32).u8(0, event::LINK_UP),
         [](const Bytes& b) { return decode_link_up(b).has_value(); }},
        {"LINK_DOWN", Buf(18).u8(0, event::LINK_DOWN),
         [](const Bytes& b) { return decode_link_down(b).has_value(); }},
        {"TX_ACCEPTED", Buf(24).u8(0, event::TX_ACCEPTED),
         [](const Bytes& b) { return decode_tx_accepted(b).has_value(); }},
        {"CONTROL_COMPLETE", Buf(24).u8(0, event::CONTROL_COMPLETE),
         [](const Bytes& b) { return decode_control_complete(b).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes& v = c.valid;
        EXPECT_TRUE(c.reads(v));
        // Resizes a copy, so the case's valid buffer stays intact for the next check.
        EXPECT_FALSE(c.reads(Buf(c.valid).resize(v.size() - 1)));
        EXPECT_FALSE(c.reads(Buf(c.valid).resize(v.size() + 1)));
        EXPECT_FALSE(c.reads(Bytes{}));
    }
    // Events and the OPEN reply also need their code byte; a reply does not.
    EXPECT_FALSE(decode_link_up(Buf(32).u8(0, event::LINK_DOWN)));
    EXPECT_FALSE(decode_tx_accepted(Buf(24).u8(0, event::CONTROL_COMPLETE)));
    EXPECT_FALSE(decode_control_complete(Buf(24).u8(0, event::TX_ACCEPTED)));
    EXPECT_FALSE(decode_link_down(Buf(18).u8(0, 0)));
    EXPECT_FALSE(decode_open_reply(Buf(14).u8(0, 3)));
    // The reply decoder takes byte 0 as cmd and byte 1 as result; any values decode here.
    EXPECT_EQ(decode_reply(Buf(10).put(0, {6, 3})), (Reply{6, 3}));
    // debug_text renders both Reply fields as decimal numbers.
    EXPECT_EQ(debug_text(Reply{6, 3}), "Reply { cmd: 6, result: 3 }");
}

// The status head needs at least 11 bytes and the STATUS code at byte 0. Unlike the page readers
// it accepts longer buffers, such as the 35-byte CORE page, and returns status, nonce and page.
TEST(TunnelPayload, StatusHead) {
    EXPECT_EQ(decode_status_head(Buf(11).put(0, {3, 5}).u64(2, 42).u8(10, 4)),
              (StatusHead{5, 42, 4}));
    EXPECT_EQ(decode_status_head(core()), (StatusHead{0, 0x0102030405060708ULL, 0}));
    // Ten bytes stop short of the page byte at offset 10.
    EXPECT_FALSE(decode_status_head(Buf(10).u8(0, 3)));
    EXPECT_FALSE(decode_status_head(Buf(11).u8(0, 2)));
}

TEST(TunnelPayload, CorePage) {
    const auto c = parse_core(core());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->peer, ADDR);
    EXPECT_EQ(c->limit_value, 500u);
    EXPECT_EQ(c->limit_byte, 7);
    EXPECT_EQ(c->caps, 0x3F);
    EXPECT_EQ(c->open_ticket, 99u);

    struct Case {
        const char* what;
        Buf bytes;
        std::optional<V> error;
    };
    // The cases fix the check order. Length comes first, so an 11-byte refusal prefix still fails
    // as EXACT_PAYLOAD_LENGTH; then come code, page and status, with a wrong page reported ahead
    // of a non-OK status. Flag 0x01 guards the peer and 0x02 the limits, and an absent group must
    // be all zero: clearing only the 32-bit limit still leaves byte 24 set. A zero nonce is
    // accepted on CORE.
    const Case cases[] = {
        {"34 bytes", Buf(core()).resize(34), V::EXACT_PAYLOAD_LENGTH},
        {"a refusal prefix", Buf(core()).u8(1, 5).resize(11), V::EXACT_PAYLOAD_LENGTH},
        {"code", Buf(core()).u8(0, 4), V::WRONG_CODE},
        {"page", Buf(core()).u8(10, 1), V::WRONG_PAGE_FOR_PAYLOAD_TYPE},
        {"status", Buf(core()).u8(1, 1), V::NON_OK_STATUS_REQUIRES_PREFIX_ONLY},
        {"page before status", Buf(core()).u8(1, 1).u8(10, 3), V::WRONG_PAGE_FOR_PAYLOAD_TYPE},
        {"peer bytes without the flag", Buf(core()).u8(12, 0x02), V::ABSENT_PEER_MUST_BE_ZERO},
        {"limits without the flag", Buf(core()).u8(12, 0x01), V::ABSENT_LIMITS_MUST_BE_ZERO},
        {"limit byte alone without the flag", Buf(core()).u8(12, 0x01).u32(20, 0),
         V::ABSENT_LIMITS_MUST_BE_ZERO},
        {"both absent and zero",
         Buf(core()).u8(12, 0).put(14, {0, 0, 0, 0, 0, 0}).u32(20, 0).u8(24, 0), std::nullopt},
        {"zero nonce is fine here", Buf(core()).u64(2, 0), std::nullopt},
    };
    // Each error case compares the violation by name, and decode_core must also fail, so both
    // readers apply the same rules.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const auto r = parse_core(k.bytes);
        if (k.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(name(r.error()), name(*k.error));
            EXPECT_FALSE(decode_core(k.bytes));
        } else {
            EXPECT_TRUE(r) << name(r.error());
        }
    }
    // The peer flag with an all-zero or all-0xFF address reads as no peer.
    EXPECT_EQ(parse_core(Buf(core()).put(14, {0, 0, 0, 0, 0, 0}))->peer, std::nullopt);
    EXPECT_EQ(parse_core(Buf(core()).put(14, {255, 255, 255, 255, 255, 255}))->peer, std::nullopt);
}

// decode_tx reads revision, counters and the accepted tuple; a zero pending pair in state 1 reads
// as no pending value.
TEST(TunnelPayload, TxPage) {
    const auto t = decode_tx(tx());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->revision, 3u);
    EXPECT_EQ(t->next_counter, 20u);
    EXPECT_EQ(t->grant_end, 40u);
    EXPECT_EQ(t->accepted, (TxPage::Accepted{19, 100}));
    EXPECT_EQ(t->pending, std::nullopt);

    struct Case {
        const char* what;
        Buf bytes;
        bool reads;
    };
    // The accepted flag must be 0 or 1, and with 0 both the u32 at 25 and the u16 at 29 must be
    // zero. The pending pair at 32..39 is allowed in states 2 and 3, including a zero second word
    // in state 3. It is rejected in state 1 and in TX_STATE_DRAINED.
    const Case cases[] = {
        {"code", Buf(tx()).u8(0, 1), false},
        {"page", Buf(tx()).u8(10, 0), false},
        {"status", Buf(tx()).u8(1, 2), false},
        {"accepted flag 2", Buf(tx()).u8(31, 2), false},
        {"accepted counter without the flag", Buf(tx()).u8(31, 0).u16(29, 0), false},
        {"accepted length without the flag", Buf(tx()).u8(31, 0).u32(25, 0), false},
        {"no accepted tuple", Buf(tx()).u8(31, 0).u32(25, 0).u16(29, 0), true},
        {"pending pair in state 1", Buf(tx()).u32(36, 1), false},
        {"pending pair in state 2", Buf(tx()).u8(11, 2).u32(32, 8).u32(36, 9), true},
        {"pending pair in state 3", Buf(tx()).u8(11, 3).u32(32, 8), true},
        {"pending pair in state 4", Buf(tx()).u8(11, TX_STATE_DRAINED).u32(32, 8), false},
        {"failed", Buf(tx()).u8(11, TX_STATE_FAILED).u8(12, 17), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_tx(c.bytes).has_value(), c.reads);
    }
    // In state 2 the pending pair reads back as the u32 words at 32 and 36.
    EXPECT_EQ(decode_tx(Buf(tx()).u8(11, 2).u32(32, 8).u32(36, 9))->pending,
              (TxPage::Pending{8, 9}));
    // In state 5, byte 12 surfaces as the failure value.
    EXPECT_EQ(decode_tx(Buf(tx()).u8(11, 5).u8(12, 17))->failure, 17);
}

// parse_lease returns state, lease id, holder and address from the valid page.
TEST(TunnelPayload, LeasePage) {
    const auto l = parse_lease(lease());
    ASSERT_TRUE(l);
    EXPECT_EQ(l->state, 2);
    EXPECT_EQ(l->lease_id, 0x55u);
    EXPECT_EQ(l->holder, 0xABCDEFu);
    EXPECT_EQ(l->address, ADDR);

    struct Case {
        const char* what;
        Buf bytes;
        std::optional<V> error;
    };
    // With state 0, every byte from 12 through 35 must be zero, byte 35 included, while bytes
    // 36..39 are carried without a check. An all-zero state 0 page is valid, and a wrong code byte
    // reports WRONG_CODE as on CORE.
    const Case cases[] = {
        {"41 bytes", Buf(lease()).resize(41), V::EXACT_PAYLOAD_LENGTH},
        {"code", Buf(lease()).u8(0, 9), V::WRONG_CODE},
        {"page", Buf(lease()).u8(10, 4), V::WRONG_PAGE_FOR_PAYLOAD_TYPE},
        {"status", Buf(lease()).u8(1, 3), V::NON_OK_STATUS_REQUIRES_PREFIX_ONLY},
        {"state 0 with a lease", Buf(lease()).u8(11, 0), V::ABSENT_LEASE_MUST_BE_ZERO},
        {"state 0 with byte 35", Buf(page_head(40, page::LEASE)).u8(35, 1),
         V::ABSENT_LEASE_MUST_BE_ZERO},
        {"state 0, bytes 36 on carried", Buf(page_head(40, page::LEASE)).u32(36, 0xFFFFFFFF),
         std::nullopt},
        {"state 0, empty", page_head(40, page::LEASE), std::nullopt},
    };
    // As with CORE, each failing case must also make decode_lease fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = parse_lease(c.bytes);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(name(r.error()), name(*c.error));
            EXPECT_FALSE(decode_lease(c.bytes));
        } else {
            EXPECT_TRUE(r) << name(r.error());
        }
    }
}

// The offered page exposes flags, peer, route and ticket; the not-offered page reads as no peer
// but keeps its reason.
TEST(TunnelPayload, TargetPage) {
    const auto t = parse_target(target_offered());
    ASSERT_TRUE(t) << name(t.error());
    EXPECT_TRUE(t->offered);
    EXPECT_TRUE(t->ready);
    EXPECT_TRUE(t->upgrade);
    EXPECT_EQ(t->peer, ADDR);
    EXPECT_EQ(t->route, ROUTE_LE);
    EXPECT_EQ(t->ticket, 0x77u);
    // On a not-offered page, every identity, route, flag and ticket byte must be zero, and this
    // runs before the reason check. Ticket 1 with reason 19 reports ABSENT_MUST_BE_ZERO, while
    // reason 19 alone reports TARGET_INVALID_REASON. Bytes 28..31 are carried unchecked.
    const auto absent = parse_target(target_absent());
    ASSERT_TRUE(absent) << name(absent.error());
    EXPECT_FALSE(absent->offered);
    EXPECT_EQ(absent->peer, std::nullopt);
    EXPECT_EQ(absent->reason, 20);

    // Offered but not ready: a non-zero reason and no ticket.
    const auto busy = [] { return Buf(target_offered()).u8(21, 0).u8(22, 25).u32(24, 0); };
    struct Case {
        const char* what;
        Buf bytes;
        std::optional<V> error;
    };
    // TARGET checks for a zero nonce before the code byte and reports a wrong code as
    // WRONG_STATUS_COMMAND rather than WRONG_CODE. Offered, ready and upgrade must be 0 or 1,
    // routes 0 and 3 are unknown, and reasons 2 and 35 are unknown while 19, 20, 25 and 34 pass.
    // Identity kind 0 and all-zero or all-0xFF addresses are invalid. A ready target needs reason
    // 0 and a non-zero ticket; a busy one needs a non-zero reason and ticket 0.
    const Case cases[] = {
        {"33 bytes", Buf(target_offered()).resize(33), V::EXACT_PAYLOAD_LENGTH},
        {"zero nonce", Buf(target_offered()).u64(2, 0), V::ZERO_NONCE},
        {"zero nonce and wrong code", Buf(target_offered()).u64(2, 0).u8(0, 1), V::ZERO_NONCE},
        {"code", Buf(target_offered()).u8(0, 1), V::WRONG_STATUS_COMMAND},
        {"status", Buf(target_offered()).u8(1, 1), V::NON_OK_STATUS_REQUIRES_PREFIX_ONLY},
        {"page", Buf(target_offered()).u8(10, 0), V::WRONG_PAGE_FOR_PAYLOAD_TYPE},
        {"schema", Buf(target_offered()).u8(11, 2), V::TARGET_UNKNOWN_SCHEMA},
        {"offered 2", Buf(target_offered()).u8(12, 2), V::TARGET_NOT_BOOLEAN},
        {"ready 2", Buf(target_offered()).u8(21, 2), V::TARGET_NOT_BOOLEAN},
        {"upgrade 2", Buf(target_offered()).u8(23, 2), V::TARGET_NOT_BOOLEAN},
        {"reason 2", Buf(target_offered()).u8(22, 2), V::TARGET_UNKNOWN_REASON},
        {"reason 35", Buf(target_offered()).u8(22, 35), V::TARGET_UNKNOWN_REASON},
        {"identity kind 0", Buf(target_offered()).u8(13, 0), V::TARGET_INVALID_IDENTITY},
        {"zero address", Buf(target_offered()).put(14, {0, 0, 0, 0, 0, 0}),
         V::TARGET_INVALID_IDENTITY},
        {"0xFF address", Buf(target_offered()).put(14, {255, 255, 255, 255, 255, 255}),
         V::TARGET_INVALID_IDENTITY},
        {"route 3", Buf(target_offered()).u8(20, 3), V::TARGET_UNKNOWN_ROUTE},
        {"route 0", Buf(target_offered()).u8(20, 0), V::TARGET_UNKNOWN_ROUTE},
        {"ready with a reason", Buf(target_offered()).u8(22, 19), V::TARGET_INVALID_REASON},
        {"not ready without a reason", Buf(busy()).u8(22, 0), V::TARGET_INVALID_REASON},
        {"reason 0 and ticket 0", Buf(target_offered()).u32(24, 0), V::TARGET_INVALID_TICKET},
        {"not ready with a ticket", Buf(busy()).u32(24, 5), V::TARGET_INVALID_TICKET},
        {"offered, busy", busy(), std::nullopt},
        {"offered, every reason", Buf(busy()).u8(22, 34), std::nullopt},
        {"not offered, reason 19", Buf(target_absent()).u8(22, 19), V::TARGET_INVALID_REASON},
        {"not offered, identity kind 1", Buf(target_absent()).u8(13, 1),
         V::TARGET_ABSENT_MUST_BE_ZERO},
        {"not offered, an address", Buf(target_absent()).put(14, WIRE),
         V::TARGET_ABSENT_MUST_BE_ZERO},
        {"not offered, 0xFF address", Buf(target_absent()).put(14, {255, 255, 255, 255, 255, 255}),
         V::TARGET_ABSENT_MUST_BE_ZERO},
        {"not offered, route", Buf(target_absent()).u8(20, 1), V::TARGET_ABSENT_MUST_BE_ZERO},
        {"not offered, ready", Buf(target_absent()).u8(21, 1).u8(23, 1),
         V::TARGET_ABSENT_MUST_BE_ZERO},
        {"not offered, upgrade", Buf(target_absent()).u8(23, 1), V::TARGET_ABSENT_MUST_BE_ZERO},
        {"not offered, ticket", Buf(target_absent()).u32(24, 1), V::TARGET_ABSENT_MUST_BE_ZERO},
        {"not offered, ticket and reason", Buf(target_absent()).u32(24, 1).u8(22, 19),
         V::TARGET_ABSENT_MUST_BE_ZERO},
        {"not offered, trailing carried", Buf(target_absent()).u32(28, 0xFFFFFFFF), std::nullopt},
    };
    // Unlike CORE and LEASE, only parse_target is exercised on the failing cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = parse_target(c.bytes);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(name(r.error()), name(*c.error));
        } else {
            EXPECT_TRUE(r) << name(r.error());
        }
    }
}

// Fixes the numeric order of Violation: codes 0, 12 and 23 map to these names, so reordering the
// enum breaks this test.
TEST(TunnelPayload, ViolationNamesByCode) {
    EXPECT_EQ(name(static_cast<V>(0)), "EXACT_PAYLOAD_LENGTH");
    EXPECT_EQ(name(static_cast<V>(12)), "WRONG_PAGE_FOR_PAYLOAD_TYPE");
    EXPECT_EQ(name(static_cast<V>(23)), "TARGET_INVALID_TICKET");
}

// LINK_UP puts a u32 at 1 and a u64 at 5, then the wire-order address at 13..18. Two u16 follow at
// 19 and 21, a byte at 23, and u32 values at 24 and 28.
TEST(TunnelPayload, Events) {
    const auto up = decode_link_up(Buf(32)
                                       .u8(0, 1)
                                       .u32(1, 12)
                                       .u64(5, 0x99)
                                       .put(13, WIRE)
                                       .u16(19, 1000)
                                       .u16(21, 2)
                                       .u8(23, 3)
                                       .u32(24, 64)
                                       .u32(28, 5));
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, (LinkUp{12, 0x99, ADDR, 1000, 2, 3, 64, 5}));
    // An all-0xFF or all-zero address still decodes, just as no address.
    EXPECT_EQ(decode_link_up(Buf(32).u8(0, 1).put(13, {255, 255, 255, 255, 255, 255}))->address,
              std::nullopt);
    // For each event, a buffer that is all zero apart from the code byte still decodes, so the
    // body fields carry no zero or range checks.
    EXPECT_EQ(decode_link_up(Buf(32).u8(0, 1))->address, std::nullopt);

    // LINK_DOWN carries the code, a byte at 1, a u32 at 2, a u64 at 6 and a u32 at 14.
    EXPECT_EQ(*decode_link_down(Buf(18).u8(0, 2).u8(1, 3).u32(2, 4).u64(6, 5).u32(14, 6)),
              (LinkDown{3, 4, 5, 6}));
    // TX_ACCEPTED has u32 values at 1 and 5, a u16 at 9, u32 values at 11 and 15, a byte at 19 and
    // a u32 at 20.
    EXPECT_EQ(
        *decode_tx_accepted(
            Buf(24).u8(0, 3).u32(1, 7).u32(5, 9).u16(9, 100).u32(11, 1).u32(15, 20).u8(19, 4).u32(
                20, 8)),
        (TxAccepted{7, 9, 100, 1, 20, 4, 8}));
    // CONTROL_COMPLETE has a u32 at 1, a u64 at 5, bytes at 13 and 14, a u32 at 15, a byte at 19
    // and a u32 at 20.
    EXPECT_EQ(
        *decode_control_complete(
            Buf(24).u8(0, 4).u32(1, 7).u64(5, 0x1234).u8(13, 1).u8(14, 2).u32(15, 3).u8(19, 2).u32(
                20, 9)),
        (ControlComplete{7, 0x1234, 1, 2, 3, 2, 9}));
}

}  // namespace
}  // namespace tovra::dongle_protocol::tunnel2_payload
