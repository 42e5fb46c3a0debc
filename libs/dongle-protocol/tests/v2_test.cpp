/*
 * Covers the v2 control channel: encode_request building request frames, decode_inbound parsing
 * response and event frames, the record decoders for INFO, STATUS, PEER, COMPLETION and
 * LOCAL_MIC_MUTE payloads, and the text of their error messages. Frame errors carry a kind and the
 * offending value. Record errors are checked through message(), whose text is the expected string.
 * The helpers inbound and info_payload build valid inputs, which each case alters with Buf's
 * chained setters.
 */
#include "tovra/dongle_protocol/v2.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "fixture.hpp"

namespace tovra::dongle_protocol::v2 {
namespace {

using fixture::Buf;
using Bytes = std::vector<std::uint8_t>;
using FK = FrameError::Kind;

// A valid inbound frame with `len` payload bytes in a buffer of `size` bytes.
Buf inbound(std::size_t len, std::size_t size = REPORT_LEN) {
    // Layout: byte 0 report id, 1 major, 2 kind, 3 opcode, 4 to 5 request id 0x1234, 6 status, 7
    // payload length, 8 onward payload.
    Buf f(size);
    f.put(0, {INBOUND_REPORT_ID, MAJOR, KIND_RESPONSE, opcode::GET_STATUS}).u16(4, 0x1234);
    f.u8(7, static_cast<std::uint8_t>(len));
    // The copy stops at the buffer end, so a short buffer can still claim a length it cannot hold,
    // which the "55 in 62 bytes" case needs.
    for (std::size_t i = 0; i < len && 8 + i < size; ++i) {
        f.u8(8 + i, static_cast<std::uint8_t>(i + 1));
    }
    return f;
}

Buf info_payload() {
    // Builds an INFO record of INFO_MIN bytes; the fields read later sit at major 4, firmware 6 to
    // 8, variant 9, channel 10, trust 11, opaque12 at 12, build at 18, address at 22 and the codec
    // mask at 32.
    Buf p(INFO_MIN);
    p.put(0, {'T', 'O', 'V', 'R', 2, 0x55, 1, 4, 2, 1, 2, 3});
    p.u16(12, 0x0102).u16(14, 0x0304).u8(16, 9).u32(18, 4242);
    // These wire bytes read back as the address 12 34 56 78 9A BC.
    p.put(22, {0x34, 0x12, 0x56, 0xBC, 0x9A, 0x78});
    p.u32(28, (1U << 4) | (1U << 16)).u32(32, 0).u32(36, 7).u32(40, 1U << 10);
    return p;
}

// encode_request rejects request id 0 before looking at the length, then allows 0 to 55 payload
// bytes; 56 fails PayloadTooLong carrying the length.
TEST(ControlFrame, EncodeRequestChecksIdThenLength) {
    struct Case {
        std::uint16_t id;
        std::size_t len;
        std::optional<FrameError> error;
    };
    const Case cases[] = {
        {0, 0, FrameError{FK::ZeroRequestId, 0}},
        {0, 56, FrameError{FK::ZeroRequestId, 0}},  // both broken: the id is checked first
        {1, 55, std::nullopt},
        {1, 56, FrameError{FK::PayloadTooLong, 56}},
        {0xFFFF, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id << " len " << c.len);
        const Bytes payload(c.len, 0xAB);
        const auto r = encode_request(opcode::SET_MODE, c.id, payload);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            // Byte 7 holds the length, the payload starts at byte 8, and everything after it is
            // zero: 55 minus len zeros, so the frame is 63 bytes.
            EXPECT_EQ((*r)[7], c.len);
            EXPECT_EQ(std::count(r->begin() + 8, r->begin() + 8 + c.len, 0xAB), c.len);
            EXPECT_EQ(std::count(r->begin() + 8 + c.len, r->end(), 0), 55 - c.len);
        }
    }
}

// decode_inbound checks in this order: at least 8 bytes, report id, major, kind (only response or
// event pass), then a length of at most 55 that also fits the buffer. Each error carries the
// offending byte, or the buffer size for Truncated; the mixed cases show the earlier check wins.
TEST(ControlFrame, DecodeInboundChecksInOrder) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<FrameError> error;
    };
    const Case cases[] = {
        {"seven bytes", Bytes(7, 0x22), FrameError{FK::Truncated, 7}},
        {"empty", Bytes{}, FrameError{FK::Truncated, 0}},
        {"request id byte", Buf(inbound(0)).u8(0, 0x21), FrameError{FK::WrongReportId, 0x21}},
        {"id and kind both wrong", Buf(inbound(0)).u8(0, 0x23).u8(2, 1),
         FrameError{FK::WrongReportId, 0x23}},
        {"major 3", Buf(inbound(0)).u8(1, 3), FrameError{FK::UnsupportedMajor, 3}},
        {"kind 1", Buf(inbound(0)).u8(2, 1), FrameError{FK::WrongKind, 1}},
        {"kind 4", Buf(inbound(0)).u8(2, 4), FrameError{FK::WrongKind, 4}},
        {"55 in 62 bytes", inbound(55, 62), FrameError{FK::BadLength, 55}},
        {"length 56", inbound(56), FrameError{FK::BadLength, 56}},
        {"length 255", Buf(inbound(0)).u8(7, 255), FrameError{FK::BadLength, 255}},
        {"kind and length both wrong", Buf(inbound(56)).u8(2, 7), FrameError{FK::WrongKind, 7}},
        {"55 in 63 bytes", inbound(55), std::nullopt},
        {"header only", inbound(0, 8), std::nullopt},
        {"event", Buf(inbound(3)).u8(2, KIND_EVENT), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = decode_inbound(c.bytes);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error) << r.error().message();
        } else {
            ASSERT_TRUE(r) << r.error().message();
            // Accepted frames keep the counted payload and the request id from bytes 4 to 5.
            EXPECT_EQ(r->payload.size(), c.bytes[7]);
            EXPECT_EQ(r->request_id, 0x1234);
            EXPECT_EQ(r->kind, c.bytes[2]);
        }
    }
    // Bytes past the counted payload are not part of it.
    const auto r = decode_inbound(Buf(inbound(2)).u8(10, 0xEE).u8(6, 0x05));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, (Bytes{1, 2}));
    EXPECT_EQ(r->status, 0x05);
    EXPECT_EQ(r->opcode, opcode::GET_STATUS);
}

