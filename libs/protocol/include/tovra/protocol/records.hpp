#pragma once
// Records decoded from headset replies and notifications. Each parser checks every length before
// it reads a field and returns a TooShort error when the bytes run out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovra/protocol/error.hpp"
#include "tovra/protocol/packet.hpp"

namespace tovra::protocol {

// The big-endian i16 at `offset`, or TooShort (need offset + 2).
std::expected<std::int16_t, Error> i16_at(std::span<const std::uint8_t> bytes, std::size_t offset);

// ---- features announced by the headset ----

struct FeatureVersion {
    std::uint8_t id = 0;
    std::uint8_t version = 0;
    friend bool operator==(const FeatureVersion&, const FeatureVersion&) = default;
};

// One reply page of GET_SUPPORTED_FEATURES(_NEXT).
struct SupportedFeaturesPage {
    bool more = false;  // further pages follow (first byte is exactly 1)
    std::vector<FeatureVersion> features;

    static std::expected<SupportedFeaturesPage, Error> parse(std::span<const std::uint8_t> payload);
    friend bool operator==(const SupportedFeaturesPage&, const SupportedFeaturesPage&) = default;
};

// The features a headset announced, in the order first seen, one entry per id.
struct SupportedFeatures {
    std::vector<FeatureVersion> features;

    bool supports(std::uint8_t id) const;
    std::optional<std::uint8_t> version_of(std::uint8_t id) const;
    // Known ids take the page's version in place; new ids are appended.
    void merge(std::span<const FeatureVersion> page);

    friend bool operator==(const SupportedFeatures&, const SupportedFeatures&) = default;
};

// ---- music processing (EQ) ----

// One user EQ band (7 bytes on the wire).
struct Band {
    std::uint8_t index = 0;
    std::uint16_t frequency = 0;  // Hz
    float q = 0.0f;               // q_raw / 4096
    std::uint16_t q_raw = 0;
    std::uint8_t filter = 0;
    float gain_db = 0.0f;  // gain_raw / 60
    std::int16_t gain_raw = 0;

    static std::expected<Band, Error> parse(std::uint8_t index,
                                            std::span<const std::uint8_t> bytes);
    friend bool operator==(const Band&, const Band&) = default;
};

// ---- battery ----

struct BatteryReading {
    std::uint8_t battery = 0;  // battery type
    std::uint8_t level = 0;    // percent; 0xFF unknown
    friend bool operator==(const BatteryReading&, const BatteryReading&) = default;
};

// ---- audio curation (noise control) ----

// A byte read as off (0), on (1) or other (any other value, kept raw).
struct TriState {
    enum class Value : std::uint8_t { off, on, other };
    std::uint8_t raw = 0;

    constexpr Value value() const {
        return raw == 0 ? Value::off : raw == 1 ? Value::on : Value::other;
    }
    friend bool operator==(const TriState&, const TriState&) = default;
};

// A mode type byte: raw 1..4 are types 1..4, anything else is unknown.
struct ModeType {
    std::uint8_t raw = 0;

    constexpr std::optional<std::uint8_t> type() const {
        if (raw >= 1 && raw <= 4) {
            return raw;
        }
        return std::nullopt;
    }
    friend bool operator==(const ModeType&, const ModeType&) = default;
};

// AC state: the audio-curation feature (1 = noise control) and its state.
struct AcStateValue {
    std::uint8_t feature = 0;
    TriState state;
    friend bool operator==(const AcStateValue&, const AcStateValue&) = default;
};

// A mode record: at least 4 bytes; the tri-states of bytes 4 and 5 only when present.
struct Mode {
    std::uint8_t mode = 0;
    ModeType mode_type;
    TriState tri2;
    TriState tri3;
    std::optional<TriState> tri4;
    std::optional<TriState> tri5;

    static std::expected<Mode, Error> parse(std::span<const std::uint8_t> bytes);
    friend bool operator==(const Mode&, const Mode&) = default;
};

// A gain record: bytes 0..3 raw (byte 1 also a mode type); with 15 bytes or more, bytes 4..6
// and four signed tenths at bytes 7, 9, 11 and 13.
struct Gain {
    struct Detail {
        std::array<std::uint8_t, 3> bytes{};
        std::array<float, 4> values{};
        friend bool operator==(const Detail&, const Detail&) = default;
    };

