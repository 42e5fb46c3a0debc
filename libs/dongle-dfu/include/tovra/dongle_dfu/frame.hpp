#pragma once
// The dongle's update frames: the three reports of its HID update collection, the upgrade (VMU)
// packets they carry, the host's message builders and the image's sync id. Pure functions over
// bytes; no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovra::dongle_dfu {

inline constexpr std::uint8_t COMMAND_REPORT_ID = 0x03;   // feature report, host to dongle
inline constexpr std::uint8_t DATA_REPORT_ID = 0x05;      // output report, host to dongle
inline constexpr std::uint8_t RESPONSE_REPORT_ID = 0x06;  // input report, dongle to host
inline constexpr std::size_t COMMAND_REPORT_LEN = 63;
inline constexpr std::size_t DATA_REPORT_LEN = 255;
inline constexpr std::size_t MAX_RESPONSE_REPORT_LEN = 13;
inline constexpr std::size_t MAX_DATA_PAYLOAD = 253;
// The length byte of an input report is below this.
inline constexpr std::size_t RESPONSE_LENGTH_LIMIT = 12;
inline constexpr std::uint8_t CMD_CONNECT = 0x02;
inline constexpr std::uint8_t CMD_DISCONNECT = 0x07;

using CommandReport = std::array<std::uint8_t, COMMAND_REPORT_LEN>;
using DataReport = std::array<std::uint8_t, DATA_REPORT_LEN>;

// Opcodes of the upgrade protocol that the dongle update uses.
namespace op {
inline constexpr std::uint8_t START_REQ = 0x01;
inline constexpr std::uint8_t START_CFM = 0x02;
inline constexpr std::uint8_t DATA_BYTES_REQ = 0x03;
inline constexpr std::uint8_t DATA = 0x04;
inline constexpr std::uint8_t ABORT_REQ = 0x07;
inline constexpr std::uint8_t ABORT_CFM = 0x08;
inline constexpr std::uint8_t TRANSFER_COMPLETE_IND = 0x0B;
inline constexpr std::uint8_t TRANSFER_COMPLETE_RES = 0x0C;
inline constexpr std::uint8_t IN_PROGRESS_RES = 0x0E;
inline constexpr std::uint8_t COMMIT_REQ = 0x0F;
inline constexpr std::uint8_t COMMIT_CFM = 0x10;
inline constexpr std::uint8_t ERROR_WARN_IND = 0x11;
inline constexpr std::uint8_t COMPLETE_IND = 0x12;
inline constexpr std::uint8_t SYNC_REQ = 0x13;
inline constexpr std::uint8_t SYNC_CFM = 0x14;
inline constexpr std::uint8_t START_DATA_REQ = 0x15;
inline constexpr std::uint8_t IS_VALIDATION_DONE_REQ = 0x16;
inline constexpr std::uint8_t IS_VALIDATION_DONE_CFM = 0x17;
inline constexpr std::uint8_t VERSION_REQ = 0x19;
inline constexpr std::uint8_t VERSION_CFM = 0x1A;
inline constexpr std::uint8_t VARIANT_REQ = 0x1B;
inline constexpr std::uint8_t VARIANT_CFM = 0x1C;
inline constexpr std::uint8_t ERROR_WARN_RES = 0x1F;
inline constexpr std::uint8_t COMMIT_OUTCOME = 0x25;
}  // namespace op

// The error code of ERROR_WARN_IND that says the dongle holds a different image's sync id.
inline constexpr std::uint16_t ERROR_SYNC_ID_DIFFERENT = 0x0081;

struct VmuPacket {
    std::uint8_t opcode = 0;
    std::vector<std::uint8_t> data;

    // Opcode, data length (u16 big-endian), data. Data longer than 65535 bytes is a programming
    // error and stops the process.
    std::vector<std::uint8_t> encode() const;
    // The packet whose wire form is exactly `bytes`; none when the length field disagrees.
    static std::optional<VmuPacket> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const VmuPacket&, const VmuPacket&) = default;
};

struct ConnectStatus {
    enum class Kind : std::uint8_t { Success, UnexpectedError, AlreadyConnected, Unknown };

    Kind kind = Kind::Success;
    std::uint8_t raw = 0;  // the status byte, for Unknown

    // From the connect answer's payload: empty is UnexpectedError.
    static ConnectStatus from_payload(std::span<const std::uint8_t> payload);
    bool accepted() const { return kind == Kind::Success || kind == Kind::AlreadyConnected; }
    // "Success", "UnexpectedError", "AlreadyConnected", "Unknown(7)".
    std::string debug() const;

    friend bool operator==(const ConnectStatus&, const ConnectStatus&) = default;
};

struct FrameError {
    enum class Kind : std::uint8_t { TooLong, WrongReportId, BadLength };

    Kind kind = Kind::TooLong;
    std::size_t size = 0;   // TooLong: the payload size
    std::uint8_t byte = 0;  // WrongReportId: the first byte; BadLength: the length byte

    static FrameError too_long(std::size_t size) { return {Kind::TooLong, size, 0}; }
    static FrameError wrong_report_id(std::uint8_t b) { return {Kind::WrongReportId, 0, b}; }
    static FrameError bad_length(std::uint8_t b) { return {Kind::BadLength, 0, b}; }
    // "TooLong(254)", "WrongReportId(5)", "BadLength(12)".
    std::string debug() const;

    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Feature report 3 with the command byte: 0x03, 0x01, command, sixty zero bytes.
CommandReport command_report(std::uint8_t command);
inline CommandReport connect_command() {
    return command_report(CMD_CONNECT);
}
inline CommandReport disconnect_command() {
    return command_report(CMD_DISCONNECT);
}

// Output report 5 carrying up to 253 payload bytes, zero-padded.
std::expected<DataReport, FrameError> data_report(std::span<const std::uint8_t> payload);

// The payload of an input report 6, as a slice of the report; bytes after it are ignored.
std::expected<std::span<const std::uint8_t>, FrameError> parse_response(
    std::span<const std::uint8_t> report);

// The upgrade packet an input report 6 carries; none when the report is malformed.
std::optional<VmuPacket> packet_from_report(std::span<const std::uint8_t> report);

// The image's sync id: the first four SHA-256 digest bytes, big-endian, with 0 replaced by 1.
std::uint32_t sync_id_for(std::span<const std::uint8_t> image);
// The same from a digest already computed (at least four bytes).
std::uint32_t sync_id_from_digest(std::span<const std::uint8_t> digest);

// Packets the host sends that carry data.
namespace messages {
VmuPacket sync_req(std::uint32_t sync_id);
VmuPacket data(bool last, std::span<const std::uint8_t> bytes);
VmuPacket commit_cfm(bool proceed);
VmuPacket errorwarn_res(std::uint16_t code);
VmuPacket transfer_complete_res(bool flag);
// The packets without data (START_REQ, ABORT_REQ, VERSION_REQ...).
inline VmuPacket empty(std::uint8_t opcode) {
    return VmuPacket{opcode, {}};
}
inline VmuPacket in_progress_res() {
    return VmuPacket{op::IN_PROGRESS_RES, {0x00}};
}
}  // namespace messages

}  // namespace tovra::dongle_dfu
