/*
 * Tests the framing layer on its own: the packet builders and their wire encoding, wrapping a
 * packet in a DATA output report and reading it back, the fixed command reports, input report
 * checks made before the payload is read, connect status parsing, and how the sync id comes from
 * the image's SHA-256 digest. Expected bytes are written out directly. The sync id is compared
 * with what the openssl command line tool prints for temporary files holding random images.
 */
#include "tovra/dongle_dfu/frame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tovra::dongle_dfu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the dongle reads out of an output report 5.
std::optional<VmuPacket> packet_in_data_report(const DataReport& r) {
    // Byte 0 is the report id and byte 1 the payload length, so the packet is the r[1] bytes
    // starting at offset 2; the padding after them is ignored.
    return VmuPacket::decode(std::span<const std::uint8_t>(r).subspan(2, r[1]));
}

TEST(DongleFrames, EveryBuilderSurvivesPacketReportPacket) {
    const Bytes chunk(249, 0x5A);
    const struct {
        VmuPacket packet;
        Bytes wire;  // empty: only the round trip is checked
    } cases[] = {
        {messages::sync_req(0xDEADBEEF), {0x13, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}},
        {messages::data(true, Bytes{0xAA}), {0x04, 0x00, 0x02, 0x01, 0xAA}},
        {messages::data(false, chunk), {}},
        {messages::commit_cfm(true), {0x10, 0x00, 0x01, 0x00}},
        {messages::commit_cfm(false), {0x10, 0x00, 0x01, 0x01}},
        {messages::errorwarn_res(0x0081), {0x1F, 0x00, 0x02, 0x00, 0x81}},
        {messages::transfer_complete_res(false), {0x0C, 0x00, 0x01, 0x00}},
        {messages::transfer_complete_res(true), {0x0C, 0x00, 0x01, 0x02}},
        {messages::in_progress_res(), {0x0E, 0x00, 0x01, 0x00}},
        {messages::empty(op::ABORT_REQ), {0x07, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        // Converted to int so the trace shows the opcode as a number rather than a character.
        SCOPED_TRACE(int{c.packet.opcode});
        const auto wire = c.packet.encode();
        if (!c.wire.empty()) {
            EXPECT_EQ(wire, c.wire);
        }
        auto report = data_report(wire);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ((*report)[0], DATA_REPORT_ID);
        // The length byte equals the wire length.
        EXPECT_EQ((*report)[1], wire.size());
        EXPECT_EQ(packet_in_data_report(*report), c.packet);
        // The short ones also fit an input report, the way the dongle answers.
        if (wire.size() < RESPONSE_LENGTH_LIMIT) {
            Bytes in(2 + wire.size());
            in[0] = RESPONSE_REPORT_ID;
            in[1] = static_cast<std::uint8_t>(wire.size());
            std::copy(wire.begin(), wire.end(), in.begin() + 2);
            EXPECT_EQ(packet_from_report(in), c.packet);
        }
    }
    // The largest chunk fills the output report exactly.
    EXPECT_EQ(messages::data(true, chunk).encode().size(), MAX_DATA_PAYLOAD);
}

TEST(DongleFrames, OutputReportTakes253BytesAndRefuses254) {
    Bytes payload(253);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Payload byte i holds i + 1, so each position can be told apart.
        payload[i] = static_cast<std::uint8_t>(i + 1);
    }
    auto full = data_report(payload);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ((*full)[1], 253);
    // Index 254 holds payload[252], whose value is 253: the last payload byte lands at offset 2 +
    // 252.
    EXPECT_EQ((*full)[254], 253);

    payload.push_back(0);
    // One more byte is refused, and the error carries the rejected length.
    EXPECT_EQ(data_report(payload).error(), FrameError::too_long(254));
    EXPECT_EQ(FrameError::too_long(254).debug(), "TooLong(254)");

    auto small = data_report(Bytes{0x01, 0x00, 0x00});
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ((*small)[1], 3);
    // After the three payload bytes at offsets 2 to 4, everything up to DATA_REPORT_LEN is zero
    // padding.
    for (std::size_t i = 5; i < DATA_REPORT_LEN; ++i) {
        ASSERT_EQ((*small)[i], 0) << i;
    }
}

TEST(DongleFrames, CommandReportsAre63BytesWithTheCommandByte) {
    for (auto [report, cmd] : {std::pair{connect_command(), CMD_CONNECT},
                               std::pair{disconnect_command(), CMD_DISCONNECT}}) {
        // Report id 0x03, then 0x01, then the command byte, then zeros to the end.
        EXPECT_EQ(report[0], 0x03);
        EXPECT_EQ(report[1], 0x01);
        EXPECT_EQ(report[2], cmd);
        EXPECT_TRUE(std::all_of(report.begin() + 3, report.end(), [](auto b) { return b == 0; }));
    }
}

TEST(DongleFrames, InputReportsAreCheckedBeforeTheirPayloadIsRead) {
    const struct {
        const char* name;
        Bytes report;
        std::optional<FrameError> parse_error;  // none: parse_response gives a payload
        std::optional<VmuPacket> packet;
    } cases[] = {
        {"empty", {}, FrameError::wrong_report_id(0), {}},
        {"wrong id", {0x05, 0x04, 0x14, 0x00, 0x01, 0x03}, FrameError::wrong_report_id(5), {}},
        {"one byte", {0x06}, FrameError::bad_length(0), {}},
        {"length byte 12",
         Bytes{0x06, 0x0C, 0x14, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         FrameError::bad_length(12),
         {}},
        {"length past the end",
         {0x06, 0x05, 0x14, 0x00, 0x01, 0x03},
         FrameError::bad_length(5),
         {}},
        {"field disagrees with the length byte",
         {0x06, 0x05, 0x14, 0x00, 0x01, 0x03, 0x00},
         {},
         {}},
        {"too short for a packet", {0x06, 0x02, 0x14, 0x00}, {}, {}},
        {"empty payload", {0x06, 0x00}, {}, {}},
        {"sync answer", {0x06, 0x04, 0x14, 0x00, 0x01, 0x03}, {}, VmuPacket{0x14, {0x03}}},
        {"trailing bytes ignored",
         {0x06, 0x03, 0x12, 0x00, 0x00, 0xEE, 0xEE},
         {},
         VmuPacket{0x12, {}}},
        {"largest",
         {0x06, 0x0B, 0x1C, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
         {},
         VmuPacket{0x1C, {1, 2, 3, 4, 5, 6, 7, 8}}},
    };
    // In this table a length byte of 11 is accepted and 12 refused, and a length byte larger than
    // the bytes present is refused too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // When there is no parse error, parse_response returns exactly report[1] bytes.
        // packet_from_report can still give nothing when those bytes do not form a packet, as in
        // the disagreeing-field and too-short cases.
        auto parsed = parse_response(c.report);
        if (c.parse_error) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), *c.parse_error) << parsed.error().debug();
        } else {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->size(), c.report[1]);
        }
        // packet_from_report is checked for every case, including those parse_response already
        // refuses.
        EXPECT_EQ(packet_from_report(c.report), c.packet);
    }
}