// Messages print values in decimal, so 0x23 shows as 35, and TooShort shows need and got.
TEST(ControlFrame, ErrorTexts) {
    // A default RecordError prints as TooShort, so only need and got are set.
    RecordError too_short;
    too_short.need = 44;
    too_short.got = 43;
    RecordError bad_value;
    bad_value.kind = RecordError::Kind::BadValue;
    bad_value.byte = 2;
    RecordError schema;
    schema.kind = RecordError::Kind::UnsupportedSchema;
    const std::pair<std::string, std::string> cases[] = {
        {FrameError{FK::PayloadTooLong, 56}.message(), "PayloadTooLong(56)"},
        {FrameError{FK::WrongKind, 1}.message(), "WrongKind(1)"},
        {FrameError{FK::WrongReportId, 0x23}.message(), "WrongReportId(35)"},
        {FrameError{FK::ZeroRequestId, 0}.message(), "ZeroRequestId"},
        {too_short.message(), "TooShort { need: 44, got: 43 }"},
        {RecordError{RecordError::Kind::BadMagic}.message(), "BadMagic"},
        {bad_value.message(), "BadValue(2)"},
        {schema.message(), "UnsupportedSchema(0)"},
    };
    for (const auto& [got, want] : cases) {
        EXPECT_EQ(got, want);
    }
}

