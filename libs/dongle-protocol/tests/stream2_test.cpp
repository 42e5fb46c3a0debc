/*
 * Tests the second stream protocol's request builders, reply parsers and StreamLedger, which
 * tracks the parents queued for one batch. Helper functions build one valid record of each kind,
 * and the parse tables change one field at a time to check which error each parser returns and
 * which check wins when several fail. The ledger tests go through grants, queueing, FIFO receipts,
 * prefix recovery and finish, and check that a refused call leaves the ledger equal to a copy
 * taken before it. The last test runs random operations against a Model made of plain numbers and
 * requires that every named outcome occurred.
 */
#include "tovra/dongle_protocol/stream2.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "fixture.hpp"

namespace tovra::dongle_protocol::stream2 {
namespace {

using fixture::Buf;
using Bytes = std::vector<std::uint8_t>;
using K = StreamError::Kind;

// Valid enable reply: code 7, owner 0xA1 at offset 2, fixed bytes 2 and 1 at offsets 10–11, lease
// 5, logical 1024, native 250, then children, initial window, max window and slots at 20–23,
// next_hid 11, hid grant 40, deadline 300 and revision 6.
Buf enable_reply() {
    Buf r(ENABLE_REPLY_LEN);
    r.u8(0, 7).u64(2, 0xA1).put(10, {2, 1}).u32(12, 5).u16(16, 1024).u16(18, 250);
    r.put(20, {3, 2, 8, 4}).u32(24, 11).u32(28, 40).u16(32, 300).u32(34, 6);
    return r;
}

// Valid batch reply: code 8, owner at 2, fixed byte 2 at 10 and the state at 11, then lease, batch
// 3, planned 5000, accepted 1000, accepted parent 2, parent grant 4, revision 9 and slots 4 at
// offset 40.
Buf batch_reply() {
    Buf r(BATCH_REPLY_LEN);
    r.u8(0, 8).u64(2, 0xA1).put(10, {2, BATCH_STATE_ACTIVE}).u32(12, 5).u32(16, 3);
    r.u32(20, 5000).u32(24, 1000).u32(28, 2).u32(32, 4).u32(36, 9).u8(40, 4);
    return r;
}

// A capacity record has no status byte, so the owner sits at offset 1. Bytes 37 and 38 hold slots
// 4 and a fixed 2.
Buf capacity() {
    Buf r(CAPACITY_LEN);
    r.u8(0, 5).u64(1, 0xA1).u32(9, 5).u32(13, 3).u32(17, 2).u32(21, 4).u32(25, 30).u32(29, 60);
    r.u32(33, 9).put(37, {4, 2});
    return r;
}

// Result 0 at byte 17, with planned and accepted both 5000, so this done record is a complete
// success.
Buf done() {
    Buf r(DONE_LEN);
    r.u8(0, 6).u64(1, 0xA1).u32(9, 5).u32(13, 3).u8(17, 0).u32(18, 5000).u32(22, 5000).u32(26, 7);
    r.u32(30, 9);
    return r;
}

// A refusal is the reply code, a status byte, and the nonce as a little-endian u64 at offset 2.
Buf refusal(std::uint8_t code, std::uint8_t status, std::uint64_t nonce) {
    return Buf(REFUSAL_LEN).u8(0, code).u8(1, status).u64(2, nonce);
}

// Reduces a result to its error, so tables can write success as an empty optional.
template <typename T>
std::optional<StreamError> error_of(const std::expected<T, StreamError>& r) {
    if (r) {
        return std::nullopt;
    }
    return r.error();
}

struct ParseCase {
    const char* what;
    Bytes bytes;
    std::optional<StreamError> error;
};

TEST(StreamMessages, InteriorImage) {
    struct Case {
        std::uint16_t logical, native;
        std::optional<std::uint16_t> want;
    };
    // Each case pairs a logical and native size with the expected interior size, or empty where
    // there is none. The edges are native 10 and 251, and logical 15 and 1024.
    const Case cases[] = {
        {1024, 250, 968},
        {1024, 251, 968},
        {1024, 10, 1010},
        {100, 30, 66},
        {20, 16, std::nullopt},  // room 7, step 8
        {1024, 9, std::nullopt},
        {1024, 7, std::nullopt},
        {1024, 252, std::nullopt},
        {13, 30, std::nullopt},
        {1025, 30, std::nullopt},
        {14, 10, std::nullopt},
        {15, 10, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interior_image(c.logical, c.native), c.want) << c.logical << ", " << c.native;
    }
}

TEST(StreamMessages, ErrorTexts) {
    // A refusal prints its status as two lowercase hex digits. Other kinds print their enumerator
    // name, and LIMITS is pinned to 27 so the enum numbering cannot shift unnoticed.
    EXPECT_EQ(StreamError::refused(0x05).message(), "REFUSED(0x05)");
    EXPECT_EQ(StreamError::refused(0xAB).message(), "REFUSED(0xab)");
    EXPECT_EQ(StreamError(K::STREAM_ENABLE38).message(), "STREAM_ENABLE38");
    EXPECT_EQ(StreamError(K::BATCH_REPLY_SCOPE_PREFIX).message(), "BATCH_REPLY_SCOPE_PREFIX");
    EXPECT_EQ(StreamError(K::LIMITS).message(), "LIMITS");
    EXPECT_EQ(static_cast<int>(K::LIMITS), 27);
}

TEST(StreamMessages, Requests) {
    // Code 7, then the nonce and the u32 argument little-endian, then a byte 2 and 1024 as 00 04,
    // then the fixed bytes 0x20 and 0x01.
    EXPECT_EQ(
        enable_request(0x0807060504030201ULL, 0x0D0C0B0A, 1024),
        (Bytes{7, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D, 2, 0x00, 0x04, 0x20, 0x01}));
    struct Case {
        std::uint64_t nonce;
        std::uint32_t lease, batch;
        std::uint8_t op;
        std::uint32_t value;
        std::optional<StreamError> error;
    };
    // BEGIN needs a nonzero value, while STATUS and CANCEL need 0, and op codes other than these
    // three are refused. A zero nonce, lease or batch gives BATCH_SCOPE before any operation
    // check.
    const Case cases[] = {
        {1, 1, 1, OP_BEGIN, 100, std::nullopt},
        {1, 1, 1, OP_STATUS, 0, std::nullopt},
        {1, 1, 1, OP_CANCEL, 0, std::nullopt},
        {1, 1, 1, OP_BEGIN, 0, K::BATCH_OPERATION},
        {1, 1, 1, OP_STATUS, 5, K::BATCH_OPERATION},
        {1, 1, 1, OP_CANCEL, 1, K::BATCH_OPERATION},
        {1, 1, 1, 0, 0, K::BATCH_OPERATION},
        {1, 1, 1, 4, 0, K::BATCH_OPERATION},
        {0, 1, 1, OP_BEGIN, 100, K::BATCH_SCOPE},
        {1, 0, 1, OP_BEGIN, 100, K::BATCH_SCOPE},
        {1, 1, 0, OP_BEGIN, 100, K::BATCH_SCOPE},
        {1, 1, 0, OP_BEGIN, 0, K::BATCH_SCOPE},  // scope before operation, whatever the operation
        {1, 1, 0, 9, 7, K::BATCH_SCOPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << " value " << c.value);
        const auto r = batch_request(c.nonce, c.lease, c.batch, c.op, c.value);
        EXPECT_EQ(error_of(r), c.error);
        if (r) {
            EXPECT_EQ(r->size(), BATCH_REQUEST_LEN);
        }
    }
}

// Runs a parse table and prints both outcomes by their message on a mismatch.
void run(const std::vector<ParseCase>& cases,
         const std::function<std::optional<StreamError>(const Bytes&)>& parse) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = parse(c.bytes);
        EXPECT_EQ(got, c.error) << (got ? got->message() : "parsed")
                                << " != " << (c.error ? c.error->message() : "parsed");
    }
}

