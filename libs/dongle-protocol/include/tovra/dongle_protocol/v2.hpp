#pragma once
// The dongle's control protocol, major version 2: request reports, inbound responses and events,
// and the records their payloads carry.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovra/dongle_protocol/common.hpp"

namespace tovra::dongle_protocol::v2 {

inline constexpr std::uint8_t REQUEST_REPORT_ID = 0x21;
inline constexpr std::uint8_t INBOUND_REPORT_ID = 0x22;
inline constexpr std::uint8_t MAJOR = 2;
inline constexpr std::size_t HEADER_LEN = 8;
inline constexpr std::size_t MAX_PAYLOAD = 55;

inline constexpr std::uint8_t KIND_REQUEST = 1;
inline constexpr std::uint8_t KIND_RESPONSE = 2;
inline constexpr std::uint8_t KIND_EVENT = 3;

namespace opcode {
inline constexpr std::uint8_t GET_INFO = 0x01;
inline constexpr std::uint8_t GET_STATUS = 0x02;
inline constexpr std::uint8_t SUBSCRIBE_STATUS = 0x03;
inline constexpr std::uint8_t GET_PEER = 0x04;
inline constexpr std::uint8_t GET_LOCAL_MIC_MUTE = 0x0A;
inline constexpr std::uint8_t SET_MODE = 0x10;
inline constexpr std::uint8_t START_PAIRING = 0x11;
inline constexpr std::uint8_t SET_LOCAL_MIC_MUTE = 0x14;
inline constexpr std::uint8_t STATUS_EVENT = 0x80;
inline constexpr std::uint8_t COMPLETION_EVENT = 0x81;
}  // namespace opcode

// A request that cannot be framed, or an inbound report that is not a control frame.
// Prints as "PayloadTooLong(56)", "WrongKind(1)", "ZeroRequestId".
struct FrameError {
    enum class Kind : std::uint8_t {
        ZeroRequestId,
        PayloadTooLong,    // the payload length
        Truncated,         // the report length
        WrongReportId,     // byte 0
        UnsupportedMajor,  // byte 1
        WrongKind,         // byte 2
        BadLength,         // the payload length byte
    };
    Kind kind = Kind::ZeroRequestId;
    std::size_t value = 0;

    std::string message() const;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// A payload that does not hold the record asked for.
// Prints as "TooShort { need: 44, got: 43 }", "BadMagic", "BadValue(2)".
struct RecordError {
    enum class Kind : std::uint8_t {
        TooShort,  // need, got
        BadMagic,
        UnsupportedMajor,   // byte
        UnsupportedSchema,  // byte
        BadValue,           // byte
    };
    Kind kind = Kind::TooShort;
    std::size_t need = 0;
    std::size_t got = 0;
    std::uint8_t byte = 0;

    std::string message() const;
    friend bool operator==(const RecordError&, const RecordError&) = default;
};

// A response or event from the dongle.
struct Inbound {
    std::vector<std::uint8_t> payload;  // the counted bytes only
    std::uint16_t request_id = 0;
    std::uint8_t kind = 0;
    std::uint8_t opcode = 0;
    std::uint8_t status = 0;

    friend bool operator==(const Inbound&, const Inbound&) = default;
};

std::expected<ReportBytes, FrameError> encode_request(std::uint8_t opcode, std::uint16_t request_id,
                                                      std::span<const std::uint8_t> payload);
std::expected<Inbound, FrameError> decode_inbound(std::span<const std::uint8_t> report);

// An address in its wire form (NAP u16, UAP, LAP u24, little-endian) turned into display order;
// six 0xFF bytes are no address. Reads the first 6 bytes; fewer is a programming error.
std::optional<Address> read_address(std::span<const std::uint8_t> bytes);

enum class Codec : std::uint8_t {
    None = 0,
    Sbc = 1,
    Aptx = 2,
    AptxHd = 3,
    AptxAdaptive = 4,
    AptxLite = 5,
    Lc3 = 6,
    LeAptxAdaptive = 7,
    Msbc = 8,
    Cvsd = 9,
    Swb = 10,
    Unknown = 11,  // any id from 11 up
};
Codec codec_from_byte(std::uint8_t id);

struct FirmwareBytes {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    friend bool operator==(const FirmwareBytes&, const FirmwareBytes&) = default;
};

// Answer to GET_INFO. The opaqueN fields sit at offset N; they are kept but mean nothing here.
struct Info {
    std::uint8_t major = MAJOR;
    std::uint8_t opaque5 = 0;
    std::optional<FirmwareBytes> firmware;  // absent when all three bytes are 0xFF
    std::uint8_t variant = 0;               // 1 consumer dongle
    std::uint8_t channel = 0;               // 1 test, 2 production
    std::uint8_t trust = 0;
    std::optional<std::uint16_t> opaque12;  // absent when 0xFFFF
    std::uint16_t opaque14 = 0;
    std::uint8_t opaque16 = 0;
    std::uint32_t build = 0;
    std::optional<Address> address;
    std::uint32_t commands = 0;  // bit n: opcode n is accepted
    std::uint32_t codec_bits = 0;
    std::uint32_t opaque36 = 0;
    std::uint32_t capabilities = 0;