// Every record decoder must accept its valid form and the same with 7 extra bytes, and reject one
// byte short and empty input with TooShort naming need and got.
TEST(ControlRecords, MinimumLengths) {
    struct Case {
        const char* what;
        std::size_t min;
        Buf valid;  // passes every other check of its record
        std::function<std::optional<RecordError>(const Bytes&)> decode;
    };
    // Turns any decode result into its error or nullopt, so decoders with different result types
    // fit one std::function.
    const auto err = [](auto r) -> std::optional<RecordError> {
        if (r) {
            return std::nullopt;
        }
        return r.error();
    };
    const Case cases[] = {
        {"INFO", INFO_MIN, info_payload(), [&](const Bytes& b) { return err(decode_info(b)); }},
        {"STATUS", STATUS_MIN, Buf(STATUS_MIN),
         [&](const Bytes& b) { return err(decode_status(b)); }},
        {"PEER", PEER_MIN, Buf(PEER_MIN), [&](const Bytes& b) { return err(decode_peer(b)); }},
        {"COMPLETION", COMPLETION_MIN, Buf(COMPLETION_MIN),
         [&](const Bytes& b) { return err(decode_completion(b)); }},
        {"LOCAL_MIC_MUTE", LOCAL_MIC_MUTE_MIN, Buf(LOCAL_MIC_MUTE_MIN).u8(0, 1),
         [&](const Bytes& b) { return err(decode_local_mic_mute(b)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.decode(c.valid), std::nullopt);
        EXPECT_EQ(c.decode(Buf(c.valid).resize(c.min + 7)), std::nullopt);  // the excess is ignored
        const auto short_by_one = c.decode(Buf(c.valid).resize(c.min - 1));
        ASSERT_TRUE(short_by_one);
        EXPECT_EQ(short_by_one->message(), "TooShort { need: " + std::to_string(c.min) +
                                               ", got: " + std::to_string(c.min - 1) + " }");
        // Empty input reports got 0.
        EXPECT_EQ(c.decode(Bytes{})->got, 0u);
    }
}

// decode_info checks length, then magic, then major; firmware of all 0xFF, address of all 0xFF and
// opaque12 of 0xFFFF read as absent.
TEST(ControlRecords, InfoChecksAndFields) {
    const auto info = decode_info(info_payload());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->firmware, (FirmwareBytes{1, 4, 2}));
    EXPECT_EQ(info->variant, 1);
    EXPECT_EQ(info->channel, 2);
    EXPECT_EQ(info->trust, 3);
    EXPECT_EQ(info->build, 4242u);
    EXPECT_EQ(info->address, (Address{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
    EXPECT_EQ(info->opaque12, 0x0102);

    struct Case {
        const char* what;
        Buf payload;
        std::string error;
    };
    const Case errors[] = {
        {"magic", Buf(info_payload()).u8(3, 'X'), "BadMagic"},
        {"major", Buf(info_payload()).u8(4, 3), "UnsupportedMajor(3)"},
        {"magic before major", Buf(info_payload()).u8(0, 0).u8(4, 3), "BadMagic"},
        {"short before magic", Buf(info_payload()).u8(0, 0).resize(43),
         "TooShort { need: 44, got: 43 }"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.what);
        const auto r = decode_info(c.payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }

    struct Firmware {
        std::uint8_t a, b, c;
        std::optional<FirmwareBytes> want;
    };
    const Firmware firmware[] = {
        {0xFF, 0xFF, 0xFF, std::nullopt},
        {0xFF, 0xFF, 0x00, FirmwareBytes{255, 255, 0}},
        {0, 0, 0, FirmwareBytes{0, 0, 0}},
    };
    for (const auto& f : firmware) {
        // Only 0xFF in all three firmware bytes is absent; partial 0xFF or all zeros stays a
        // value.
        EXPECT_EQ(decode_info(Buf(info_payload()).put(6, {f.a, f.b, f.c}))->firmware, f.want);
    }
    const auto absent =
        decode_info(Buf(info_payload()).put(22, {255, 255, 255, 255, 255, 255}).u16(12, 0xFFFF));
    EXPECT_EQ(absent->address, std::nullopt);
    EXPECT_EQ(absent->opaque12, std::nullopt);

    // Bits 0 and 11 up never list; 1, 3 and 10 do, ascending.
    const auto codecs = decode_info(
        Buf(info_payload()).u32(32, 0xFFFFF800U | 1U | (1U << 10) | (1U << 3) | (1U << 1)));
    // The mask at byte 32 lists codecs by bit number in ascending order, bits 1, 3 and 10 giving
    // Sbc, AptxHd and Swb; codec_from_byte maps 10 to Swb and 11 and 200 to Unknown.
    EXPECT_EQ(codecs->codecs(), (std::vector<Codec>{Codec::Sbc, Codec::AptxHd, Codec::Swb}));
    EXPECT_EQ(codec_from_byte(10), Codec::Swb);
    EXPECT_EQ(codec_from_byte(11), Codec::Unknown);
    EXPECT_EQ(codec_from_byte(200), Codec::Unknown);
}

// The validity mask at byte 4 gates three accessors: bit 7 the radio rate at 24, bit 8 the bitrate
// at 28, bit 10 remembered at 36. A gated value of all ones reads absent even with its bit set,
// while zero is a real value.
TEST(ControlRecords, StatusValidityAccessors) {
    struct Case {
        std::uint32_t valid;
        std::uint32_t rate, bitrate;
        std::uint16_t remembered;
        std::optional<std::uint32_t> want_rate, want_bitrate;
        std::optional<std::uint16_t> want_remembered;
    };
    const std::uint32_t all = (1U << 7) | (1U << 8) | (1U << 10);
    const Case cases[] = {
        {all, 48000, 320000, 3, 48000, 320000, 3},
        {0, 48000, 320000, 3, std::nullopt, std::nullopt, std::nullopt},
        {1U << 8 | 1U << 10, 48000, 320000, 3, std::nullopt, 320000, 3},
        {all, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, std::nullopt, std::nullopt, std::nullopt},
        {all, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "valid " << c.valid << " rate " << c.rate);
        const auto s = decode_status(Buf(STATUS_MIN)
                                         .u32(4, c.valid)
                                         .u32(24, c.rate)
                                         .u32(28, c.bitrate)
                                         .u16(36, c.remembered));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->radio_rate(), c.want_rate);
        EXPECT_EQ(s->bitrate(), c.want_bitrate);
        EXPECT_EQ(s->remembered(), c.want_remembered);
    }
    // Ungated fields: sequence u32 at 0, state u16 at 16, pending_id at 40, done_id at 42,
    // done_opcode at 44 and done_reason at 47.
    const auto s = decode_status(Buf(STATUS_MIN)
                                     .u32(0, 77)
                                     .u16(16, 0x1030)
                                     .u8(39, 1)
                                     .u16(40, 9)
                                     .u16(42, 8)
                                     .put(44, {0x10, 0, 1, 2}));
    EXPECT_EQ(s->sequence, 77u);
    EXPECT_EQ(s->state, 0x1030);
    EXPECT_EQ(s->pending_id, 9);
    EXPECT_EQ(s->done_id, 8);
    EXPECT_EQ(s->done_opcode, 0x10);
    EXPECT_EQ(s->done_reason, 2);
}

// read_address takes wire bytes in the order 1, 0, 2, 5, 4, 3: wire 34 12 56 BC 9A 78 becomes 12
// 34 56 78 9A BC, and wire FF FF FF FF FF FE becomes FF FF FF FE FF FF.
TEST(ControlRecords, AddressForms) {
    struct Case {
        Bytes wire;
        std::optional<Address> want;
    };
    const Case cases[] = {
        {{0x34, 0x12, 0x56, 0xBC, 0x9A, 0x78}, Address{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
        {{0, 0, 0, 0, 0, 0}, Address{}},  // only all 0xFF is absent here
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, Address{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_address(c.wire), c.want);
    }
    // Only the first six bytes count.
    EXPECT_EQ(read_address(Bytes{0x34, 0x12, 0x56, 0xBC, 0x9A, 0x78, 0xFF}),
              (Address{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
}

// PEER layout: flags at 0, transport at 1, address 2 to 7, name length at 8, name from 9. Flags
// 0x07 give connected, address and name; flags 0 give none of them, and flags 0x02 with an
// all-0xFF address still read it as absent.
TEST(ControlRecords, Peer) {
    const auto peer = [](std::uint8_t flags, std::uint8_t transport, std::uint8_t name_len,
                         std::initializer_list<std::uint8_t> name) {
        Buf p(PEER_MIN);
        p.put(0, {flags, transport, 0x34, 0x12, 0x56, 0xBC, 0x9A, 0x78, name_len});
        p.put(9, name);
        return decode_peer(p);
    };
    const auto full = peer(0x07, 2, 3, {'A', 'b', 'c'});
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->connected);
    EXPECT_EQ(full->name, "Abc");
    EXPECT_EQ(full->address, (Address{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
    EXPECT_EQ(full->transport, 2);

    const auto bare = peer(0x00, 9, 3, {'A', 'b', 'c'});
    EXPECT_FALSE(bare->connected);
    EXPECT_EQ(bare->name, std::nullopt);  // flag bit 2 clear, whatever the name bytes hold
    EXPECT_EQ(bare->address, std::nullopt);
    // Transport 9 reads as PEER_TRANSPORT_UNKNOWN; 2 and 5 pass through, and 255 also reads as 5.
    EXPECT_EQ(bare->transport, PEER_TRANSPORT_UNKNOWN);
    EXPECT_EQ(peer(0, 5, 0, {})->transport, 5);
    EXPECT_EQ(peer(0, 255, 0, {})->transport, 5);

    // A length of 200 reads the 40 name bytes, not past them.
    Buf long_name(PEER_MIN + 20);
    long_name.put(0, {0x04, 0, 0, 0, 0, 0, 0, 0, 200});
    for (std::size_t i = 0; i < 60; ++i) {
        long_name.u8(9 + i, static_cast<std::uint8_t>('a' + i % 26));
    }
    const auto capped = decode_peer(long_name);
    ASSERT_TRUE(capped->name);
    EXPECT_EQ(capped->name->size(), 40u);
    EXPECT_EQ(capped->name->substr(38), "mn");

    const auto absent =
        decode_peer(Buf(PEER_MIN).put(0, {0x02, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(absent->address, std::nullopt);
}

// Invalid UTF-8 in the name becomes U+FFFD, bytes EF BF BD: a cut sequence gives one replacement,
// while surrogate and overlong forms give one per byte.
TEST(ControlRecords, PeerNameInvalidUtf8IsReplaced) {
    struct Case {
        Bytes name;
        std::string want;
    };
    const Case cases[] = {
        {{'o', 'k'}, "ok"},
        {{0xC3, 0xA9}, "\xC3\xA9"},  // é
        {{'a', 0xFF, 'b'},
         "a\xEF\xBF\xBD"
         "b"},  // a stray byte
        {{0xE2, 0x82, 'x'},
         "\xEF\xBF\xBD"
         "x"},  // a cut sequence is one replacement
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
        {{0xF0, 0x9F, 0x8E, 0xA7}, "\xF0\x9F\x8E\xA7"},                // four bytes
        {{0xF0, 0x9F, 0x8E}, "\xEF\xBF\xBD"},                          // cut at the end
    };
    for (const auto& c : cases) {
        Buf p(PEER_MIN);
        // Flag 0x04 enables the name; byte 8 holds its length and the bytes are copied from offset
        // 9.
        p.u8(0, 0x04).u8(8, static_cast<std::uint8_t>(c.name.size()));
        std::copy(c.name.begin(), c.name.end(), p.b.begin() + 9);
        EXPECT_EQ(decode_peer(p)->name, c.want);
    }
}

TEST(ControlRecords, CompletionAndLocalMicMute) {
    // COMPLETION reads four single bytes and then a u32 at offset 4, in field order.
    const auto done = decode_completion(Buf(8).put(0, {0x10, 3, 1, 9}).u32(4, 0xDEADBEEF));
    EXPECT_EQ(*done, (Completion{0x10, 3, 1, 9, 0xDEADBEEF}));

    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;
    };
    // LOCAL_MIC_MUTE rejects schema byte 0 with UnsupportedSchema before looking at byte 1, where
    // 2 is a BadValue; the length check comes first of all.
    const Case errors[] = {
        {"enabled 2", {1, 2, 0, 0, 0, 0, 0, 0}, "BadValue(2)"},
        {"schema 0", {0, 1, 0, 0, 0, 0, 0, 0}, "UnsupportedSchema(0)"},
        {"schema before enabled", {0, 2, 0, 0, 0, 0, 0, 0}, "UnsupportedSchema(0)"},
        {"seven bytes", {1, 1, 0, 0, 0, 0, 0}, "TooShort { need: 8, got: 7 }"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.what);
        const auto r = decode_local_mic_mute(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Byte 4 holding 7 reads as absent, and byte 7 does not show up in the result.
    const auto m = decode_local_mic_mute(Bytes{1, 1, 1, 1, 7, 1, 3, 0xEE});
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (LocalMicMute{true, true, true, std::nullopt, true, 3}));
    // Value 2 in bytes 3 and 5 reads as false.
    const auto off = decode_local_mic_mute(Bytes{1, 0, 0, 2, 0, 2, 0, 0});
    EXPECT_EQ(*off, (LocalMicMute{false, false, false, false, false, 0}));
}

}  // namespace
}  // namespace tovra::dongle_protocol::v2
