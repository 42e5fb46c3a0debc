#pragma once
// The picture of one connected headset and its reducer. Every decoded inbound event is applied
// to the state, which answers the interface updates for the slices that changed and the
// follow-up requests to send. Pure: no I/O, no clock, no threads.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovra/protocol/events.hpp"
#include "tovra/protocol/packet.hpp"
#include "tovra/protocol/records.hpp"

namespace tovra::device {

using protocol::AuracastInfo;
using protocol::AuracastSource;
using protocol::AuracastStatus;
using protocol::Band;
using protocol::DeviceEvent;
using protocol::DeviceName;
using protocol::PromptVolume;
using protocol::StreamingStats;
using protocol::SupportedFeatures;

// The preset set whose bands the user-set configuration request reads.
inline constexpr std::uint8_t USER_EQ_SET = 63;
// The audio-curation mode number of the transparency mode.
inline constexpr std::uint8_t TRANSPARENCY_MODE = 2;

struct ApiVersion {
    std::uint8_t protocol_version = 0;
    std::uint8_t api_major = 0;
    std::uint8_t api_minor = 0;
    bool operator==(const ApiVersion&) const = default;
};

struct InfoState {
    std::optional<ApiVersion> api_version;
    SupportedFeatures features;
    std::optional<std::string> serial_number;
    std::optional<std::string> variant;
    std::optional<std::string> app_version_raw;
    std::optional<std::string> firmware_version;  // the version triple found in app_version_raw
    std::optional<bool> charging;
    bool operator==(const InfoState&) const = default;
};

struct BatteryLevel {
    std::uint8_t battery_type = 0;
    std::uint8_t level = 0;  // percent; 0xFF unknown
    bool operator==(const BatteryLevel&) const = default;
};

struct BatteryState {
    std::vector<std::uint8_t> supported;
    std::vector<BatteryLevel> levels;
    std::optional<std::uint8_t> percent;  // the one level shown as the headset's battery
    bool operator==(const BatteryState&) const = default;
};

// Noise control as the interface shows it. The order gives the argument values 0, 1, 2.
enum class AncMode : std::uint8_t { Anc, Transparency, Off };

struct LeakthroughConfig {
    std::uint8_t mode = 0;
    std::uint8_t steps = 0;
    std::uint8_t step_size_db = 0;
    std::int8_t min_gain_db = 0;
    std::uint8_t initial_step = 0;
    bool operator==(const LeakthroughConfig&) const = default;
};

struct AncState {
    std::optional<std::uint8_t> mode;
    std::optional<std::uint8_t> modes_count;
    std::optional<LeakthroughConfig> leakthrough_config;
    std::optional<std::uint8_t> leakthrough_step;
    std::optional<bool> enabled;
    std::optional<AncMode> active;  // derived from enabled and mode after every event
    bool operator==(const AncState&) const = default;
};

struct EqState {
    std::vector<std::uint8_t> presets;
    std::vector<Band> bands;  // sorted by index, one per index
    std::optional<std::uint8_t> selected;
    std::optional<std::uint8_t> band_count;
    std::optional<std::uint8_t> pending_set;  // chosen by the user, not yet selected on the headset
    std::optional<bool> present;
    bool operator==(const EqState&) const = default;
};

// The `state` of an AuracastStatus, in wire order.
enum class AuracastState : std::uint8_t { Idle, Syncing, Streaming, CodeRequired, BadCode, Failed };

struct AuracastSlice {
    std::vector<AuracastSource> sources;  // strongest first
    std::optional<AuracastStatus> status;
    std::optional<AuracastInfo> info;
    std::optional<std::string> error;
    bool scanning = false;
    std::optional<bool> supported;
    bool operator==(const AuracastSlice&) const = default;
};

// One message for the interface: a whole slice, or the outcome of a name change or a refusal.
struct DeviceUpdate {
    struct Multipoint {
        std::optional<bool> value;
        bool operator==(const Multipoint&) const = default;
    };
    struct Streaming {
        std::optional<StreamingStats> value;
        bool operator==(const Streaming&) const = default;
    };
    struct PromptVolumeSlice {
        std::optional<PromptVolume> value;
        bool operator==(const PromptVolumeSlice&) const = default;
    };
    struct Name {
        std::optional<DeviceName> value;
        bool operator==(const Name&) const = default;
    };
    struct NameChangeResult {
        bool success = false;
        bool operator==(const NameChangeResult&) const = default;
    };
    struct CommandRejected {
        std::uint8_t feature = 0;
        std::uint8_t id = 0;  // the command number within the feature
        std::string status;   // the V3 status name
        bool operator==(const CommandRejected&) const = default;
    };

