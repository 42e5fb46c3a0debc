/*
 * Tests the BR/EDR framing of GAIA packets and the streaming GaiaReader that finds frames in byte
 * chunks of any size. The cases fix the frame layout. It starts with a 0xFF start byte, a version
 * byte and a flags byte, where bit 0 adds a trailing XOR checksum and bit 1 selects a two-byte
 * big-endian length. The payload length, a big-endian vendor and command, and the payload follow,
 * then the optional checksum. Encoders are checked byte for byte and round-tripped through
 * decode_bredr. Reader tests feed the same streams split in many ways and expect the same packet
 * list and an empty buffer at the end.
 */
#include "tovra/protocol/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tovra::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes vendor, command and payload in that order and reorders them into GaiaPacket's
// payload-first aggregate layout.
GaiaPacket packet(std::uint16_t vendor, std::uint16_t command, Bytes payload) {
    return GaiaPacket{std::move(payload), vendor, command};
}

// Gives a deterministic, non-constant payload where byte i is (i*7+1) mod 256, so 1, 8, 15 and so
// on. At i = 146 this is 255, so any payload longer than 146 bytes contains the 0xFF start byte.
Bytes filled(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return b;
}

// Each case fixes the header bytes and total size. The base is 8 bytes of header and ids, plus 1
// for the checksum, plus 1 more once the payload exceeds 255 bytes and needs the two-byte length.
// For example, 256 bytes with a checksum gives flags 0x03, length 0x01 0x00 and a total of 10 +
// 256 = 266.
TEST(Frame, EncodesHeaderLengthFormAndChecksum) {
    struct Case {
        std::size_t payload;
        bool checksum;
        Bytes head;  // start, version, flags, length
        std::size_t total;
    };
    const Case cases[] = {
        {0, false, {0xFF, 0x01, 0x00, 0x00}, 8},
        {0, true, {0xFF, 0x01, 0x01, 0x00}, 9},
        {255, false, {0xFF, 0x01, 0x00, 0xFF}, 8 + 255},
        {255, true, {0xFF, 0x01, 0x01, 0xFF}, 9 + 255},
        {256, false, {0xFF, 0x01, 0x02, 0x01, 0x00}, 9 + 256},
        {256, true, {0xFF, 0x01, 0x03, 0x01, 0x00}, 10 + 256},
        {65535, true, {0xFF, 0x01, 0x03, 0xFF, 0xFF}, 10 + 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload << " bytes, checksum " << c.checksum);
        const auto p = packet(0x001D, 0x0A06, filled(c.payload));
        const Bytes frame = encode_bredr(p, c.checksum);
        ASSERT_EQ(frame.size(), c.total);
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), frame.begin()));
        // The vendor and command follow straight after the header, whose size is 4 or 5 bytes
        // depending on the length form.
        const std::size_t at = c.head.size();
        EXPECT_EQ(Bytes(frame.begin() + at, frame.begin() + at + 4),
                  (Bytes{0x00, 0x1D, 0x0A, 0x06}));
        if (c.checksum) {
            std::uint8_t x = 0;
            // The XOR of every byte before the last, start byte included, must equal the trailing
            // checksum.
            for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
                x ^= frame[i];
            }
            EXPECT_EQ(frame.back(), x);
        }
        // Decoding must give back the same packet and consume exactly the whole frame.
        const auto decoded = decode_bredr(frame);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->packet, p);
        EXPECT_EQ(decoded->consumed, frame.size());
    }
}

// Pins whole frames, including that encode_bredr_versioned writes the given version (4) into the
// second byte and that the checksum covers it.
TEST(Frame, EmptyPayloadFrameIsExact) {
    EXPECT_EQ(encode_bredr(packet(0x000A, 0x0300, {}), false),
              (Bytes{0xFF, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x03, 0x00}));
    EXPECT_EQ(encode_bredr_versioned(packet(0x001D, 0x0C02, {0x07}), true, 4),
              (Bytes{0xFF, 0x04, 0x01, 0x01, 0x00, 0x1D, 0x0C, 0x02, 0x07,
                     0xFF ^ 0x04 ^ 0x01 ^ 0x01 ^ 0x1D ^ 0x0C ^ 0x02 ^ 0x07}));
}