TEST(StreamMessages, EnableReply) {
    const auto r = parse_enable_reply(enable_reply());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (EnableReply{0xA1, 5, 1024, 250, 3, 2, 8, 4, 11, 40, 300, 6}));
    EXPECT_EQ(debug_text(*r),
              "EnableReply { owner: 161, lease: 5, logical: 1024, native: 250, children: 3, "
              "initial_window: 2, max_window: 8, slots: 4, next_hid: 11, hid_grant: 40, "
              "deadline_ms: 300, revision: 6 }");

    // Only exactly 38 bytes parse. A reply with code 7 at refusal length is a refusal only when
    // both status and nonce are nonzero; otherwise it is SHORT_REFUSAL, and a refusal carrying the
    // batch code counts as a wrong length. Shape is checked before limits, as the "owner 0 and
    // slots 0" case shows. The hid grant may be as low as next_hid − 1, which is 10 when next_hid
    // is 11, but not 9.
    run(
        {
            {"refused", refusal(7, 0x05, 1), StreamError::refused(0x05)},
            {"refused, zero nonce", refusal(7, 0x05, 0), K::SHORT_REFUSAL},
            {"status 0", refusal(7, 0, 99), K::SHORT_REFUSAL},
            {"batch code in 10 bytes", refusal(8, 0x05, 1), K::STREAM_ENABLE38},
            {"37 bytes", Buf(enable_reply()).resize(37), K::STREAM_ENABLE38},
            {"39 bytes", Buf(enable_reply()).resize(39), K::STREAM_ENABLE38},
            {"empty", Bytes{}, K::STREAM_ENABLE38},
            {"code", Buf(enable_reply()).u8(0, 8), K::STREAM_ENABLE_SHAPE},
            {"status", Buf(enable_reply()).u8(1, 1), K::STREAM_ENABLE_SHAPE},
            {"byte 10", Buf(enable_reply()).u8(10, 1), K::STREAM_ENABLE_SHAPE},
            {"byte 11", Buf(enable_reply()).u8(11, 2), K::STREAM_ENABLE_SHAPE},
            {"children 0", Buf(enable_reply()).u8(20, 0), K::STREAM_ENABLE_SHAPE},
            {"slots 0", Buf(enable_reply()).u8(23, 0), K::STREAM_ENABLE_SHAPE},
            {"slots 5", Buf(enable_reply()).u8(23, 5), K::STREAM_ENABLE_SHAPE},
            {"initial window above max", Buf(enable_reply()).u8(21, 9), K::STREAM_ENABLE_SHAPE},
            {"owner 0", Buf(enable_reply()).u64(2, 0), K::STREAM_ENABLE_LIMITS},
            {"lease 0", Buf(enable_reply()).u32(12, 0), K::STREAM_ENABLE_LIMITS},
            {"logical 13", Buf(enable_reply()).u16(16, 13), K::STREAM_ENABLE_LIMITS},
            {"logical 1025", Buf(enable_reply()).u16(16, 1025), K::STREAM_ENABLE_LIMITS},
            {"native 8", Buf(enable_reply()).u16(18, 8), K::STREAM_ENABLE_LIMITS},
            {"native 9: no interior size", Buf(enable_reply()).u16(18, 9), K::STREAM_ENABLE_LIMITS},
            {"native 252", Buf(enable_reply()).u16(18, 252), K::STREAM_ENABLE_LIMITS},
            {"no interior size", Buf(enable_reply()).u16(16, 20).u16(18, 16),
             K::STREAM_ENABLE_LIMITS},
            {"next_hid 0", Buf(enable_reply()).u32(24, 0).u32(28, 0), K::STREAM_ENABLE_LIMITS},
            {"grant below next - 1", Buf(enable_reply()).u32(28, 9), K::STREAM_ENABLE_LIMITS},
            {"owner 0 and slots 0: shape first", Buf(enable_reply()).u64(2, 0).u8(23, 0),
             K::STREAM_ENABLE_SHAPE},
            {"grant next - 1", Buf(enable_reply()).u32(28, 10), std::nullopt},
            {"native 251", Buf(enable_reply()).u16(18, 251), std::nullopt},
            {"slots 1, logical 15, native 10",
             Buf(enable_reply()).u8(23, 1).u16(16, 15).u16(18, 10), std::nullopt},
            {"top counters", Buf(enable_reply()).u32(24, 0xFFFFFFFF).u32(28, 0xFFFFFFFE),
             std::nullopt},
        },
        [](const Bytes& b) { return error_of(parse_enable_reply(b)); });
}

