/*
 * Small helpers around GaiaPacket: building V3 packets, telling replies from requests, keys that
 * identify a command whatever its reply bit, status names, transport-info parsing, the upgrade
 * chunk size and hashing of keys. A request and its reply map to the same PacketKey because the
 * reply bit is left out of the key.
 */
#include "tovra/protocol/packet.hpp"

#include "bytes.hpp"
#include "format.hpp"

namespace tovra::protocol {

GaiaPacket v3_packet(std::uint16_t command_id, std::vector<std::uint8_t> payload) {
    return GaiaPacket{std::move(payload), VENDOR_V3, command_id};
}

bool is_reply(const GaiaPacket& packet) {
    if (packet.vendor_id == VENDOR_V3) {
        // V3 marks a reply with bit 0x0100, while the legacy format uses the top bit, 0x8000.
        return (packet.command_id & 0x0100) != 0;
    }
    return (packet.command_id & 0x8000) != 0;
}

PacketKey PacketKey::of_packet(const GaiaPacket& packet) {
    if (packet.vendor_id == VENDOR_V3) {
        return v3(v3_feature(packet.command_id), v3_number(packet.command_id), VENDOR_V3);
    }
    // Masking off 0x8000 gives a legacy command and its acknowledgement the same key.
    return legacy(packet.vendor_id, static_cast<std::uint16_t>(packet.command_id & 0x7FFF));
}

std::string PacketKey::to_string() const {
    std::string s;
    if (const auto* k = std::get_if<V3>(&value)) {
        s = "V3 { vendor: ";
        append_decimal(s, k->vendor);
        s += ", feature: ";
        append_decimal(s, k->feature);
        s += ", id: ";
        append_decimal(s, k->id);
    } else {
        const auto& l = std::get<Legacy>(value);
        s = "Legacy { vendor: ";
        append_decimal(s, l.vendor);
        s += ", command: ";
        append_decimal(s, l.command);
    }
    s += " }";
    return s;
}

V3Status V3Status::of_error_payload(std::span<const std::uint8_t> payload) {
    // An empty error payload is reported as status 0xFF.
    return V3Status{payload.empty() ? std::uint8_t{0xFF} : payload[0]};
}

std::string_view V3Status::name() const {
    static constexpr std::string_view names[] = {
        "feature_not_supported",  "command_not_supported", "not_authenticated",
        "insufficient_resources", "authenticating",        "invalid_parameter",
        "incorrect_state",        "in_progress",
    };
    // raw indexes the table only when is_other() is false.
    return is_other() ? std::string_view{"other"} : names[raw];
}

std::expected<TransportInfo, Error> TransportInfo::parse(std::span<const std::uint8_t> payload) {
    // An empty payload reports needing 1 byte, and a non-empty one under 5 bytes reports needing
    // 5.
    if (payload.empty()) {
        return std::unexpected(Error::too_short(1, 0));
    }
    if (payload.size() < 5) {
        return std::unexpected(Error::too_short(5, payload.size()));
    }
    return TransportInfo{payload[0], be32(payload, 1)};
}

// Examples: 263 gives room 255 and chunk 251; 1000 gives room 991 and chunk 987; very large values
// cap room at 65535, giving chunk 65531; 10 gives room 2, so chunk would be 0 and becomes 1. The
// result is never below 1.
std::uint32_t upgrade_chunk_size(std::uint32_t max_packet) {
    std::uint32_t room = 0;
    if (max_packet <= 263) {
        room = max_packet < 8 ? 0 : max_packet - 8;
    } else {
        room = max_packet - 9 > 65535 ? 65535 : max_packet - 9;
    }
    const std::uint32_t chunk = room < 4 ? 0 : room - 4;
    return chunk == 0 ? 1 : chunk;
}

}  // namespace tovra::protocol

std::size_t std::hash<tovra::protocol::PacketKey>::operator()(
    const tovra::protocol::PacketKey& key) const noexcept {
    using tovra::protocol::PacketKey;
    // Both variants fit in 40 bits; the variant index keeps them apart.
    std::uint64_t bits = 0;
    if (const auto* k = std::get_if<PacketKey::V3>(&key.value)) {
        bits = (std::uint64_t{k->vendor} << 16) | (std::uint64_t{k->feature} << 8) | k->id;
    } else {
        const auto& l = std::get<PacketKey::Legacy>(key.value);
        // Without bit 40, the legacy key vendor 10, command 2 would pack to the same bits as the
        // V3 key vendor 10, feature 0, id 2.
        bits = (1ULL << 40) | (std::uint64_t{l.vendor} << 16) | l.command;
    }
    return std::hash<std::uint64_t>{}(bits);
}
