/*
 * Implements the pure helpers behind the control state: mode outcomes as text, tests of
 * capability, command and status bits, and the translation of the dongle's result and reason bytes
 * into fixed error codes. refusal is the common path. setting_refusal, finish_mode and finish_unit
 * first pick their own codes or successes, then fall back to it. The status sequence comparison
 * and the request id step wrap instead of overflowing.
 */
#include "dongle/control/state.hpp"

#include <cstdio>

namespace tovra_app_lib::dongle::control {

std::string_view outcome_text(ModeOutcome outcome) {
    switch (outcome) {
        case ModeOutcome::Applied:
            return "applied";
        case ModeOutcome::NoChange:
            return "no_change";
        case ModeOutcome::StoredNotActive:
            return "stored_not_active";
    }
    // Reached only for a value outside the three enumerators, such as one cast from a raw byte; it
    // then reads as applied.
    return "applied";
}

bool mic_mute_available(const v2::Info& info) {
    return has_bit(info.capabilities, 11) && has_bit(info.commands, 10) &&
           has_bit(info.commands, 20);
}

bool call_active(const v2::Status& status) {
    // Validity bit 11 gates both state bits, so a status whose call bits are not marked valid
    // never reports a call.
    return status.is_valid(11) && (has_bit(status.state, 2) || has_bit(status.state, 12));
}

bool mic_only(const std::optional<v2::Status>& status) {
    return status && status->is_valid(13) && has_bit(status->state, 11) && !call_active(*status);
}

std::string hex_byte(std::uint8_t value) {
    char out[8];
    std::snprintf(out, sizeof out, "0x%02x", static_cast<unsigned>(value));
    return out;
}

std::string refusal_detail(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason) {
    return "opcode " + hex_byte(opcode) + " result " + hex_byte(result) + " reason " +
           hex_byte(reason);
}

namespace {

// The order of the checks decides the code. Result 25 or reason 4 wins over everything, so result
// 19 with reason 4 gives the call or mic code, not dongle_busy. A listed reason decides before
// results 23, 20 and 18 are looked at, so result 18 with reason 2 gives dongle_no_headset. Reasons
// 0, 8 and any unlisted ones fall through.
std::string_view refusal_code(std::uint8_t result, std::uint8_t reason, bool mic) {
    if (result == 25 || reason == 4) {
        return mic ? "dongle_mic_active" : "dongle_call_active";
    }
    if (result == 19) {
        return "dongle_busy";
    }
    switch (reason) {
        case 1:
            return "dongle_transport_fixed";
        case 2:
            return "dongle_no_headset";
        case 3:
            return "dongle_headset_unsupported";
        case 5:
            return "dongle_broadcast_active";
        case 6:
            return "dongle_busy";
        case 7:
            return "dongle_updating";
        case 9:
        case 10:
            return "dongle_superseded";
        default:
            break;
    }
    // Reason 11 counts as a timeout whatever the result, once no listed reason has matched.
    if (result == 23 || reason == 11) {
        return "dongle_timeout";
    }
    if (result == 20) {
        return "dongle_not_ready";
    }
    if (result == 18) {
        return "dongle_unsupported";
    }
    return "dongle_rejected";
}

}  // namespace

ControlError refusal(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason, bool mic) {
    return {std::string(refusal_code(result, reason, mic)), refusal_detail(opcode, result, reason)};
}

ControlError setting_refusal(std::uint8_t opcode, std::uint8_t result, std::uint8_t reason,
                             const std::optional<v2::Status>& status) {
    // Only busy-like answers with a known status are re-read, and a call is tested before the
    // microphone. Without a status the general mapping runs with mic false, so result 25 then
    // gives dongle_call_active.
    if ((result == 19 || result == 20 || result == 25 || reason == 4) && status) {
        if (call_active(*status)) {
            return {"dongle_call_active", refusal_detail(opcode, result, reason)};
        }
        if (status->is_valid(13) && has_bit(status->state, 11)) {
            return {"dongle_mic_active", refusal_detail(opcode, result, reason)};
        }
    }
    return refusal(opcode, result, reason, false);
}

ModeResult finish_mode(std::uint8_t result, std::uint8_t reason, std::uint8_t opcode, bool mic,
                       std::uint8_t scope) {
    switch (result) {
        case 0:
            return ModeOutcome::Applied;
        case 2:
            return ModeOutcome::NoChange;
        case 3:
            // Result 3 is stored-but-not-active unless reason 1, which is reported as a fixed
            // transport instead.
            if (reason == 1) {
                return std::unexpected(
                    ControlError{"dongle_transport_fixed", refusal_detail(opcode, result, reason)});
            }
            return ModeOutcome::StoredNotActive;
        case 23:
            // Result 23 counts as stored only for a nonzero scope. With scope 0 it falls through
            // to refusal, which gives dongle_timeout unless reason 4 or a listed reason decides
            // first.
            if (scope != 0) {
                return ModeOutcome::StoredNotActive;
            }
            break;
        default:
            break;
    }
    return std::unexpected(refusal(opcode, result, reason, mic));
}

UnitResult finish_unit(std::uint8_t result, std::uint8_t reason, std::uint8_t opcode, bool mic) {
    // Results 0 to 15 succeed; result 19, for example, becomes dongle_busy through refusal.
    if (result <= 15) {
        return {};
    }
    return std::unexpected(refusal(opcode, result, reason, mic));
}

// With stored 1 and incoming 0xFFFFFFFF, the difference is 2, so the incoming snapshot is older.
// With stored 0xFFFFFFFF and incoming 1, the difference reads as -2, so it is newer.
bool status_is_older(std::uint32_t stored, std::uint32_t incoming) {
    // The difference taken modulo 2^32 and read as signed, so a wrapped counter still counts on.
    return static_cast<std::int32_t>(stored - incoming) > 0;
}

std::uint16_t next_request_id(std::uint16_t id) {
    // 0 is skipped, so it is never issued; a counter that starts at 0 gives 1 first, and 65535 is
    // followed by 1.
    return id == 0xFFFF ? 1 : static_cast<std::uint16_t>(id + 1);
}

}  // namespace tovra_app_lib::dongle::control
