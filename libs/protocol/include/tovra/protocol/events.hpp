/*
 * Declares the events produced by decoding an inbound packet. decode_inbound turns one GaiaPacket
 * into a list of DeviceEvent. The per-feature decoders take the packet type and command number
 * split from a V3 command id, plus the payload. Each one declines, returns that feature's event,
 * or returns an Error, which ends up in a Malformed event together with the packet's ids and
 * payload. Each feature event is a struct around a std::variant of small message structs, and
 * DeviceEvent is a variant over those feature events plus the legacy, acknowledgement, error and
 * fallback cases; every type has defaulted equality, so whole decoded results can be compared.
 */
#pragma once
// Inbound packets turned into device events. Decoding is pure and never fails its caller: a bad
// payload becomes a Malformed event.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tovra/protocol/error.hpp"
#include "tovra/protocol/packet.hpp"
#include "tovra/protocol/records.hpp"

namespace tovra::protocol {

// Feature 0.
namespace basic_event {
struct ApiVersion {
    std::uint8_t value = 0;
    friend bool operator==(const ApiVersion&, const ApiVersion&) = default;
};
struct FeaturesPage {
    SupportedFeaturesPage page;
    bool first = false;  // the reply to GET_SUPPORTED_FEATURES (the first page)
    friend bool operator==(const FeaturesPage&, const FeaturesPage&) = default;
};
struct SerialNumber {
    std::string text;
    friend bool operator==(const SerialNumber&, const SerialNumber&) = default;
};
struct Variant {
    std::string text;
    friend bool operator==(const Variant&, const Variant&) = default;
};
struct ApplicationVersion {
    std::string text;
    friend bool operator==(const ApplicationVersion&, const ApplicationVersion&) = default;
};
struct NotificationRegistered {
    std::optional<std::uint8_t> feature;
    friend bool operator==(const NotificationRegistered&, const NotificationRegistered&) = default;
};
struct NotificationUnregistered {
    friend bool operator==(const NotificationUnregistered&,
                           const NotificationUnregistered&) = default;
};
// The inner type must be written protocol::TransportInfo because, inside this struct, the bare
// name TransportInfo refers to the struct itself.
struct TransportInfo {
    protocol::TransportInfo info;
    friend bool operator==(const TransportInfo&, const TransportInfo&) = default;
};
struct ChargerStatus {
    std::uint8_t value = 0;
    friend bool operator==(const ChargerStatus&, const ChargerStatus&) = default;
};
}  // namespace basic_event

// Wraps the feature-0 messages; the aliases let a visitor name the alternatives as
// BasicEvent::SerialNumber and so on.
struct BasicEvent {
    using ApiVersion = basic_event::ApiVersion;
    using FeaturesPage = basic_event::FeaturesPage;
    using SerialNumber = basic_event::SerialNumber;
    using Variant = basic_event::Variant;
    using ApplicationVersion = basic_event::ApplicationVersion;
    using NotificationRegistered = basic_event::NotificationRegistered;
    using NotificationUnregistered = basic_event::NotificationUnregistered;
    using TransportInfo = basic_event::TransportInfo;
    using ChargerStatus = basic_event::ChargerStatus;

    // A default-constructed BasicEvent holds an ApiVersion with value 0, since std::variant starts
    // on its first alternative; equality checks the alternative index before the contents.
    std::variant<ApiVersion, FeaturesPage, SerialNumber, Variant, ApplicationVersion,
                 NotificationRegistered, NotificationUnregistered, TransportInfo, ChargerStatus>
        value;
    friend bool operator==(const BasicEvent&, const BasicEvent&) = default;
};

// Feature 5.
namespace eq_event {
struct Enabled {
    bool on = false;
    friend bool operator==(const Enabled&, const Enabled&) = default;
};
struct Presets {
    std::vector<std::uint8_t> ids;
    friend bool operator==(const Presets&, const Presets&) = default;
};
struct CurrentSet {
    std::uint8_t set = 0;
    friend bool operator==(const CurrentSet&, const CurrentSet&) = default;
};
struct BandCount {
    std::uint8_t count = 0;
    friend bool operator==(const BandCount&, const BandCount&) = default;
};
struct Bands {
    std::uint8_t first = 0;
    std::uint8_t last = 0;
    std::vector<Band> bands;
    friend bool operator==(const Bands&, const Bands&) = default;
};
struct UserSetChanged {
    std::vector<std::uint8_t> bands;
    friend bool operator==(const UserSetChanged&, const UserSetChanged&) = default;
};
}  // namespace eq_event

// Wraps the feature-5 messages in the same way as BasicEvent; a default EqEvent holds Enabled with
// on false.
struct EqEvent {
    using Enabled = eq_event::Enabled;
    using Presets = eq_event::Presets;
    using CurrentSet = eq_event::CurrentSet;
    using BandCount = eq_event::BandCount;
    using Bands = eq_event::Bands;
    using UserSetChanged = eq_event::UserSetChanged;

