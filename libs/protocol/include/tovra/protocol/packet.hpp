#pragma once
// The GAIA packet, the layout of V3 command ids, the key that matches a reply to its request,
// the V3 error status and the transport-information reply.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovra/protocol/error.hpp"

namespace tovra::protocol {

inline constexpr std::uint16_t VENDOR_V3 = 0x001D;
inline constexpr std::uint16_t VENDOR_LEGACY = 0x000A;

// Legacy API-version request and its acknowledgement (vendor 0x000A).
inline constexpr std::uint16_t LEGACY_GET_API_VERSION = 0x0300;
inline constexpr std::uint16_t LEGACY_GET_API_VERSION_ACK = 0x8300;

struct GaiaPacket {
    std::vector<std::uint8_t> payload;  // 0..65535 bytes
    std::uint16_t vendor_id = 0;
    std::uint16_t command_id = 0;

    friend bool operator==(const GaiaPacket&, const GaiaPacket&) = default;
};

// Bits 8..7 of a V3 command id.
enum class PacketType : std::uint8_t { command = 0, notification = 1, response = 2, error = 3 };

// feature × 512 + type × 128 + number; feature and number are taken modulo 128.
constexpr std::uint16_t v3_command_id(std::uint8_t feature, PacketType type, std::uint8_t number) {
    return static_cast<std::uint16_t>(((feature & 0x7F) << 9) | (static_cast<unsigned>(type) << 7) |
                                      (number & 0x7F));
}
constexpr std::uint8_t v3_feature(std::uint16_t command_id) {
    return static_cast<std::uint8_t>(command_id >> 9);
}
constexpr PacketType v3_type(std::uint16_t command_id) {
    return static_cast<PacketType>((command_id >> 7) & 0x03);
}
constexpr std::uint8_t v3_number(std::uint16_t command_id) {
    return static_cast<std::uint8_t>(command_id & 0x7F);
}

// A V3 packet (vendor 0x001D) with an empty payload or the given one.
GaiaPacket v3_packet(std::uint16_t command_id, std::vector<std::uint8_t> payload = {});

// True for a response or error (V3: bit 8 set) and for an acknowledgement (other vendors: bit 15).
bool is_reply(const GaiaPacket& packet);

struct PacketKeyV3 {
    std::uint16_t vendor = VENDOR_V3;
    std::uint8_t feature = 0;
    std::uint8_t id = 0;
    friend bool operator==(const PacketKeyV3&, const PacketKeyV3&) = default;
};

struct PacketKeyLegacy {
    std::uint16_t vendor = VENDOR_LEGACY;
    std::uint16_t command = 0;
    friend bool operator==(const PacketKeyLegacy&, const PacketKeyLegacy&) = default;
};

// The identity of a request, shared by its reply: V3 {vendor, feature, id} or
// Legacy {vendor, command without the acknowledgement bit}.
struct PacketKey {
    using V3 = PacketKeyV3;
    using Legacy = PacketKeyLegacy;

    std::variant<V3, Legacy> value;

    static PacketKey of_packet(const GaiaPacket& packet);
    static PacketKey v3(std::uint8_t feature, std::uint8_t id, std::uint16_t vendor = VENDOR_V3) {
        return PacketKey{V3{vendor, feature, id}};
    }
    static PacketKey legacy(std::uint16_t vendor, std::uint16_t command) {
        return PacketKey{Legacy{vendor, command}};
    }

    bool is_v3() const { return std::holds_alternative<V3>(value); }

    // The form log records show: "V3 { vendor: 29, feature: 5, id: 3 }",
    // "Legacy { vendor: 10, command: 768 }".
    std::string to_string() const;

    friend bool operator==(const PacketKey&, const PacketKey&) = default;
};

// The status byte of a V3 error packet. Values 0..7 are the known statuses; any other value is
// "other", kept raw (an error without a status byte is "other" with 0xFF).
struct V3Status {
    enum Known : std::uint8_t {
        feature_not_supported = 0,
        command_not_supported = 1,
        not_authenticated = 2,
        insufficient_resources = 3,
        authenticating = 4,
        invalid_parameter = 5,
        incorrect_state = 6,
        in_progress = 7,
    };

    std::uint8_t raw = 0xFF;

    static V3Status of_error_payload(std::span<const std::uint8_t> payload);

    constexpr bool is_other() const { return raw >= 8; }
    // "feature_not_supported" … "in_progress", or "other".
    std::string_view name() const;

    friend bool operator==(const V3Status&, const V3Status&) = default;
};

// Reply of GET_TRANSPORT_INFO and SET_TRANSPORT_PARAMETER.
struct TransportInfo {
    std::uint8_t key = 0;
    std::uint32_t value = 0;

    static std::expected<TransportInfo, Error> parse(std::span<const std::uint8_t> payload);

    friend bool operator==(const TransportInfo&, const TransportInfo&) = default;
};

// Image bytes per upgrade data message for a device whose largest packet is `max_packet` bytes;
// at least 1.
std::uint32_t upgrade_chunk_size(std::uint32_t max_packet);

}  // namespace tovra::protocol

template <>
struct std::hash<tovra::protocol::PacketKey> {
    std::size_t operator()(const tovra::protocol::PacketKey& key) const noexcept;
};
