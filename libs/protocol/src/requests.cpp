/*
 * Builds the request packets sent to the headset. Most are v3_packet calls with a payload of a few
 * bytes, with multi-byte numbers written high byte first. Builders whose inputs can be out of
 * range (gain lists, broadcast ids, broadcast codes, name prefixes) return an EncodeError instead
 * of a packet; the rest cannot fail. extract_semver is a text helper that pulls a dotted version
 * number out of a string.
 */
#include "tovra/protocol/requests.hpp"

#include <cmath>

#include "bytes.hpp"
#include "text.hpp"

namespace tovra::protocol {

namespace {

GaiaPacket one_byte(std::uint16_t command_id, std::uint8_t value) {
    return v3_packet(command_id, {value});
}

GaiaPacket two_bytes(std::uint16_t command_id, std::uint8_t a, std::uint8_t b) {
    return v3_packet(command_id, {a, b});
}

}  // namespace

// Built directly with VENDOR_LEGACY and an empty payload, not through v3_packet.
GaiaPacket legacy_api_version_req() {
    return GaiaPacket{{}, VENDOR_LEGACY, LEGACY_GET_API_VERSION};
}

// Copies the text's bytes as they are, with no encoding step. Text shorter than the array leaves
// the remaining bytes as a default BroadcastCode has them; empty text and text longer than the
// array are rejected.
std::expected<BroadcastCode, EncodeError> BroadcastCode::from_text(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(EncodeError::empty_broadcast_code());
    }
    BroadcastCode code;
    if (text.size() > code.bytes.size()) {
        return std::unexpected(EncodeError::broadcast_code_too_long(text.size()));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        code.bytes[i] = static_cast<std::uint8_t>(text[i]);
    }
    return code;
}

GaiaPacket register_notification_req(std::uint8_t feature) {
    return one_byte(command::REGISTER_NOTIFICATION, feature);
}
GaiaPacket get_transport_info_req(std::uint8_t key) {
    return one_byte(command::GET_TRANSPORT_INFO, key);
}
GaiaPacket set_eq_set_req(std::uint8_t preset_set) {
    return one_byte(command::SET_EQ_SET, preset_set);
}
GaiaPacket set_multipoint_req(bool enabled) {
    return one_byte(command::SET_MULTIPOINT, enabled ? 1 : 0);
}
GaiaPacket get_ac_state_req(std::uint8_t ac_feature) {
    return one_byte(command::GET_AC_STATE, ac_feature);
}
GaiaPacket set_mode_req(std::uint8_t mode) {
    return one_byte(command::SET_MODE, mode);
}
GaiaPacket set_leakthrough_gain_step_req(std::uint8_t step) {
    return one_byte(command::SET_LEAKTHROUGH_GAIN_STEP, step);
}
GaiaPacket broadcast_scan_start_req(std::uint8_t value) {
    return one_byte(command::BROADCAST_SCAN_START, value);
}

GaiaPacket set_ac_state_req(std::uint8_t ac_feature, std::uint8_t state) {
    return two_bytes(command::SET_AC_STATE, ac_feature, state);
}
GaiaPacket get_user_set_configuration_req(std::uint8_t first_band, std::uint8_t last_band) {
    return two_bytes(command::GET_USER_SET_CONFIGURATION, first_band, last_band);
}
// The signed dB value travels as its two's complement byte, so -10 is sent as 246; preview becomes
// 1 or 0.
GaiaPacket set_prompt_volume_req(std::int8_t volume_db, bool preview) {
    return two_bytes(command::SET_PROMPT_VOLUME, static_cast<std::uint8_t>(volume_db),
                     preview ? 1 : 0);
}