    std::variant<Enabled, Presets, CurrentSet, BandCount, Bands, UserSetChanged> value;
    friend bool operator==(const EqEvent&, const EqEvent&) = default;
};

// Feature 13.
namespace battery_event {
struct Supported {
    std::vector<std::uint8_t> types;
    friend bool operator==(const Supported&, const Supported&) = default;
};
struct Levels {
    std::vector<BatteryReading> readings;
    friend bool operator==(const Levels&, const Levels&) = default;
};
}  // namespace battery_event

// Wraps the feature-13 messages; a default BatteryEvent holds an empty Supported list.
struct BatteryEvent {
    using Supported = battery_event::Supported;
    using Levels = battery_event::Levels;

    std::variant<Supported, Levels> value;
    friend bool operator==(const BatteryEvent&, const BatteryEvent&) = default;
};

// Feature 8: a kind number 0..33 and the value of its shape. Five kinds are used by name.
enum class AcKind : std::uint8_t {
    // Being an enum class over std::uint8_t, AcKind can hold any of the 34 kind numbers by cast,
    // including the 29 without a name here, so a switch over it needs a default branch.
    AcState = 0,
    ModesCount = 1,
    CurrentMode = 2,
    LeakthroughGainConfiguration = 11,
    LeakthroughGainStep = 12,
};

// kind tells which of the 34 kinds the value belongs to; value holds that kind's shape, with plain
// byte arrays for kinds that are one, two or five raw bytes.
struct AcEvent {
    using OneByte = std::uint8_t;
    using TwoBytes = std::array<std::uint8_t, 2>;
    using FiveBytes = std::array<std::uint8_t, 5>;

    AcKind kind = AcKind::AcState;  // any value 0..33
    // OneByte is std::uint8_t itself, not a new type, so std::get<OneByte> and
    // std::get<std::uint8_t> pick the same alternative; TwoBytes and FiveBytes differ by array
    // size and stay distinct.
    std::variant<AcStateValue, OneByte, TriState, TwoBytes, FiveBytes, Mode, Gain> value;
    friend bool operator==(const AcEvent&, const AcEvent&) = default;
};

// Feature 12.
namespace stats_event {
// ids holds 16-bit numbers, so the categories payload is read two bytes per id, which is why an
// odd byte count has its own Malformed text.
struct Categories {
    std::vector<std::uint16_t> ids;
    bool more = false;
    friend bool operator==(const Categories&, const Categories&) = default;
};
struct Page {
    StatisticsPage page;
    friend bool operator==(const Page&, const Page&) = default;
};
struct Values {
    std::vector<StatValue> values;
    friend bool operator==(const Values&, const Values&) = default;
};
struct Streaming {
    StreamingStats stats;
    friend bool operator==(const Streaming&, const Streaming&) = default;
};
}  // namespace stats_event

struct StatsEvent {
    using Categories = stats_event::Categories;
    using Page = stats_event::Page;
    using Values = stats_event::Values;
    using Streaming = stats_event::Streaming;

    std::variant<Categories, Page, Values, Streaming> value;
    friend bool operator==(const StatsEvent&, const StatsEvent&) = default;
};

// Feature 31, the maker's vendor feature.
namespace tovra_event {
struct PromptVolume {
    protocol::PromptVolume volume;
    friend bool operator==(const PromptVolume&, const PromptVolume&) = default;
};
// A signed byte, so the reported level spans -128..127 dB.
struct PromptVolumeChanged {
    std::int8_t current_db = 0;
    friend bool operator==(const PromptVolumeChanged&, const PromptVolumeChanged&) = default;
};
// status is optional and independent of the two flags, so an event may report supported and
// scanning with no status at all.
struct BroadcastState {
    bool supported = false;
    bool scanning = false;
    std::optional<AuracastStatus> status;
    friend bool operator==(const BroadcastState&, const BroadcastState&) = default;
};
struct ScanState {
    std::uint8_t value = 0;  // 1 scanning, 2, 3 scan failed; 0 for anything else
    friend bool operator==(const ScanState&, const ScanState&) = default;
};
struct SourceFound {
    AuracastSource source;
    friend bool operator==(const SourceFound&, const SourceFound&) = default;
};
struct StatusChanged {
    AuracastStatus status;
    friend bool operator==(const StatusChanged&, const StatusChanged&) = default;
};
struct Info {
    AuracastInfo info;
    friend bool operator==(const Info&, const Info&) = default;
};
struct Name {
    DeviceName name;
    friend bool operator==(const Name&, const Name&) = default;
};
// success and name travel together, so a failed rename still carries a name value.
struct NameChanged {
    bool success = false;
    DeviceName name;
    friend bool operator==(const NameChanged&, const NameChanged&) = default;
};
}  // namespace tovra_event

struct TovraEvent {
    using PromptVolume = tovra_event::PromptVolume;
    using PromptVolumeChanged = tovra_event::PromptVolumeChanged;
    using BroadcastState = tovra_event::BroadcastState;
    using ScanState = tovra_event::ScanState;
    using SourceFound = tovra_event::SourceFound;
    using StatusChanged = tovra_event::StatusChanged;
    using Info = tovra_event::Info;
    using Name = tovra_event::Name;
    using NameChanged = tovra_event::NameChanged;