TEST(DongleFrames, ConnectStatusFromEveryAnswer) {
    const struct {
        Bytes payload;
        ConnectStatus::Kind kind;
        const char* debug;
        bool accepted;
    } cases[] = {
        {{}, ConnectStatus::Kind::UnexpectedError, "UnexpectedError", false},
        {{0x00}, ConnectStatus::Kind::Success, "Success", true},
        {{0x01}, ConnectStatus::Kind::UnexpectedError, "UnexpectedError", false},
        {{0x02, 0x55}, ConnectStatus::Kind::AlreadyConnected, "AlreadyConnected", true},
        {{0x07}, ConnectStatus::Kind::Unknown, "Unknown(7)", false},
        {{0xFF}, ConnectStatus::Kind::Unknown, "Unknown(255)", false},
    };
    for (const auto& c : cases) {
        // Only Success and AlreadyConnected are accepted, and an empty payload counts as
        // UnexpectedError. An unlisted byte keeps its value in Unknown's debug text, and the 0x55
        // case shows bytes after the first are ignored.
        const auto s = ConnectStatus::from_payload(c.payload);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.debug(), c.debug);
        EXPECT_EQ(s.accepted(), c.accepted);
    }
    // [0x06, 0x00] is an empty answer.
    const Bytes empty_answer{0x06, 0x00};
    // Parsing that report gives an empty payload, which maps to UnexpectedError.
    EXPECT_EQ(ConnectStatus::from_payload(*parse_response(empty_answer)).kind,
              ConnectStatus::Kind::UnexpectedError);
}