    // Codec ids 1 to 10 whose bit is set, ascending.
    std::vector<Codec> codecs() const;

    friend bool operator==(const Info&, const Info&) = default;
};

// A status snapshot; `valid` tells which fields carry values (see is_valid). Fields are raw bytes.
struct Status {
    std::uint32_t sequence = 0;
    std::uint32_t valid = 0;
    std::uint8_t mode = 0;                        // bit 0
    std::uint8_t transport_policy = 0;            // bit 0
    std::uint8_t requested_mode = 0;              // bit 1
    std::uint8_t requested_transport_policy = 0;  // bit 1
    std::uint8_t opaque12 = 0;
    std::uint8_t connection = 0;        // bit 3
    std::uint8_t active_transport = 0;  // bit 4
    std::uint8_t codec = 0;             // bit 5
    std::uint16_t state = 0;
    std::uint16_t opaque18 = 0;
    std::uint32_t opaque20 = 0;
    std::uint32_t radio_rate_raw = 0;  // bit 7
    std::uint32_t bitrate_raw = 0;     // bit 8
    std::uint32_t opaque32 = 0;
    std::uint16_t remembered_raw = 0;  // bit 10
    std::uint8_t opaque38 = 0;
    std::uint8_t pending = 0;
    std::uint16_t pending_id = 0;
    std::uint16_t done_id = 0;
    std::uint8_t done_opcode = 0;
    std::uint8_t done_result = 0;
    std::uint8_t done_scope = 0;
    std::uint8_t done_reason = 0;

    bool is_valid(unsigned bit) const { return bit < 32 && ((valid >> bit) & 1U) != 0; }
    std::optional<std::uint32_t> radio_rate() const;
    std::optional<std::uint32_t> bitrate() const;
    std::optional<std::uint16_t> remembered() const;

    friend bool operator==(const Status&, const Status&) = default;
};

// Peer transport byte: 0 none, 1 classic, 2 le, 3 broadcast, 4 classic_voice, 5 unknown.
inline constexpr std::uint8_t PEER_TRANSPORT_UNKNOWN = 5;

struct Peer {
    std::optional<std::string> name;
    bool connected = false;
    std::optional<Address> address;
    std::uint8_t transport = 0;

    friend bool operator==(const Peer&, const Peer&) = default;
};

// Payload of COMPLETION_EVENT; the request id and result are in the frame header.
struct Completion {
    std::uint8_t opcode = 0;
    std::uint8_t reason = 0;
    std::uint8_t scope = 0;
    std::uint8_t reserved = 0;
    std::uint32_t opaque = 0;

    friend bool operator==(const Completion&, const Completion&) = default;
};

struct LocalMicMute {
    bool enabled = false;
    std::optional<bool> host_hid;  // none for a value other than 0 and 1
    bool uac = false;
    std::optional<bool> headset_hfp;
    bool local_gate = false;
    std::uint8_t paths = 0;

    friend bool operator==(const LocalMicMute&, const LocalMicMute&) = default;
};

inline constexpr std::size_t INFO_MIN = 44;
inline constexpr std::size_t STATUS_MIN = 48;
inline constexpr std::size_t PEER_MIN = 49;
inline constexpr std::size_t COMPLETION_MIN = 8;
inline constexpr std::size_t LOCAL_MIC_MUTE_MIN = 8;
inline constexpr std::size_t PEER_NAME_MAX = 40;

std::expected<Info, RecordError> decode_info(std::span<const std::uint8_t> payload);
std::expected<Status, RecordError> decode_status(std::span<const std::uint8_t> payload);
std::expected<Peer, RecordError> decode_peer(std::span<const std::uint8_t> payload);
std::expected<Completion, RecordError> decode_completion(std::span<const std::uint8_t> payload);
std::expected<LocalMicMute, RecordError> decode_local_mic_mute(
    std::span<const std::uint8_t> payload);

}  // namespace tovra::dongle_protocol::v2