TEST(Frame, DecodeErrors) {
    // FF 01 01 00 | 00 1D 0B 03 has the checksum 0xEA.
    const Bytes summed{0xFF, 0x01, 0x01, 0x00, 0x00, 0x1D, 0x0B, 0x03, 0xEA};
    // Confirms the reference frame is valid before its checksum is altered for the failure case.
    ASSERT_TRUE(decode_bredr(summed));
    EXPECT_EQ(decode_bredr(summed)->consumed, 9u);
    Bytes wrong_sum = summed;
    wrong_sum.back() = 0x05;

    struct Case {
        Bytes bytes;
        Error error;
        std::string message;
    };
    // A header needs 4 bytes, or 5 when flags bit 1 asks for a two-byte length. A first byte other
    // than 0xFF gives bad_start. Each error's message text is checked as well.
    const Case cases[] = {
        {{0xFF, 0x01, 0x00}, Error::too_short(4, 3), "buffer too short: need 4, have 3"},
        {{0xFF, 0x01, 0x02, 0x00}, Error::too_short(5, 4), "buffer too short: need 5, have 4"},
        // Declares 3 payload bytes and a checksum: the whole frame is 12 bytes.
        {{0xFF, 0x01, 0x01, 0x03, 0x00, 0x1D, 0x0B, 0x03, 0x01, 0x02},
         Error::too_short(12, 10),
         "buffer too short: need 12, have 10"},
        {{0x41, 0x01, 0x00, 0x00}, Error::bad_start(0x41), "bad start-of-frame byte: 0x41"},
        {{0x05, 0x01, 0x00, 0x00}, Error::bad_start(0x05), "bad start-of-frame byte: 0x05"},
        {wrong_sum, Error::checksum(0xEA, 0x05), "checksum mismatch: expected 0xea, got 0x05"},
    };
    for (const auto& c : cases) {
        const auto r = decode_bredr(c.bytes);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Only the message text of this malformed variant is checked, so no frame is needed.
    EXPECT_EQ(Error::malformed(malformed::multipoint_unknown).message(),
              "malformed message: multipoint: unknown type");
}

// The version byte is not validated, and the declared length alone decides how much is consumed.
// Here that is 4 header bytes + 4 ids + 1 payload byte = 9.
TEST(Frame, DecodeIgnoresVersionAndHonoursLongLengthFlag) {
    for (std::uint8_t version : {1, 3, 4}) {
        const Bytes frame{0xFF, version, 0x00, 0x01, 0x00, 0x1D, 0x0A, 0x80, 0x2A, 0x99};
        const auto r = decode_bredr(frame);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->packet, packet(0x001D, 0x0A80, {0x2A}));
        EXPECT_EQ(r->consumed, 9u);  // trailing byte left alone
    }
    // A two-byte length on a short payload is accepted on reading.
    const Bytes long_form{0xFF, 0x01, 0x02, 0x00, 0x02, 0x00, 0x1D, 0x00, 0x05, 0x31, 0x32};
    // Flags 0x02 with length 0x0002 gives 5 header bytes + 4 ids + 2 payload bytes = 11 consumed.
    const auto r = decode_bredr(long_form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packet.payload, (Bytes{0x31, 0x32}));
    EXPECT_EQ(r->consumed, 11u);
}

// The BLE form has no framing, only the big-endian vendor and command followed by the payload, so
// decoding needs at least the 4 id bytes.
TEST(Frame, UnframedForm) {
    const auto p = packet(0x001D, 0x0C02, {9, 8});
    EXPECT_EQ(encode_ble(p), (Bytes{0x00, 0x1D, 0x0C, 0x02, 9, 8}));
    EXPECT_EQ(decode_ble(encode_ble(p)), p);
    EXPECT_EQ(decode_ble(Bytes{0x00, 0x1D, 0x0C}).error(), Error::too_short(4, 3));
}