TEST(StreamMessages, BatchReply) {
    const auto r = parse_batch_reply(batch_reply());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (BatchReply{0xA1, 1, 5, 3, 5000, 1000, 2, 4, 9, 4}));
    EXPECT_EQ(
        debug_text(*r),
        "BatchReply { owner: 161, state: 1, lease: 5, batch: 3, planned: 5000, accepted: 1000, "
        "accepted_parent: 2, parent_grant: 4, revision: 9, slots: 4 }");

    // Exactly 41 bytes. State 6 and slots 3 are shape errors. Zero scope ids, zero planned,
    // accepted above planned and accepted parent above parent grant fail the scope prefix. State 2
    // with accepted below planned is INCOMPLETE_SUCCESS, though shape errors still come first,
    // while state 5 passes with the same shortfall.
    run(
        {
            {"refused", refusal(8, 0x05, 1), StreamError::refused(0x05)},
            {"refused, zero nonce", refusal(8, 0x05, 0), K::SHORT_REFUSAL},
            {"status 0", refusal(8, 0, 1), K::SHORT_REFUSAL},
            {"opt-in code in 10 bytes", refusal(7, 0x05, 1), K::BATCH_REPLY41},
            {"40 bytes", Buf(batch_reply()).resize(40), K::BATCH_REPLY41},
            {"42 bytes", Buf(batch_reply()).resize(42), K::BATCH_REPLY41},
            {"code", Buf(batch_reply()).u8(0, 7), K::BATCH_REPLY_SHAPE},
            {"status", Buf(batch_reply()).u8(1, 3), K::BATCH_REPLY_SHAPE},
            {"byte 10", Buf(batch_reply()).u8(10, 0), K::BATCH_REPLY_SHAPE},
            {"state 6", Buf(batch_reply()).u8(11, 6), K::BATCH_REPLY_SHAPE},
            {"slots 3", Buf(batch_reply()).u8(40, 3), K::BATCH_REPLY_SHAPE},
            {"owner 0", Buf(batch_reply()).u64(2, 0), K::BATCH_REPLY_SCOPE_PREFIX},
            {"lease 0", Buf(batch_reply()).u32(12, 0), K::BATCH_REPLY_SCOPE_PREFIX},
            {"batch 0", Buf(batch_reply()).u32(16, 0), K::BATCH_REPLY_SCOPE_PREFIX},
            {"planned 0", Buf(batch_reply()).u32(20, 0).u32(24, 0), K::BATCH_REPLY_SCOPE_PREFIX},
            {"accepted above planned", Buf(batch_reply()).u32(24, 5001),
             K::BATCH_REPLY_SCOPE_PREFIX},
            {"parent above grant", Buf(batch_reply()).u32(28, 5), K::BATCH_REPLY_SCOPE_PREFIX},
            {"state 2 incomplete", Buf(batch_reply()).u8(11, 2), K::INCOMPLETE_SUCCESS},
            {"state 2 with shape error", Buf(batch_reply()).u8(11, 2).u8(40, 0),
             K::BATCH_REPLY_SHAPE},
            {"state 2 complete", Buf(batch_reply()).u8(11, 2).u32(24, 5000), std::nullopt},
            {"state 5", Buf(batch_reply()).u8(11, 5), std::nullopt},
        },
        [](const Bytes& b) { return error_of(parse_batch_reply(b)); });
}