    std::variant<PromptVolume, PromptVolumeChanged, BroadcastState, ScanState, SourceFound,
                 StatusChanged, Info, Name, NameChanged>
        value;
    friend bool operator==(const TovraEvent&, const TovraEvent&) = default;
};

// One decoded inbound packet.
namespace device_event {
// The three bytes of a legacy API-version acknowledgement; a default event reads as version 0 with
// API 0.0.
struct LegacyApiVersion {
    std::uint8_t protocol_version = 0;
    std::uint8_t api_major = 0;
    std::uint8_t api_minor = 0;
    friend bool operator==(const LegacyApiVersion&, const LegacyApiVersion&) = default;
};
struct LegacyApiRefused {
    // Defaults to 0x0300, the API-version command without the acknowledgement bit: 0x8300 with bit
    // 15 cleared.
    std::uint16_t command = LEGACY_GET_API_VERSION;
    std::uint8_t status = 0;
    friend bool operator==(const LegacyApiRefused&, const LegacyApiRefused&) = default;
};
struct Multipoint {
    bool enabled = false;
    friend bool operator==(const Multipoint&, const Multipoint&) = default;
};
// Carries only the reply's key, which a caller compares with the key of a pending request to pair
// them; for V3 that is {vendor, feature, id}, for legacy {vendor, command}.
struct Ack {
    PacketKey key;
    friend bool operator==(const Ack&, const Ack&) = default;
};
// status.raw is 0xFF when the error packet had no status byte, and is_other() is true for any raw
// value of 8 or more.
struct V3Error {
    PacketKey key;
    V3Status status;
    friend bool operator==(const V3Error&, const V3Error&) = default;
};
// Keeps the raw ids and the payload bytes beside the Error, so a payload that failed to decode can
// still be logged in full; when error.kind is Malformed, error.text views one of the static texts.
struct Malformed {
    std::uint16_t vendor_id = 0;
    std::uint16_t command_id = 0;
    std::vector<std::uint8_t> payload;
    Error error;
    friend bool operator==(const Malformed&, const Malformed&) = default;
};
// Holds the whole packet, ids and payload, when no decoder claimed it.
struct Unknown {
    GaiaPacket packet;
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace device_event

// The top-level event; a default DeviceEvent holds a LegacyApiVersion of all zeros, the first
// alternative.
struct DeviceEvent {
    using LegacyApiVersion = device_event::LegacyApiVersion;
    using LegacyApiRefused = device_event::LegacyApiRefused;
    using Multipoint = device_event::Multipoint;
    using Ack = device_event::Ack;
    using V3Error = device_event::V3Error;
    using Malformed = device_event::Malformed;
    using Unknown = device_event::Unknown;

    // A response that no decoder claimed (the reply to a set command).

    std::variant<LegacyApiVersion, LegacyApiRefused, BasicEvent, BatteryEvent, AcEvent, EqEvent,
                 Multipoint, StatsEvent, TovraEvent, Ack, V3Error, Malformed, Unknown>
        value;
    friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

// The events of one inbound packet, in the order they are to be applied (one, or two for a
// statistics page of category 1).
std::vector<DeviceEvent> decode_inbound(const GaiaPacket& packet);

// Feature decoders: (packet type, command number, payload) to nothing (declined), an event, or
// an Error. Only notification and response types reach them.
template <class E>
using Decoded = std::expected<std::optional<E>, Error>;

namespace features::basic {
// An empty optional means this decoder declines the message; an Error means it claims the message
// but cannot read the payload.
Decoded<BasicEvent> decode(PacketType type, std::uint8_t number,
                           std::span<const std::uint8_t> payload);
}
namespace features::music_processing {
Decoded<EqEvent> decode(PacketType type, std::uint8_t number,
                        std::span<const std::uint8_t> payload);
}
namespace features::audio_curation {
Decoded<AcEvent> decode(PacketType type, std::uint8_t number,
                        std::span<const std::uint8_t> payload);
}
namespace features::battery {
Decoded<BatteryEvent> decode(PacketType type, std::uint8_t number,
                             std::span<const std::uint8_t> payload);
}
namespace features::statistics {
// Returns a list rather than a single event because one statistics page can yield more than one
// StatsEvent.
Decoded<std::vector<StatsEvent>> decode(PacketType type, std::uint8_t number,
                                        std::span<const std::uint8_t> payload);
}
namespace features::vendor {
// Decodes feature 31 with the same decline-or-event-or-Error contract as the other decoders.
Decoded<TovraEvent> decode(PacketType type, std::uint8_t number,
                           std::span<const std::uint8_t> payload);
}

}  // namespace tovra::protocol