std::string openssl_digest_prefix(const std::filesystem::path& file) {
    // With -r the hex digest is printed first, so its first 8 characters are the first four digest
    // bytes.
    const std::string cmd = "openssl dgst -sha256 -r '" + file.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    // On a popen failure or missing output the result is empty, and the caller's size check then
    // fails.
    if (!p) {
        return {};
    }
    char buf[256] = {};
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    return got ? std::string(buf, 8) : std::string();
}

TEST(DongleFrames, SyncIdIsTheDigestPrefixThatOpensslGives) {
    auto dir = std::filesystem::temp_directory_path() / ("dfu_sync_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A fixed seed makes the images the same on every run.
    std::mt19937 rng(7);
    // Sizes range from one byte to 1 MiB, with 249 and 250 on either side of the largest DATA
    // chunk.
    const std::size_t sizes[] = {1, 3, 249, 250, 102400, 1 << 20};
    for (std::size_t size : sizes) {
        Bytes image(size);
        for (auto& b : image) {
            b = static_cast<std::uint8_t>(rng());
        }
        const auto file = dir / ("image_" + std::to_string(size) + ".bin");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), image.size());
        const std::string hex = openssl_digest_prefix(file);
        ASSERT_EQ(hex.size(), 8u);
        const auto expected = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
        // An all-zero prefix would map to sync id 1 (see the next test), so this comparison needs
        // a non-zero one.
        ASSERT_NE(expected, 0u);
        EXPECT_EQ(sync_id_for(image), expected) << size;
        // SYNC_REQ carries it as the digest bytes themselves.
        const auto req = messages::sync_req(sync_id_for(image)).data;
        char wire[9];
        // The four SYNC_REQ payload bytes, printed as hex, must equal the digest prefix, so the id
        // goes on the wire most significant byte first.
        std::snprintf(wire, sizeof wire, "%02x%02x%02x%02x", req[0], req[1], req[2], req[3]);
        EXPECT_EQ(std::string(wire), hex);
    }
    std::filesystem::remove_all(dir);
}

TEST(DongleFrames, ADigestStartingWithFourZeroBytesGivesSyncIdOne) {
    // Only the first four bytes matter; the rest of the 32-byte digest is filler.
    Bytes digest(32, 0xAB);
    const struct {
        std::array<std::uint8_t, 4> prefix;
        std::uint32_t id;
    } cases[] = {
        {{0, 0, 0, 0}, 1},
        {{0, 0, 0, 1}, 1},
        {{0, 0, 0, 2}, 2},
        {{0, 0, 1, 0}, 0x100},
        {{0x80, 0, 0, 0}, 0x80000000},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        std::copy(c.prefix.begin(), c.prefix.end(), digest.begin());
        // The prefix is read big-endian, so {0,0,1,0} gives 0x100. The one exception is all zeros,
        // which becomes 1, so 0 is never used as an id.
        EXPECT_EQ(sync_id_from_digest(digest), c.id);
    }
}

}  // namespace
}  // namespace tovra::dongle_dfu
