/*
 * Builds and parses the bytes exchanged with the dongle: VMU packets (an opcode, a big-endian
 * 16-bit length, then the data), the feature and output reports that carry commands and packets,
 * and the input reports whose length-prefixed payload holds a packet or a connect status.
 * packet_from_report chains parse_response and VmuPacket::decode, so a report yields a packet only
 * when both layers agree on the lengths. sync_id_for derives a nonzero 32-bit id from the image's
 * SHA-256, and the messages builders lay out the data of the packets the host sends.
 */
#include "tovra/dongle_dfu/frame.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tovra::dongle_dfu {

namespace {

// Big-endian: 0x1234 is pushed as 0x12 then 0x34.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// Three header bytes come before the data: two data bytes give the opcode, 0x00, 0x02 and then the
// two bytes. Data longer than 0xFFFF would not fit the length field, so the process aborts.
std::vector<std::uint8_t> VmuPacket::encode() const {
    if (data.size() > 0xFFFF) {
        std::fputs("VMU payload exceeds u16\n", stderr);
        std::abort();
    }
    std::vector<std::uint8_t> out;
    out.reserve(3 + data.size());
    out.push_back(opcode);
    put_u16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The length field must match the remaining byte count exactly, so trailing bytes and a short body
// are both rejected. The bytes 05 00 01 AA decode to opcode 5 with data {AA}.
std::optional<VmuPacket> VmuPacket::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 3) {
        return std::nullopt;
    }
    const std::size_t len = (std::size_t{bytes[1]} << 8) | bytes[2];
    if (len != bytes.size() - 3) {
        return std::nullopt;
    }
    return VmuPacket{bytes[0], std::vector<std::uint8_t>(bytes.begin() + 3, bytes.end())};
}

// Only the first payload byte counts. An empty payload reads as UnexpectedError with raw 0, and
// any byte above 2, such as 7, keeps its value as Unknown(7).
ConnectStatus ConnectStatus::from_payload(std::span<const std::uint8_t> payload) {
    if (payload.empty()) {
        return {Kind::UnexpectedError, 0};
    }
    switch (payload[0]) {
        case 0:
            return {Kind::Success, 0};
        case 1:
            return {Kind::UnexpectedError, 1};
        case 2:
            return {Kind::AlreadyConnected, 2};
        default:
            return {Kind::Unknown, payload[0]};
    }
}

std::string ConnectStatus::debug() const {
    switch (kind) {
        case Kind::Success:
            return "Success";
        case Kind::UnexpectedError:
            return "UnexpectedError";
        case Kind::AlreadyConnected:
            return "AlreadyConnected";
        case Kind::Unknown:
            return "Unknown(" + std::to_string(raw) + ")";
    }
    return "Unknown";
}

std::string FrameError::debug() const {
    switch (kind) {
        case Kind::TooLong:
            return "TooLong(" + std::to_string(size) + ")";
        case Kind::WrongReportId:
            return "WrongReportId(" + std::to_string(byte) + ")";
        case Kind::BadLength:
            return "BadLength(" + std::to_string(byte) + ")";
    }
    return "BadLength";
}

// Byte 1 is always 0x01 and byte 2 holds the command; the remaining bytes stay zero.
CommandReport command_report(std::uint8_t command) {
    CommandReport r{};
    r[0] = COMMAND_REPORT_ID;
    r[1] = 0x01;
    r[2] = command;
    return r;
}

// Lays out the report id, a payload length byte, the payload, then zeros. A 249-byte chunk gives
// 250 bytes of DATA data and a 253-byte encoded packet, so byte 1 is 253.
std::expected<DataReport, FrameError> data_report(std::span<const std::uint8_t> payload) {
    if (payload.size() > MAX_DATA_PAYLOAD) {
        return std::unexpected(FrameError::too_long(payload.size()));
    }
    DataReport r{};
    r[0] = DATA_REPORT_ID;
    r[1] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), r.begin() + 2);
    return r;
}

// The returned span points into report, so it is valid only as long as the report's storage lives.
// Bytes after the n payload bytes are ignored. An empty report reads as report id 0, and a
// one-byte report as length 0.
std::expected<std::span<const std::uint8_t>, FrameError> parse_response(
    std::span<const std::uint8_t> report) {
    if (report.empty()) {
        return std::unexpected(FrameError::wrong_report_id(0));
    }
    if (report[0] != RESPONSE_REPORT_ID) {
        return std::unexpected(FrameError::wrong_report_id(report[0]));
    }
    if (report.size() < 2) {
        return std::unexpected(FrameError::bad_length(0));
    }
    const std::uint8_t n = report[1];
    if (n >= RESPONSE_LENGTH_LIMIT || report.size() < std::size_t{n} + 2) {
        return std::unexpected(FrameError::bad_length(n));
    }
    return report.subspan(2, n);
}

std::optional<VmuPacket> packet_from_report(std::span<const std::uint8_t> report) {
    auto payload = parse_response(report);
    if (!payload) {
        return std::nullopt;
    }
    return VmuPacket::decode(*payload);
}

// The first four digest bytes are read big-endian, so a digest starting 00 00 01 02 gives 258. A
// digest shorter than four bytes and an id of 0 both map to 1.
std::uint32_t sync_id_from_digest(std::span<const std::uint8_t> digest) {
    if (digest.size() < 4) {
        return 1;
    }
    const std::uint32_t id = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                             (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    // The dongle reads 0 as "no image".
    return id == 0 ? 1 : id;
}

std::uint32_t sync_id_for(std::span<const std::uint8_t> image) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_Digest(image.data(), image.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
        // Only an OpenSSL without SHA-256 gets here; nothing sensible can go on.
        std::fputs("SHA-256 unavailable\n", stderr);
        std::abort();
    }
    return sync_id_from_digest(std::span<const std::uint8_t>(digest.data(), len));
}

namespace messages {

// The id goes out as four big-endian bytes.
VmuPacket sync_req(std::uint32_t sync_id) {
    VmuPacket p{op::SYNC_REQ, {}};
    put_u32(p.data, sync_id);
    return p;
}

// Flag byte 1 marks the last chunk, which is the value Driver::dispatch checks before it queues
// LastDataSent.
VmuPacket data(bool last, std::span<const std::uint8_t> bytes) {
    VmuPacket p{op::DATA, {}};
    p.data.reserve(1 + bytes.size());
    p.data.push_back(last ? 1 : 0);
    p.data.insert(p.data.end(), bytes.begin(), bytes.end());
    return p;
}

// The flag is inverted: proceed sends 0, otherwise 1.
VmuPacket commit_cfm(bool proceed) {
    return VmuPacket{op::COMMIT_CFM, {static_cast<std::uint8_t>(proceed ? 0 : 1)}};
}

// The code goes out as two big-endian bytes.
VmuPacket errorwarn_res(std::uint16_t code) {
    VmuPacket p{op::ERROR_WARN_RES, {}};
    put_u16(p.data, code);
    return p;
}

// A set flag sends 2, otherwise 0.
VmuPacket transfer_complete_res(bool flag) {
    return VmuPacket{op::TRANSFER_COMPLETE_RES, {static_cast<std::uint8_t>(flag ? 2 : 0)}};
}

}  // namespace messages

}  // namespace tovra::dongle_dfu