// ---- reader ----

std::vector<GaiaPacket> drain(GaiaReader& r) {
    // Calls next() until it returns nothing and collects every packet that is complete in the
    // reader's buffer.
    std::vector<GaiaPacket> out;
    while (auto p = r.next()) {
        out.push_back(std::move(*p));
    }
    return out;
}

std::vector<GaiaPacket> sample_packets() {
    // Mixes both vendors, an empty payload, the long length form and payloads containing 0xFF,
    // which must not be taken as new frames.
    return {
        packet(0x001D, 0x0B03, {}),
        packet(0x001D, 0x3F00, {0xF1, 0x06, 0x01, 0xFD}),
        packet(0x000A, 0x8300, {0x00, 0x01, 0x02, 0x03}),
        packet(0x001D, 0x0D02, filled(300)),  // two-byte length, contains 0xFF bytes
        packet(0x001D, 0x1880, {0xFF, 0xFF, 0xFF}),
    };
}

// Concatenates the frames with the checksum alternating off and on, starting with off, so the
// reader sees both flag settings back to back.
Bytes stream_of(const std::vector<GaiaPacket>& packets) {
    Bytes s;
    bool checksum = false;
    for (const auto& p : packets) {
        const Bytes f = encode_bredr(p, checksum);
        s.insert(s.end(), f.begin(), f.end());
        checksum = !checksum;
    }
    return s;
}

TEST(Reader, SplitAtEveryBoundaryYieldsSamePackets) {
    const auto packets = sample_packets();
    const Bytes stream = stream_of(packets);
    // cut runs from 0 to the full size inclusive, so an empty first push and an empty second push
    // are covered too. Every packet must come out once and in order, and nothing may stay
    // buffered.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        GaiaReader r;
        std::vector<GaiaPacket> got;
        r.push(std::span(stream).first(cut));
        for (auto& p : drain(r)) {
            got.push_back(std::move(p));
        }
        r.push(std::span(stream).subspan(cut));
        for (auto& p : drain(r)) {
            got.push_back(std::move(p));
        }
        ASSERT_EQ(got, packets) << "cut at " << cut;
        EXPECT_EQ(r.buffered(), 0u);
    }
    // One byte at a time.
    GaiaReader r;
    std::vector<GaiaPacket> got;
    for (std::uint8_t b : stream) {
        // Single-byte pushes make every frame wait through partial headers and partial payloads.
        r.push(std::span(&b, 1));
        for (auto& p : drain(r)) {
            got.push_back(std::move(p));
        }
    }
    EXPECT_EQ(got, packets);
}

TEST(Reader, Resynchronises) {
    const auto a = packet(0x001D, 0x0B03, {0x01});
    const auto b = packet(0x001D, 0x0A80, {0x02, 0x03});
    const Bytes fa = encode_bredr(a, true);
    const Bytes fb = encode_bredr(b, false);

    // Flipping the low bit of the checksum makes fa fail verification while its length still
    // parses.
    Bytes bad_sum = fa;
    bad_sum.back() ^= 0x01;

    struct Case {
        const char* name;
        Bytes prefix;
        std::vector<GaiaPacket> expected;
    };
    const Case cases[] = {
        {"garbage", {0x00, 0x01}, {b}},
        {"bad checksum", bad_sum, {b}},
        {"stray start byte", {0xFF}, {b}},
        {"good then garbage",
         [&] {
             Bytes x = fa;
             x.push_back(0x42);
             return x;
         }(),
         {a, b}},
    };
    // Each prefix comes before the good frame fb. With the stray 0xFF, the reader first sees a
    // candidate header built from fb's own bytes, FF FF 01 00, whose 9-byte frame fails its
    // checksum, and it must then find fb at the next start byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = c.prefix;
        s.insert(s.end(), fb.begin(), fb.end());
        GaiaReader r;
        r.push(s);
        EXPECT_EQ(drain(r), c.expected);
        EXPECT_EQ(r.buffered(), 0u);
    }
}