    std::array<std::uint8_t, 4> raw{};
    ModeType mode_type;
    std::optional<Detail> detail;

    static std::expected<Gain, Error> parse(std::span<const std::uint8_t> bytes);
    friend bool operator==(const Gain&, const Gain&) = default;
};

// ---- statistics ----

struct StatValue {
    std::vector<std::uint8_t> value;
    std::uint16_t category = 0;
    std::uint8_t id = 0;
    std::uint8_t kind = 0;  // carried, not interpreted
    friend bool operator==(const StatValue&, const StatValue&) = default;
};

struct StatisticsPage {
    std::vector<StatValue> values;  // ids strictly increasing
    std::uint16_t category = 0;
    bool more = false;

    static std::expected<StatisticsPage, Error> parse(std::span<const std::uint8_t> payload);

    // The largest id among the values, 0 when there are none.
    std::uint8_t last_id() const;
    // GET_ALL_STATISTICS_IN_CATEGORY for the following page, when there is one to ask for.
    std::optional<GaiaPacket> next_request() const;

    friend bool operator==(const StatisticsPage&, const StatisticsPage&) = default;
};

std::expected<std::vector<StatValue>, Error> parse_statistics_values(
    std::span<const std::uint8_t> payload);

// The streaming statistics of category 1.
struct StreamingStats {
    std::uint8_t codec = 0;  // 1..7, 0 unknown
    std::optional<bool> lossless;
    std::optional<std::uint32_t> bitrate;
    std::optional<std::int16_t> rssi;
    std::optional<std::uint16_t> link_quality;

    static StreamingStats from_values(std::span<const StatValue> values);
    friend bool operator==(const StreamingStats&, const StreamingStats&) = default;
};

// ---- the maker's vendor feature ----

struct PromptVolume {
    std::int8_t min_db = 0;
    std::int8_t max_db = 0;
    std::uint8_t step_db = 0;
    std::int8_t current_db = 0;

    // The record with the current volume set to `value`, limited to [min, max(min, max)].
    PromptVolume with_current(std::int8_t value) const;
    friend bool operator==(const PromptVolume&, const PromptVolume&) = default;
};

using BtAddress = std::array<std::uint8_t, 6>;  // in the order received

// A broadcast found by a scan; also the argument of the join request.
struct AuracastSource {
    std::string name;
    std::uint32_t broadcast_id = 0;  // 24 bits used
    BtAddress address{};
    std::uint8_t adv_sid = 0;
    std::int8_t rssi = 0;  // dBm
    std::uint8_t address_type = 0;
    friend bool operator==(const AuracastSource&, const AuracastSource&) = default;
};

// The broadcast the headset follows.
struct AuracastStatus {
    std::string name;
    std::uint32_t broadcast_id = 0;
    BtAddress address{};
    std::uint8_t state = 0;  // 0..5: idle, syncing, streaming, codeRequired, badCode, failed
    std::uint8_t address_type = 0;

    static std::expected<AuracastStatus, Error> parse_at(std::span<const std::uint8_t> payload,
                                                         std::size_t offset);
    friend bool operator==(const AuracastStatus&, const AuracastStatus&) = default;
};

// The saved broadcast.
struct AuracastInfo {
    std::string saved_name;
    std::uint32_t saved_broadcast_id = 0;
    BtAddress saved_address{};
    bool auto_join = false;
    bool has_saved = false;
    std::uint8_t capabilities = 0;
    std::uint8_t saved_address_type = 0;
    friend bool operator==(const AuracastInfo&, const AuracastInfo&) = default;
};

struct DeviceName {
    std::string model;
    std::string prefix;  // the user's name prefix
    std::uint8_t max_prefix_bytes = 0;

    static std::expected<DeviceName, Error> parse_at(std::span<const std::uint8_t> payload,
                                                     std::size_t offset);
    friend bool operator==(const DeviceName&, const DeviceName&) = default;
};

}  // namespace tovra::protocol
