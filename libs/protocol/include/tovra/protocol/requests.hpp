#pragma once
// GAIA V3 feature ids, the command ids of every request the application sends, and the request
// builders. Builders are pure: a build error is returned before anything reaches a link.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "tovra/protocol/error.hpp"
#include "tovra/protocol/packet.hpp"
#include "tovra/protocol/records.hpp"

namespace tovra::protocol {

namespace feature_id {
inline constexpr std::uint8_t basic = 0;
inline constexpr std::uint8_t music_processing = 5;
inline constexpr std::uint8_t upgrade = 6;
inline constexpr std::uint8_t handset_service = 7;
inline constexpr std::uint8_t audio_curation = 8;
inline constexpr std::uint8_t statistics = 12;
inline constexpr std::uint8_t battery = 13;
inline constexpr std::uint8_t vendor = 31;
}  // namespace feature_id

// Command ids of the requests (vendor 0x001D).
namespace command {
inline constexpr std::uint16_t GET_SUPPORTED_FEATURES = 0x0001;
inline constexpr std::uint16_t GET_SUPPORTED_FEATURES_NEXT = 0x0002;
inline constexpr std::uint16_t GET_SERIAL_NUMBER = 0x0003;
inline constexpr std::uint16_t GET_VARIANT = 0x0004;
inline constexpr std::uint16_t GET_APPLICATION_VERSION = 0x0005;
inline constexpr std::uint16_t REGISTER_NOTIFICATION = 0x0007;
inline constexpr std::uint16_t GET_TRANSPORT_INFO = 0x000C;
inline constexpr std::uint16_t SET_TRANSPORT_PARAMETER = 0x000D;
inline constexpr std::uint16_t GET_EQ_STATE = 0x0A00;
inline constexpr std::uint16_t GET_AVAILABLE_PRESETS = 0x0A01;
inline constexpr std::uint16_t GET_EQ_SET = 0x0A02;
inline constexpr std::uint16_t SET_EQ_SET = 0x0A03;
inline constexpr std::uint16_t GET_USER_SET_NUMBER_OF_BANDS = 0x0A04;
inline constexpr std::uint16_t GET_USER_SET_CONFIGURATION = 0x0A05;
inline constexpr std::uint16_t SET_USER_SET_GAINS = 0x0A06;
inline constexpr std::uint16_t SET_MULTIPOINT = 0x0E00;
inline constexpr std::uint16_t GET_AC_STATE = 0x1000;
inline constexpr std::uint16_t SET_AC_STATE = 0x1001;
inline constexpr std::uint16_t GET_MODES_COUNT = 0x1002;
inline constexpr std::uint16_t GET_CURRENT_MODE = 0x1003;
inline constexpr std::uint16_t SET_MODE = 0x1004;
inline constexpr std::uint16_t GET_LEAKTHROUGH_GAIN_CONFIGURATION = 0x1011;
inline constexpr std::uint16_t GET_LEAKTHROUGH_GAIN_STEP = 0x1012;
inline constexpr std::uint16_t SET_LEAKTHROUGH_GAIN_STEP = 0x1013;
inline constexpr std::uint16_t GET_ALL_STATISTICS_IN_CATEGORY = 0x1801;
inline constexpr std::uint16_t GET_SUPPORTED_BATTERIES = 0x1A00;
inline constexpr std::uint16_t GET_BATTERY_LEVELS = 0x1A01;
inline constexpr std::uint16_t GET_PROMPT_VOLUME = 0x3E00;
inline constexpr std::uint16_t SET_PROMPT_VOLUME = 0x3E01;
inline constexpr std::uint16_t BROADCAST_SCAN_START = 0x3E02;
inline constexpr std::uint16_t BROADCAST_SCAN_STOP = 0x3E03;
inline constexpr std::uint16_t BROADCAST_JOIN = 0x3E04;
inline constexpr std::uint16_t BROADCAST_SET_CODE = 0x3E05;
inline constexpr std::uint16_t BROADCAST_LEAVE = 0x3E06;
inline constexpr std::uint16_t BROADCAST_GET_STATE = 0x3E07;
inline constexpr std::uint16_t BROADCAST_GET_INFO = 0x3E08;
inline constexpr std::uint16_t RESET_PAIRINGS = 0x3E0B;
inline constexpr std::uint16_t FACTORY_RESET = 0x3E0C;
inline constexpr std::uint16_t GET_NAME = 0x3E0D;
inline constexpr std::uint16_t SET_NAME = 0x3E0E;
}  // namespace command

// The legacy API-version request (vendor 0x000A, command 0x0300, empty payload).
GaiaPacket legacy_api_version_req();

// The 16-byte Auracast broadcast code.
struct BroadcastCode {
    std::array<std::uint8_t, 16> bytes{};

    // The text's UTF-8 bytes (not trimmed), zero-padded to 16; empty or longer than 16 fails.
    static std::expected<BroadcastCode, EncodeError> from_text(std::string_view text);
    friend bool operator==(const BroadcastCode&, const BroadcastCode&) = default;
};

// One-byte requests.
GaiaPacket register_notification_req(std::uint8_t feature);
GaiaPacket get_transport_info_req(std::uint8_t key);
GaiaPacket set_eq_set_req(std::uint8_t preset_set);
GaiaPacket set_multipoint_req(bool enabled);
GaiaPacket get_ac_state_req(std::uint8_t ac_feature);
GaiaPacket set_mode_req(std::uint8_t mode);
GaiaPacket set_leakthrough_gain_step_req(std::uint8_t step);
GaiaPacket broadcast_scan_start_req(std::uint8_t value);

// Two-byte requests, arguments in order.
GaiaPacket set_ac_state_req(std::uint8_t ac_feature, std::uint8_t state);
GaiaPacket get_user_set_configuration_req(std::uint8_t first_band, std::uint8_t last_band);
GaiaPacket set_prompt_volume_req(std::int8_t volume_db, bool preview);

// Key, then the value big-endian.
GaiaPacket set_transport_parameter_req(std::uint8_t key, std::uint32_t value);
// Category big-endian, then the last statistic id received (0 to start).
GaiaPacket get_all_statistics_in_category_req(std::uint16_t category, std::uint8_t last_id);
// The battery type bytes as given.
GaiaPacket get_battery_levels_req(std::span<const std::uint8_t> battery_types);
GaiaPacket broadcast_set_code_req(const BroadcastCode& code);

// First band, last band, then round(gain × 60) per band as i16 (1/60 dB units).
std::expected<GaiaPacket, EncodeError> set_user_set_gains_req(std::uint8_t first_band,
                                                              std::span<const float> gains_db);
// Broadcast id (3 bytes), advertising SID, address type, address, then the code when given.
std::expected<GaiaPacket, EncodeError> broadcast_join_req(const AuracastSource& source,
                                                          const std::optional<BroadcastCode>& code);
// The prefix trimmed of Unicode white space, as UTF-8 bytes.
std::expected<GaiaPacket, EncodeError> set_name_req(std::string_view prefix, std::size_t max_bytes);

// The leftmost "digits.digits.digits" span of a version text, or nothing.
std::optional<std::string_view> extract_semver(std::string_view text);

}  // namespace tovra::protocol