    // The eleven kinds, in order: the nine slices, then the two outcomes.
    std::variant<InfoState, BatteryState, AncState, EqState, Multipoint, Streaming,
                 PromptVolumeSlice, Name, AuracastSlice, NameChangeResult, CommandRejected>
        value;

    // "info", "battery", "anc", "eq", "multipoint", "streaming", "promptVolume", "name",
    // "auracast", "nameChangeResult", "commandRejected".
    std::string_view type() const;

    bool operator==(const DeviceUpdate&) const = default;
};

// A follow-up request: a kind byte, a one-byte argument `a` and a two-byte argument `b`.
struct DeviceAction {
    enum class Kind : std::uint8_t {
        SelectEqSet = 0,               // a = preset set
        ReadUserSetConfiguration = 1,  // a = first band, b = last band
        ReadNextFeaturePage = 2,
        ReadStatisticsPage = 3,  // a = last statistic id, b = category
        ReadPromptVolume = 4,
    };
    Kind kind = Kind::ReadNextFeaturePage;
    std::uint8_t a = 0;
    std::uint16_t b = 0;

    static DeviceAction select_eq_set(std::uint8_t set) { return {Kind::SelectEqSet, set, 0}; }
    static DeviceAction read_user_set_configuration(std::uint8_t first, std::uint8_t last) {
        return {Kind::ReadUserSetConfiguration, first, last};
    }
    static DeviceAction read_next_feature_page() { return {Kind::ReadNextFeaturePage, 0, 0}; }
    static DeviceAction read_statistics_page(std::uint8_t last_id, std::uint16_t category) {
        return {Kind::ReadStatisticsPage, last_id, category};
    }
    static DeviceAction read_prompt_volume() { return {Kind::ReadPromptVolume, 0, 0}; }

    // The request to send (vendor 0x001D).
    protocol::GaiaPacket to_packet() const;

    bool operator==(const DeviceAction&) const = default;
};

struct ApplyResult {
    std::vector<DeviceUpdate> updates;
    std::vector<DeviceAction> actions;
};

struct DeviceState {
    InfoState info;
    BatteryState battery;
    AncState anc;
    EqState eq;
    std::optional<bool> multipoint;
    std::optional<StreamingStats> streaming;
    std::optional<PromptVolume> prompt_volume;
    std::optional<DeviceName> name;
    AuracastSlice auracast;

    // Set by the session when it sends a name prefix change; cleared when the answer arrives.
    // Never compared and never shown.
    bool name_change_pending = false;

    // Changes the state by one event; answers the changed slices (then any extra updates) and
    // the follow-up requests, in the order produced. Never fails.
    ApplyResult apply(DeviceEvent event);

    // The nine slices in order, each a copy.
    std::vector<DeviceUpdate> slices() const;

    // Changes made at once when the user starts an Auracast action; each answers the updates
    // for what it changed.
    std::vector<DeviceUpdate> begin_auracast_scan();
    std::vector<DeviceUpdate> begin_auracast_join(const AuracastSource& source);
    std::vector<DeviceUpdate> begin_auracast_set_code();

    bool operator==(const DeviceState&) const = default;
};

// The after-slices whose values differ from the before-slices, in slice order.
std::vector<DeviceUpdate> diff(const DeviceState& before, const DeviceState& after);

namespace auracast {
// Replaces the entry with the same broadcast id and address, else appends; then orders the list
// by rssi, strongest first, keeping the order of equal strengths.
void merge_source(std::vector<AuracastSource>& sources, AuracastSource source);
}  // namespace auracast

}  // namespace tovra::device