TEST(StreamMessages, CapacityAndDone) {
    EXPECT_EQ(*parse_capacity(capacity()), (Capacity{0xA1, 5, 3, 2, 4, 30, 60, 9, 4}));
    EXPECT_EQ(*parse_done(done()), (BatchDone{0xA1, 5, 3, 0, 5000, 5000, 7, 9}));
    // Capacity must be exactly 39 bytes. Code, zero scope ids, slots above 4 and fixed byte 38 are
    // shape errors and win over grant errors. Slots 0 passes here, unlike in an enable reply.
    run(
        {
            {"38 bytes", Buf(capacity()).resize(38), K::CAPACITY39},
            {"40 bytes", Buf(capacity()).resize(40), K::CAPACITY39},
            {"code", Buf(capacity()).u8(0, 6), K::CAPACITY_SHAPE},
            {"owner 0", Buf(capacity()).u64(1, 0), K::CAPACITY_SHAPE},
            {"lease 0", Buf(capacity()).u32(9, 0), K::CAPACITY_SHAPE},
            {"batch 0", Buf(capacity()).u32(13, 0), K::CAPACITY_SHAPE},
            {"slots 5", Buf(capacity()).u8(37, 5), K::CAPACITY_SHAPE},
            {"fixed byte", Buf(capacity()).u8(38, 1), K::CAPACITY_SHAPE},
            {"parent above grant", Buf(capacity()).u32(17, 5), K::CAPACITY_GRANTS},
            {"next_hid 0", Buf(capacity()).u32(25, 0), K::CAPACITY_GRANTS},
            {"hid grant below next - 1", Buf(capacity()).u32(29, 28), K::CAPACITY_GRANTS},
            {"shape before grants", Buf(capacity()).u32(25, 0).u8(38, 0), K::CAPACITY_SHAPE},
            {"slots 0, grant next - 1", Buf(capacity()).u8(37, 0).u32(29, 29), std::nullopt},
        },
        [](const Bytes& b) { return error_of(parse_capacity(b)); });
    // Done must be exactly 34 bytes. A wrong code counts as a scope prefix error. Result 0 with
    // accepted below planned is INCOMPLETE_SUCCESS, while a failure result (3) may report any
    // smaller count.
    run(
        {
            {"33 bytes", Buf(done()).resize(33), K::DONE34},
            {"35 bytes", Buf(done()).resize(35), K::DONE34},
            {"code", Buf(done()).u8(0, 5), K::DONE_SCOPE_PREFIX},
            {"owner 0", Buf(done()).u64(1, 0), K::DONE_SCOPE_PREFIX},
            {"lease 0", Buf(done()).u32(9, 0), K::DONE_SCOPE_PREFIX},
            {"batch 0", Buf(done()).u32(13, 0), K::DONE_SCOPE_PREFIX},
            {"planned 0", Buf(done()).u32(18, 0).u32(22, 0), K::DONE_SCOPE_PREFIX},
            {"accepted above planned", Buf(done()).u32(22, 5001), K::DONE_SCOPE_PREFIX},
            {"success short", Buf(done()).u32(22, 4999), K::INCOMPLETE_SUCCESS},
            {"failure short", Buf(done()).u8(17, 3).u32(22, 10), std::nullopt},
        },
        [](const Bytes& b) { return error_of(parse_done(b)); });
}

// Builds a done record with the ledger's scope and planned count. Result 0 means success, and the
// revision is fixed at 1.
BatchDone done_for(const StreamLedger& l, std::uint32_t accepted_parent, std::uint32_t accepted,
                   std::uint8_t result = 0) {
    return BatchDone{l.owner(),   l.lease(), l.batch(),       result,
                     l.planned(), accepted,  accepted_parent, 1};
}

TEST(StreamLedger, SlotsAndGrants) {
    struct Case {
        std::uint8_t slots;
        std::size_t want;
    };
    // Slots outside 1–4 are clamped: 0 becomes 1 and 9 becomes 4. With planned and hid grant both
    // 1000, only the slot count stops the loop below.
    for (const auto c : {Case{0, 1}, Case{1, 1}, Case{4, 4}, Case{9, 4}}) {
        StreamLedger l(1, 2, 3, 1000, 1, 1000, c.slots);
        EXPECT_EQ(l.slots(), c.want);
        // A fresh ledger refuses every parent until a parent grant exists.
        EXPECT_FALSE(l.can_queue(10));
        EXPECT_EQ(l.queue(10, 1).error(), K::QUEUE_LIMIT);
        l.begin_grant(100);
        std::size_t admitted = 0;
        while (l.queue(10, 1)) {
            ++admitted;
        }
        EXPECT_EQ(admitted, c.want);
    }
    StreamLedger l(1, 2, 3, 1000, 1, 1000, 4);
    l.begin_grant(5);
    // begin_grant keeps the larger grant, so 2 after 5 leaves 5. raise_grants with lower values
    // leaves both grants unchanged, while the revision becomes 4.
    l.begin_grant(2);
    EXPECT_EQ(l.parent_grant(), 5u);
    l.raise_grants(4, 900, 3);
    EXPECT_EQ(l.hid_grant(), 1000u);
    EXPECT_EQ(l.parent_grant(), 5u);
    EXPECT_EQ(l.revision(), 4u);
}

