#pragma once
// What a dongle's control session knows and answers, without the session itself: its live record,
// its errors, the outcome of a mode change and the mapping of the dongle's refusal bytes to fixed
// codes. Pure: the records and the interface's record builder include this, not the session.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tovra/dongle_protocol/v2.hpp"

namespace tovra_app_lib::dongle::control {

namespace v2 = tovra::dongle_protocol::v2;

struct ControlTimings {
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(1);
    // Also the length of the one extension of any completion deadline.
    std::chrono::steady_clock::duration set_mode_timeout = std::chrono::seconds(20);
    std::chrono::steady_clock::duration pairing_timeout = std::chrono::seconds(5);
    std::chrono::steady_clock::duration mic_mute_timeout = std::chrono::seconds(3);
};

// The session's record of its dongle; exists once GET_INFO was answered.
struct Live {
    std::optional<v2::Peer> peer;
    std::optional<v2::Status> status;
    v2::Info info;
    std::optional<v2::LocalMicMute> local_mic_mute;

    friend bool operator==(const Live&, const Live&) = default;
};

struct ControlError {
    std::string code;
    std::string detail;

    friend bool operator==(const ControlError&, const ControlError&) = default;
};

enum class ModeOutcome : std::uint8_t { Applied, NoChange, StoredNotActive };
// "applied", "no_change", "stored_not_active".
std::string_view outcome_text(ModeOutcome outcome);

using ModeResult = std::expected<ModeOutcome, ControlError>;
using UnitResult = std::expected<void, ControlError>;

// Bits of INFO's `commands` and `capabilities` the session looks at.
inline bool has_bit(std::uint32_t bits, unsigned bit) {
    return bit < 32 && ((bits >> bit) & 1U) != 0;
}
// The local microphone mute can be read and changed: capability 11, commands 10 and 20.
bool mic_mute_available(const v2::Info& info);

// A call is reported active: state bit 2 or 12 with validity bit 11.
bool call_active(const v2::Status& status);
// The USB microphone is active (state bit 11, validity 13) and no call is reported: a refusal is
// then the dongle's own microphone path, not a call.
bool mic_only(const std::optional<v2::Status>& status);

// "0x10": "0x" and two lower-case hexadecimal digits.
std::string hex_byte(std::uint8_t value);
// "opcode 0x10 result 0x19 reason 0x00".
std::string refusal_detail(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason);
// The general mapping of a refused command to its code.
ControlError refusal(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason, bool mic);
// A refused setting (the local microphone mute): call and microphone are told apart by the live
// status where the dongle says only that the audio path is in use.
ControlError setting_refusal(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason,
                             const std::optional<v2::Status>& status);

// The end of a mode change, as the dongle's result, reason and scope give it.
ModeResult finish_mode(std::uint8_t result, std::uint8_t reason, std::uint8_t opcode, bool mic,
                       std::uint8_t scope);
// The end of a pairing start: results up to 15 are success.
UnitResult finish_unit(std::uint8_t result, std::uint8_t reason, std::uint8_t opcode, bool mic);

// The sequence of a new status snapshot is older than the stored one (wrapping).
bool status_is_older(std::uint32_t stored, std::uint32_t incoming);
// The request id after `id`: wraps from 65535 to 1, never 0.
std::uint16_t next_request_id(std::uint16_t id);

}  // namespace tovra_app_lib::dongle::control