TEST(Reader, HalfFrameWaitsForTheRest) {
    // f is 8 + 20 = 28 bytes. After the first 10 arrive, the reader holds them all and yields
    // nothing until the remaining 18 come.
    const auto p = packet(0x001D, 0x0B05, filled(20));
    const Bytes f = encode_bredr(p, false);
    GaiaReader r;
    r.push(std::span(f).first(10));
    EXPECT_FALSE(r.next());
    EXPECT_EQ(r.buffered(), 10u);
    r.push(std::span(f).subspan(10));
    EXPECT_EQ(r.next(), p);
    EXPECT_FALSE(r.next());
}

TEST(Reader, DropsBytesBeforeAStartByteAtOnce) {
    GaiaReader r;
    // A mebibyte with no 0xFF is discarded as soon as it is pushed, and the repeated pushes below
    // must not pile up either.
    const Bytes junk(1 << 20, 0x5A);
    r.push(junk);
    EXPECT_FALSE(r.next());
    EXPECT_EQ(r.buffered(), 0u);
    for (std::size_t i = 0; i < 1024; ++i) {
        r.push(std::span(junk).first(1024));
    }
    EXPECT_EQ(r.buffered(), 0u);

    // After a start byte, at most one frame is held while it waits, however much follows.
    const Bytes longest_header{0xFF, 0x01, 0x03, 0xFF, 0xFF};
    // Declares the largest frame, with long length 0xFFFF and a checksum, so 10 + 65535 = 65545
    // bytes that the following 0x5A junk fills in about 64 pushes.
    r.push(longest_header);
    for (std::size_t i = 0; i < 1024; ++i) {
        r.push(std::span(junk).first(1024));
        while (r.next()) {
        }
        // The bound must hold while the frame is waiting and after it is completed and rejected.
        ASSERT_LE(r.buffered(), MAX_FRAME_BYTES);
    }
    EXPECT_EQ(r.buffered(), 0u);  // the frame failed its checksum and no start byte followed

    // A frame arriving afterwards is still found.
    const auto p = packet(0x001D, 0x0B03, {});
    // After the junk, the reader is back in a state where it decodes a fresh frame.
    r.push(encode_bredr(p, false));
    EXPECT_EQ(r.next(), p);
}

TEST(Reader, RandomChunkingOfMixedStream) {
    // The fixed seed makes both the stream and the chunking the same on every run.
    std::mt19937 rng(7);
    std::vector<GaiaPacket> packets;
    Bytes stream;
    for (int i = 0; i < 200; ++i) {
        // Junk is 0–3 bytes of 0x11, never 0xFF, so it cannot start a false frame. Payloads of
        // 0–599 bytes exercise both length forms.
        Bytes junk(rng() % 4, 0x11);
        stream.insert(stream.end(), junk.begin(), junk.end());
        auto p = packet(0x001D, static_cast<std::uint16_t>(rng()), filled(rng() % 600));
        const Bytes f = encode_bredr(p, rng() % 2 == 0);
        stream.insert(stream.end(), f.begin(), f.end());
        packets.push_back(std::move(p));
    }
    GaiaReader r;
    std::vector<GaiaPacket> got;
    for (std::size_t at = 0; at < stream.size();) {
        // Chunks are 1–700 bytes, clamped to what is left, so frames straddle chunk boundaries at
        // varied points.
        const std::size_t n = std::min<std::size_t>(1 + rng() % 700, stream.size() - at);
        r.push(std::span(stream).subspan(at, n));
        at += n;
        for (auto& p : drain(r)) {
            got.push_back(std::move(p));
        }
    }
    EXPECT_EQ(got, packets);
}

}  // namespace
}  // namespace tovra::protocol