TEST(StreamLedger, QueueCountersAndLimits) {
    StreamLedger l(1, 2, 3, 1000, 7, 9, 4);
    l.begin_grant(10);
    const auto p = l.queue(100, 100);
    ASSERT_TRUE(p);
    // Parent is {len, ordinal, first counter, last counter, bytes}. Len 100 takes (100 + 40) / 41
    // = 3 counters, so 7 to 9, and next_hid moves to 10.
    EXPECT_EQ(*p, (Parent{100, 1, 7, 9, 100}));
    EXPECT_EQ(l.next_hid(), 10u);

    // A hid grant of 8 leaves counters 7 and 8, too few for a three-counter parent.
    StreamLedger narrow(1, 2, 3, 1000, 7, 8, 4);
    narrow.begin_grant(10);
    EXPECT_FALSE(narrow.can_queue(100));
    EXPECT_EQ(narrow.queue(100, 100).error(), K::QUEUE_LIMIT);
    const auto empty = narrow.queue(0, 5);  // a len of 0 takes one counter
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->first, 7u);
    EXPECT_EQ(empty->last, 7u);

    struct Case {
        const char* what;
        std::uint32_t next_hid, hid_grant, planned;
        std::uint64_t len;
        std::uint32_t bytes;
        bool admitted;
    };
    // Bytes must be nonzero and fit within planned. Len 82 takes 2 counters: starting at
    // 0xFFFFFFFE the last counter would be 0xFFFFFFFF, which is never issued, while starting at
    // 0xFFFFFFFD it ends at 0xFFFFFFFE. Len ~0 needs more counters than exist.
    const Case cases[] = {
        {"no bytes", 1, 100, 100, 10, 0, false},
        {"bytes above planned", 1, 100, 100, 10, 101, false},
        {"bytes fill planned", 1, 100, 100, 10, 100, true},
        {"last counter is the top", 0xFFFFFFFE, 0xFFFFFFFF, 100, 82, 1, false},
        {"one below the top", 0xFFFFFFFD, 0xFFFFFFFF, 100, 82, 1, true},
        {"len past every counter", 1, 0xFFFFFFFF, 100, ~0ULL, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamLedger k(1, 2, 3, c.planned, c.next_hid, c.hid_grant, 1);
        k.begin_grant(1);
        // Copy used to check that a refused queue changes nothing.
        const StreamLedger before = k;
        const auto r = k.queue(c.len, c.bytes);
        EXPECT_EQ(r.has_value(), c.admitted);
        if (!r) {
            EXPECT_EQ(r.error(), K::QUEUE_LIMIT);
            EXPECT_EQ(k, before);
        }
    }
    // The parent grant covers ordinals, not counts: ordinal 2 needs a grant of 2.
    StreamLedger g(1, 2, 3, 1000, 1, 1000, 4);
    g.begin_grant(1);
    ASSERT_TRUE(g.queue(1, 1));
    EXPECT_FALSE(g.can_queue(1));
    g.begin_grant(2);
    EXPECT_TRUE(g.can_queue(1));
}

