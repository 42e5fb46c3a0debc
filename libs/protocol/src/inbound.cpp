/*
 * Turns one received packet into a list of device events. Packets from other vendors go to legacy,
 * which recognizes only the API-version acknowledgement. V3 command ids are split into type,
 * feature and number: errors become V3Error, commands become Unknown, and responses and
 * notifications go to the feature's decoder. A declined decode falls back to Ack for responses of
 * acknowledging features, and to Unknown otherwise. Every path returns at least one event.
 */
#include "bytes.hpp"
#include "tovra/protocol/events.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra::protocol {

namespace {

// Features whose unclaimed responses acknowledge a set command: 0, 5, 7, 8, 12, 13 and 31.
constexpr std::uint32_t ACK_FEATURES = 0x800031A1;

bool acknowledges(std::uint8_t feature) {
    // The feature < 32 test comes first because shifting a 32-bit value by 32 or more is
    // undefined. Example: feature 7 reads bit 7 of 0xA1, which is set.
    return feature < 32 && ((ACK_FEATURES >> feature) & 1U) != 0;
}

DeviceEvent malformed_event(const GaiaPacket& p, Error e) {
    return DeviceEvent{DeviceEvent::Malformed{p.vendor_id, p.command_id, p.payload, e}};
}

std::vector<DeviceEvent> one(DeviceEvent e) {
    std::vector<DeviceEvent> v;
    v.push_back(std::move(e));
    return v;
}

// Any packet other than the API-version acknowledgement is Unknown. A non-zero first byte is a
// refusal status, and a zero status must be followed by three version bytes.
std::vector<DeviceEvent> legacy(const GaiaPacket& p) {
    if (p.vendor_id != VENDOR_LEGACY || p.command_id != LEGACY_GET_API_VERSION_ACK) {
        return one(DeviceEvent{DeviceEvent::Unknown{p}});
    }
    const auto& b = p.payload;
    if (b.empty()) {
        return one(malformed_event(p, Error::too_short(1, 0)));
    }
    if (b[0] != 0) {
        return one(DeviceEvent{DeviceEvent::LegacyApiRefused{LEGACY_GET_API_VERSION, b[0]}});
    }
    if (b.size() < 4) {
        return one(malformed_event(p, Error::too_short(4, b.size())));
    }
    return one(DeviceEvent{DeviceEvent::LegacyApiVersion{b[1], b[2], b[3]}});
}

// Wraps a feature decoder's answer: declined (nullopt), an error, or the events.
template <class E>
std::optional<std::vector<DeviceEvent>> wrap(const GaiaPacket& p, Decoded<E> d) {
    // A decoder error becomes one Malformed event that keeps the raw packet, a decline passes
    // nullopt up, and a decoded event becomes one DeviceEvent.
    if (!d) {
        return one(malformed_event(p, d.error()));
    }
    if (!*d) {
        return std::nullopt;
    }
    return one(DeviceEvent{std::move(**d)});
}

std::optional<std::vector<DeviceEvent>> handset_service(const GaiaPacket& p, PacketType type,
                                                        std::uint8_t number) {
    // Only notification 0 is decoded, and its first byte must be 0 or 1; any other value is
    // reported as malformed rather than declined.
    if (type != PacketType::notification || number != 0) {
        return std::nullopt;
    }
    if (p.payload.empty()) {
        return one(malformed_event(p, Error::too_short(1, 0)));
    }
    switch (p.payload[0]) {
        case 0:
            return one(DeviceEvent{DeviceEvent::Multipoint{false}});
        case 1:
            return one(DeviceEvent{DeviceEvent::Multipoint{true}});
        default:
            return one(malformed_event(p, Error::malformed(malformed::multipoint_unknown)));
    }
}

// Statistics gets its own wrapper because its decoder returns a list; a category-1 page yields
// both a Page and a Streaming event.
std::optional<std::vector<DeviceEvent>> statistics(const GaiaPacket& p, PacketType type,
                                                   std::uint8_t number) {
    auto d = features::statistics::decode(type, number, p.payload);
    if (!d) {
        return one(malformed_event(p, d.error()));
    }
    if (!*d) {
        return std::nullopt;
    }
    std::vector<DeviceEvent> events;
    events.reserve((*d)->size());
    for (auto& e : **d) {
        events.push_back(DeviceEvent{std::move(e)});
    }
    return events;
}

}  // namespace

std::vector<DeviceEvent> decode_inbound(const GaiaPacket& packet) {
    if (packet.vendor_id != VENDOR_V3) {
        return legacy(packet);
    }
    const PacketType type = v3_type(packet.command_id);
    const std::uint8_t feature = v3_feature(packet.command_id);
    const std::uint8_t number = v3_number(packet.command_id);
    if (type == PacketType::error) {
        return one(DeviceEvent{DeviceEvent::V3Error{PacketKey::v3(feature, number),
                                                    V3Status::of_error_payload(packet.payload)}});
    }
    if (type == PacketType::command) {
        return one(DeviceEvent{DeviceEvent::Unknown{packet}});
    }
    // A non-owning view over the packet's payload, valid while packet is.
    const Bytes payload = packet.payload;
    std::optional<std::vector<DeviceEvent>> events;
    switch (feature) {
        case feature_id::basic:
            events = wrap(packet, features::basic::decode(type, number, payload));
            break;
        case feature_id::music_processing:
            events = wrap(packet, features::music_processing::decode(type, number, payload));
            break;
        case feature_id::handset_service:
            events = handset_service(packet, type, number);
            break;
        case feature_id::audio_curation:
            events = wrap(packet, features::audio_curation::decode(type, number, payload));
            break;
        case feature_id::statistics:
            events = statistics(packet, type, number);
            break;
        case feature_id::battery:
            events = wrap(packet, features::battery::decode(type, number, payload));
            break;
        case feature_id::vendor:
            events = wrap(packet, features::vendor::decode(type, number, payload));
            break;
        default:
            break;
    }
    if (events) {
        return std::move(*events);
    }
    // An undecoded response from an acknowledging feature is taken as the device confirming a set
    // command, so the caller gets an Ack keyed by feature and number.
    if (type == PacketType::response && acknowledges(feature)) {
        return one(DeviceEvent{DeviceEvent::Ack{PacketKey::v3(feature, number)}});
    }
    return one(DeviceEvent{DeviceEvent::Unknown{packet}});
}

}  // namespace tovra::protocol