// Key byte first, then the value high byte first: 258 becomes 0, 0, 1, 2.
GaiaPacket set_transport_parameter_req(std::uint8_t key, std::uint32_t value) {
    return v3_packet(
        command::SET_TRANSPORT_PARAMETER,
        {key, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
         static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

// StatisticsPage::next_request uses this to ask for the entries after last_id in the same
// category.
GaiaPacket get_all_statistics_in_category_req(std::uint16_t category, std::uint8_t last_id) {
    return v3_packet(
        command::GET_ALL_STATISTICS_IN_CATEGORY,
        {static_cast<std::uint8_t>(category >> 8), static_cast<std::uint8_t>(category), last_id});
}

// The type bytes are sent in the order given; an empty span sends an empty payload.
GaiaPacket get_battery_levels_req(std::span<const std::uint8_t> battery_types) {
    return v3_packet(command::GET_BATTERY_LEVELS, {battery_types.begin(), battery_types.end()});
}

// The whole fixed array goes out, including any trailing bytes that from_text did not fill.
GaiaPacket broadcast_set_code_req(const BroadcastCode& code) {
    return v3_packet(command::BROADCAST_SET_CODE, {code.bytes.begin(), code.bytes.end()});
}

// Payload: first band, last band, then each gain as a signed 16-bit count of sixtieths of a dB,
// high byte first. So -6.0 dB becomes -360, the scale Band::parse reads back.
std::expected<GaiaPacket, EncodeError> set_user_set_gains_req(std::uint8_t first_band,
                                                              std::span<const float> gains_db) {
    if (gains_db.empty()) {
        return std::unexpected(EncodeError::no_gains());
    }
    // last is computed in 32 bits so it can exceed 255 without wrapping: first band 250 with 10
    // gains gives 259, reported as band_range(250, 259).
    const std::uint32_t first = first_band;
    const std::uint32_t last = first + static_cast<std::uint32_t>(gains_db.size()) - 1;
    // The size test comes first so that a huge span cannot wrap the 32-bit cast; the reported last
    // is clamped to the largest 32-bit value.
    if (gains_db.size() > 256 || last > 255) {
        // A list too long for any band numbering: report the range it would have covered.
        const auto shown_last = first + static_cast<std::uint32_t>(std::min<std::size_t>(
                                            gains_db.size() - 1, 0xFFFFFFFFu - first));
        return std::unexpected(EncodeError::band_range(first, shown_last));
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(2 + 2 * gains_db.size());
    payload.push_back(first_band);
    payload.push_back(static_cast<std::uint8_t>(last));
    for (const float gain : gains_db) {
        // One bad gain rejects the whole request, even after earlier gains were written. The range
        // check allows roughly plus or minus 546 dB.
        if (!std::isfinite(gain)) {
            return std::unexpected(EncodeError::gain_out_of_range(gain));
        }
        // The product is taken in single precision; roundf rounds half away from zero.
        const float units = std::round(gain * 60.0f);
        if (!(units <= 32767.0f && units >= -32768.0f)) {
            return std::unexpected(EncodeError::gain_out_of_range(gain));
        }
        put_be16(payload, static_cast<std::uint16_t>(static_cast<std::int16_t>(units)));
    }
    return v3_packet(command::SET_USER_SET_GAINS, std::move(payload));
}

std::expected<GaiaPacket, EncodeError> broadcast_join_req(
    const AuracastSource& source, const std::optional<BroadcastCode>& code) {
    // The id is sent as three bytes, so any value of 2^24 or more is rejected.
    if (source.broadcast_id >= 0x1000000) {
        return std::unexpected(EncodeError::broadcast_id_too_wide(source.broadcast_id));
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(27);
    // Id high byte first, then adv_sid, address type and the address bytes. The code is appended
    // only when given, so without one the payload is shorter.
    payload.push_back(static_cast<std::uint8_t>(source.broadcast_id >> 16));
    payload.push_back(static_cast<std::uint8_t>(source.broadcast_id >> 8));
    payload.push_back(static_cast<std::uint8_t>(source.broadcast_id));
    payload.push_back(source.adv_sid);
    payload.push_back(source.address_type);
    payload.insert(payload.end(), source.address.begin(), source.address.end());
    if (code) {
        payload.insert(payload.end(), code->bytes.begin(), code->bytes.end());
    }
    return v3_packet(command::BROADCAST_JOIN, std::move(payload));
}

// The limit is checked against the byte length of the trimmed prefix, not its character count; an
// all-space prefix passes and sends an empty payload.
std::expected<GaiaPacket, EncodeError> set_name_req(std::string_view prefix,
                                                    std::size_t max_bytes) {
    const std::string_view trimmed = trim_unicode_space(prefix);
    if (trimmed.size() > max_bytes) {
        return std::unexpected(EncodeError::name_prefix_too_long(trimmed.size(), max_bytes));
    }
    return v3_packet(command::SET_NAME, {trimmed.begin(), trimmed.end()});
}

std::optional<std::string_view> extract_semver(std::string_view text) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t n = text.size();
    // From position i, the end of a digit run followed by a dot, or 0 when there is none.
    const auto run_then_dot = [&](std::size_t i) -> std::size_t {
        std::size_t j = i;
        while (j < n && is_digit(text[j])) {
            ++j;
        }
        return (j > i && j < n && text[j] == '.') ? j + 1 : 0;
    };
    // Every start position is tried, so a failed candidate does not hide a later one: in "1.2.x
    // 3.4.5", the attempt at 0 finds no third run and the scan goes on to find "3.4.5".
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t second = run_then_dot(i);
        if (second == 0) {
            continue;
        }
        const std::size_t third = run_then_dot(second);
        if (third == 0) {
            continue;
        }
        std::size_t end = third;
        while (end < n && is_digit(text[end])) {
            ++end;
        }
        if (end > third) {
            return text.substr(i, end - i);
        }
    }
    return std::nullopt;
}

}  // namespace tovra::protocol