TEST(StreamLedger, ReceiptsPrefixesAndFinish) {
    const auto fresh = [] {
        StreamLedger l(0xA1, 5, 3, 300, 1, 1000, 4);
        l.begin_grant(10);
        return l;
    };
    StreamLedger l = fresh();
    // Planned 300, so three parents of 100 bytes fill it. A receipt must name the oldest parent's
    // exact counters and length.
    EXPECT_EQ(l.receipt(1, 1, 10).error(), K::NO_PENDING_RECEIPT);
    const auto a = *l.queue(100, 100);  // counters 1..3
    const auto b = *l.queue(41, 100);   // counter 4
    const auto c = *l.queue(42, 100);   // counters 5..6

    const StreamLedger before = l;
    EXPECT_EQ(l.receipt(1, 3, 99).error(), K::FIFO_RECEIPT_MISMATCH);  // another length
    EXPECT_EQ(l.receipt(4, 4, 41).error(), K::FIFO_RECEIPT_MISMATCH);  // not the oldest
    EXPECT_EQ(l, before);
    // The receipt returns the retired parent, adds its 100 bytes to receipted and sets
    // last_receipted to its ordinal 1.
    EXPECT_EQ(*l.receipt(1, 3, 100), a);
    EXPECT_EQ(l.receipted(), 100u);
    EXPECT_EQ(l.last_receipted(), 1u);

    // Recovering the current position retires nothing.
    EXPECT_EQ(l.recover_prefix(1, 100).value(), std::vector<Parent>{});
    struct Case {
        std::uint32_t accepted_parent, accepted;
        StreamError error;
    };
    // With last_receipted 1 and 100 bytes received, parent 0 or 99 bytes goes backwards and gives
    // PREFIX_ROLLBACK. Parent 4 is past the two still in flight and gives PREFIX_AHEAD. Parent 2
    // must bring the total to 200 and parent 3 to 300, so 150 and 200 give PREFIX_BYTES.
    for (const auto& k : {Case{0, 100, K::PREFIX_ROLLBACK}, Case{2, 99, K::PREFIX_ROLLBACK},
                          Case{4, 400, K::PREFIX_AHEAD}, Case{2, 150, K::PREFIX_BYTES},
                          Case{3, 200, K::PREFIX_BYTES}}) {
        SCOPED_TRACE(::testing::Message() << k.accepted_parent << ", " << k.accepted);
        const StreamLedger prior = l;
        EXPECT_EQ(l.recover_prefix(k.accepted_parent, k.accepted).error(), k.error);
        EXPECT_EQ(l, prior);
    }
    // Recovering to parent 2 with 200 bytes retires b alone, as a receipt for b would.
    EXPECT_EQ(l.recover_prefix(2, 200).value(), std::vector<Parent>{b});

    // One parent still in flight: a done record that includes it retires it.
    StreamLedger finishing = l;
    EXPECT_EQ(finishing.finish(done_for(l, 3, 300)).value(), std::vector<Parent>{c});
    EXPECT_TRUE(finishing.in_flight().empty());
    // Two parents beyond the last receipted one: PREFIX_AHEAD.
    StreamLedger ahead = l;
    EXPECT_EQ(ahead.finish(done_for(l, 4, 300)).error(), K::PREFIX_AHEAD);
    EXPECT_EQ(ahead, l);

    // Scope and result are checked before the counts.
    struct Done {
        const char* what;
        BatchDone done;
        StreamError error;
    };
    // Scope is checked first: the batch case also has a failing result but gives SCOPE_MISMATCH. A
    // nonzero result, or a planned count that differs from the ledger's, gives BATCH_FAILED
    // whatever the counts.
    const Done refusals[] = {
        {"owner", BatchDone{0xA2, 5, 3, 0, 300, 300, 3, 1}, K::SCOPE_MISMATCH},
        {"lease", BatchDone{0xA1, 6, 3, 0, 300, 300, 3, 1}, K::SCOPE_MISMATCH},
        {"batch", BatchDone{0xA1, 5, 4, 3, 300, 300, 3, 1}, K::SCOPE_MISMATCH},
        {"result", BatchDone{0xA1, 5, 3, 1, 300, 300, 3, 1}, K::BATCH_FAILED},
        {"result, any counts", BatchDone{0xA1, 5, 3, 7, 300, 0, 0, 1}, K::BATCH_FAILED},
        {"planned", BatchDone{0xA1, 5, 3, 0, 301, 300, 3, 1}, K::BATCH_FAILED},
    };
    for (const auto& d : refusals) {
        SCOPED_TRACE(d.what);
        StreamLedger k = l;
        EXPECT_EQ(k.finish(d.done).error(), d.error);
        EXPECT_EQ(k, l);
    }

    // Every parent receipted, then a done record at that position: success, nothing retired.
    StreamLedger all = l;
    ASSERT_TRUE(all.receipt(c.first, c.last, c.len));
    EXPECT_EQ(all.finish(done_for(all, 3, 300)).value(), std::vector<Parent>{});

    // Receipted short of planned: BATCH_INCOMPLETE, after the prefix was retired.
    StreamLedger shortfall(0xA1, 5, 3, 500, 1, 1000, 4);
    shortfall.begin_grant(10);
    ASSERT_TRUE(shortfall.queue(10, 100));
    ASSERT_TRUE(shortfall.queue(10, 100));
    auto partial = done_for(shortfall, 1, 100);
    EXPECT_EQ(shortfall.finish(partial).error(), K::BATCH_INCOMPLETE);
    EXPECT_EQ(shortfall.last_receipted(), 1u);
    EXPECT_EQ(shortfall.in_flight().size(), 1u);
}

// A small model of the ledger, kept as plain numbers, against which random operations are checked.
struct Model {
    // The fields are 64-bit, so a sum past 0xFFFFFFFF shows up as a value in the model instead of
    // wrapping.
    std::uint64_t owner = 0xA1;
    std::uint32_t lease = 5, batch = 3, planned = 0;
    std::uint64_t slots = 1, next_hid = 0, hid_grant = 0, parent_grant = 0, next_ordinal = 1;
    std::uint64_t queued = 0, receipted = 0, last_receipted = 0;
    std::vector<Parent> fifo;

    // Counters taken by one parent: 1 for len 0, otherwise len / 41 rounded up, so 41 takes 1, 42
    // and 82 take 2, and 83 takes 3.
    static std::uint64_t frags(std::uint64_t len) { return len == 0 ? 1 : (len + 40) / 41; }
};

// Checked after every step. In-flight parents have consecutive ordinals and contiguous counter
// ranges, starting just after last_receipted and ending just before next_hid. Byte totals stay in
// the order receipted ≤ queued ≤ planned, and the parent grant never falls.
void expect_invariants(const StreamLedger& l, std::uint32_t parent_grant_before) {
    const auto& f = l.in_flight();
    for (std::size_t i = 0; i < f.size(); ++i) {
        EXPECT_LE(f[i].first, f[i].last);
        if (i > 0) {
            EXPECT_EQ(f[i].ordinal, f[i - 1].ordinal + 1);
            EXPECT_EQ(f[i].first, f[i - 1].last + 1);
        }
    }
    if (!f.empty()) {
        EXPECT_EQ(f.front().ordinal, l.last_receipted() + 1);
        EXPECT_EQ(f.back().last + 1, l.next_hid());
        EXPECT_EQ(f.back().ordinal + 1, l.next_ordinal());
    }
    EXPECT_LE(l.receipted(), l.queued());
    EXPECT_LE(l.queued(), l.planned());
    EXPECT_LT(l.last_receipted(), l.next_ordinal());
    EXPECT_LE(f.size(), l.slots());
    EXPECT_GE(l.parent_grant(), parent_grant_before);
}

void expect_matches(const StreamLedger& l, const Model& m) {
    EXPECT_EQ(l.next_hid(), m.next_hid);
    EXPECT_EQ(l.hid_grant(), m.hid_grant);
    EXPECT_EQ(l.parent_grant(), m.parent_grant);
    EXPECT_EQ(l.next_ordinal(), m.next_ordinal);
    EXPECT_EQ(l.queued(), m.queued);
    EXPECT_EQ(l.receipted(), m.receipted);
    EXPECT_EQ(l.last_receipted(), m.last_receipted);
    EXPECT_EQ(std::vector<Parent>(l.in_flight().begin(), l.in_flight().end()), m.fifo);
}

TEST(StreamLedger, RandomOperationsAgainstAModel) {
    // The seed is fixed, so every run replays the same operations.
    std::mt19937_64 rng(0x5EED);
    const auto pick = [&](std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
    };
    // The lengths sit on either side of the 41-byte counter steps, plus 2^40, which needs more
    // counters than exist.
    const std::uint64_t lens[] = {0, 1, 40, 41, 42, 82, 83, 100, 500, 1024, 1ULL << 40};
    // What the rounds reached: each outcome by name, so a generator that stops reaching one fails.
    std::map<std::string, int> seen;
    for (int round = 0; round < 300; ++round) {
        Model m;
        m.planned = static_cast<std::uint32_t>(1 + pick(3000));
        // Slots from 0 to 6 go to the ledger unclamped, and the model then clamps them to 1–4 to
        // match.
        m.slots = pick(7);
        // Every fifth round starts just below 0xFFFFFFFF with the top grant, so the top-counter
        // refusal is reached. The other rounds get a hid grant from next_hid − 1 to next_hid + 58.
        const bool near_top = round % 5 == 0;
        m.next_hid = near_top ? 0xFFFFFFFFULL - pick(40) : 1 + pick(1000);
        m.hid_grant = near_top ? 0xFFFFFFFFULL : m.next_hid - 1 + pick(60);
        StreamLedger l(m.owner, m.lease, m.batch, m.planned, static_cast<std::uint32_t>(m.next_hid),
                       static_cast<std::uint32_t>(m.hid_grant), static_cast<std::uint8_t>(m.slots));
        m.slots = std::clamp<std::uint64_t>(m.slots, 1, 4);

        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " step " << step);
            const StreamLedger before = l;
            const Model prior = m;
            std::optional<StreamError> err;
            bool retired_on_error = false;
            switch (pick(6)) {
                case 0: {  // begin_grant
                    const auto g = static_cast<std::uint32_t>(pick(12));
                    l.begin_grant(g);
                    m.parent_grant = std::max<std::uint64_t>(m.parent_grant, g);
                    break;
                }
                case 1:
                case 2: {  // queue
                    const std::uint64_t len = lens[pick(std::size(lens))];
                    const auto bytes = static_cast<std::uint32_t>(pick(m.planned / 3 + 2));
                    const std::uint64_t last = m.next_hid + Model::frags(len) - 1;
                    // Queueing needs a free slot, the next ordinal within the parent grant,
                    // nonzero bytes, a last counter within the grant and below 0xFFFFFFFF, and
                    // room in planned. can_queue checks everything except the bytes.
                    const bool ok = m.fifo.size() < m.slots && m.next_ordinal <= m.parent_grant &&
                                    bytes != 0 && last <= m.hid_grant && last < 0xFFFFFFFFULL &&
                                    m.queued + bytes <= m.planned;
                    EXPECT_EQ(l.can_queue(len), m.fifo.size() < m.slots &&
                                                    m.next_ordinal <= m.parent_grant &&
                                                    last <= m.hid_grant && last < 0xFFFFFFFFULL);
                    const auto r = l.queue(len, bytes);
                    ASSERT_EQ(r.has_value(), ok);
                    if (ok) {
                        const Parent p{len, static_cast<std::uint32_t>(m.next_ordinal),
                                       static_cast<std::uint32_t>(m.next_hid),
                                       static_cast<std::uint32_t>(last), bytes};
                        EXPECT_EQ(*r, p);
                        m.fifo.push_back(p);
                        m.next_hid = last + 1;
                        ++m.next_ordinal;
                        m.queued += bytes;
                    } else {
                        err = r.error();
                    }
                    break;
                }
                case 3: {  // receipt: the oldest parent, sometimes disturbed
                    // With an empty FIFO an arbitrary parent is asked for. Disturbance 1 changes
                    // the length and 2 the first counter, while 0 and 3 leave the request exact.
                    Parent want = m.fifo.empty() ? Parent{10, 1, 1, 1, 1} : m.fifo.front();
                    const auto disturb = pick(4);
                    if (disturb == 1) {
                        want.len += 1;
                    } else if (disturb == 2) {
                        want.first += 1;
                    }
                    const auto r = l.receipt(want.first, want.last, want.len);
                    const bool ok = !m.fifo.empty() && disturb != 1 && disturb != 2;
                    ASSERT_EQ(r.has_value(), ok);
                    if (ok) {
                        EXPECT_EQ(*r, m.fifo.front());
                        m.receipted += m.fifo.front().bytes;
                        m.last_receipted = m.fifo.front().ordinal;
                        m.fifo.erase(m.fifo.begin());
                    } else {
                        err = r.error();
                        EXPECT_EQ(
                            err, m.fifo.empty() ? K::NO_PENDING_RECEIPT : K::FIFO_RECEIPT_MISMATCH);
                    }
                    break;
                }
                case 4:
                case 5: {  // recover_prefix or finish, with a position near the true one
                    // count may run up to two past the FIFO, ap drops by 2 in one draw of six, and
                    // acc shifts by −2 to +2 in one draw of three, so rollback, ahead and byte
                    // errors all occur. If ap would go below zero, the unsigned value wraps above
                    // 0xFFFFFFFF and is mapped to 0.
                    const std::uint64_t count = pick(m.fifo.size() + 2);
                    std::uint64_t bytes = m.receipted;
                    for (std::uint64_t i = 0; i < count && i < m.fifo.size(); ++i) {
                        bytes += m.fifo[i].bytes;
                    }
                    const std::int64_t skew = static_cast<std::int64_t>(pick(5)) - 2;
                    const std::uint64_t ap64 = m.last_receipted + count - (pick(6) == 0 ? 2 : 0);
                    const auto ap = static_cast<std::uint32_t>(ap64 > 0xFFFFFFFF ? 0 : ap64);
                    const auto acc = static_cast<std::uint32_t>(std::max<std::int64_t>(
                        0, static_cast<std::int64_t>(bytes) + (pick(3) == 0 ? skew : 0)));
                    // The model's answer for recover_prefix.
                    std::optional<StreamError> expect;
                    std::uint64_t n = 0;
                    // The model checks in the ledger's order: rollback, then ahead, then the byte
                    // sum.
                    if (ap < m.last_receipted || acc < m.receipted) {
                        expect = K::PREFIX_ROLLBACK;
                    } else if ((n = ap - m.last_receipted) > m.fifo.size()) {
                        expect = K::PREFIX_AHEAD;
                    } else {
                        std::uint64_t sum = m.receipted;
                        for (std::uint64_t i = 0; i < n; ++i) {
                            sum += m.fifo[i].bytes;
                        }
                        if (sum != acc) {
                            expect = K::PREFIX_BYTES;
                        }
                    }
                    // For finish, a scope or result error replaces whatever the counts would give,
                    // because the ledger checks those first.
                    const bool use_finish = pick(2) == 0;
                    BatchDone d{m.owner, m.lease, m.batch, 0, m.planned, acc, ap, 1};
                    const auto variant = pick(8);
                    if (use_finish && variant == 0) {
                        d.batch += 1;
                        expect = K::SCOPE_MISMATCH;
                    } else if (use_finish && variant == 1) {
                        d.result = 2;
                        expect = K::BATCH_FAILED;
                    }
                    const auto r = use_finish ? l.finish(d) : l.recover_prefix(ap, acc);
                    std::vector<Parent> want;
                    if (!expect) {
                        want.assign(m.fifo.begin(),
                                    m.fifo.begin() + static_cast<std::ptrdiff_t>(n));
                        m.fifo.erase(m.fifo.begin(),
                                     m.fifo.begin() + static_cast<std::ptrdiff_t>(n));
                        for (const auto& p : want) {
                            m.receipted += p.bytes;
                            m.last_receipted = p.ordinal;
                        }
                        // finish retires the prefix and then fails with BATCH_INCOMPLETE if
                        // parents remain or bytes fall short. That error alone leaves the ledger
                        // changed, hence retired_on_error.
                        if (use_finish && (!m.fifo.empty() || m.receipted != m.planned)) {
                            expect = K::BATCH_INCOMPLETE;
                            retired_on_error = true;
                        }
                    }
                    ASSERT_EQ(error_of(r), expect);
                    if (r) {
                        EXPECT_EQ(*r, want);
                    }
                    err = expect;
                    if (use_finish && !expect) {
                        seen["finished"]++;
                    }
                    break;
                }
            }
            // Counts each outcome by its message, plus whether the FIFO was full after a success.
            seen[err ? err->message() : "ok"]++;
            if (!err && l.in_flight().size() == l.slots()) {
                seen["full"]++;
            }
            expect_invariants(l, before.parent_grant());
            expect_matches(l, m);
            if (err && !retired_on_error) {
                EXPECT_EQ(l, before) << err->message();
                EXPECT_EQ(m.fifo, prior.fifo);
            }
            // Stops on the first failure, so later steps don't run from a state already known to
            // be wrong.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
    // Each of these outcomes must have occurred at least once across all rounds.
    for (const char* outcome :
         {"ok", "full", "finished", "QUEUE_LIMIT", "NO_PENDING_RECEIPT", "FIFO_RECEIPT_MISMATCH",
          "PREFIX_ROLLBACK", "PREFIX_AHEAD", "PREFIX_BYTES", "SCOPE_MISMATCH", "BATCH_FAILED",
          "BATCH_INCOMPLETE"}) {
        EXPECT_GT(seen[outcome], 0) << outcome;
    }
}

}  // namespace
}  // namespace tovra::dongle_protocol::stream2
