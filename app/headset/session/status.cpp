/*
 * Text forms of the session's public values. SessionStatus gets a lowercase word for the
 * interface, a log form and JSON fields. SessionError gets a display message and an interface
 * code. Origin gets a name. The note overloads pass a message with zero to four key and value
 * pairs to tovra::log::write under log_target. Each switch is followed by a fallback return that
 * is used only for a kind value outside the listed enumerators.
 */
#include "headset/session/status.hpp"

#include <fmt/format.h>

#include "tovra/device/text.hpp"

namespace tovra_app_lib::session {

// The lowercase interface word. A kind outside the enum falls back to "closed".
std::string_view SessionStatus::word() const {
    switch (kind_) {
        case Kind::Connecting:
            return "connecting";
        case Kind::Handshaking:
            return "handshaking";
        case Kind::Ready:
            return "ready";
        case Kind::Leased:
            return "leased";
        case Kind::Reconnecting:
            return "reconnecting";
        case Kind::Lost:
            return "lost";
        case Kind::Closed:
            return "closed";
    }
    return "closed";
}

// Only Lost carries fields in the log form.
std::string SessionStatus::to_string() const {
    switch (kind_) {
        case Kind::Connecting:
            return "Connecting";
        case Kind::Handshaking:
            return "Handshaking";
        case Kind::Ready:
            return "Ready";
        case Kind::Leased:
            return "Leased";
        case Kind::Reconnecting:
            return "Reconnecting";
        case Kind::Lost:
            // Doubled braces print literal braces in fmt. The reason passes through debug_quoted
            // and the expected flag prints as a bool.
            return fmt::format("Lost {{ reason: {}, expected: {} }}",
                               tovra::device::text::debug_quoted(reason_), expected_);
        case Kind::Closed:
            return "Closed";
    }
    return "Closed";
}

// Sets "state" in the caller's object. The reason and expected keys are added only for a lost
// session, and keys that are already present are left as they are.
void SessionStatus::write_json(nlohmann::ordered_json& into) const {
    into["state"] = word();
    if (kind_ == Kind::Lost) {
        into["reason"] = reason_;
        into["expected"] = expected_;
    }
}

// Most kinds have fixed text. Rejected names the device's status through its name(), and
// InvalidArgument, Protocol and Internal append the stored text, for example "invalid argument: "
// followed by the builder's message.
std::string SessionError::message() const {
    switch (kind_) {
        case Kind::NotConnected:
            return "no device session";
        case Kind::NotReady:
            return "the device session is not ready";
        case Kind::Busy:
            return "the device is busy (firmware update in progress)";
        case Kind::LinkLost:
            return "the Bluetooth link was lost";
        case Kind::LinkUnstable:
            return "the link keeps dropping";
        case Kind::Timeout:
            return "the device did not answer in time";
        case Kind::Rejected:
            // status_ is set only by SessionError::rejected, and otherwise keeps its
            // value-initialized default.
            return fmt::format("the device rejected the command ({})", status_.name());
        case Kind::Unsupported:
            return "not supported by this headset or firmware";
        case Kind::FirmwareUpdateRequired:
            return "the headset firmware must be updated first";
        case Kind::Superseded:
            return "superseded by a newer value";
        case Kind::HandshakeFailed:
            return "the headset did not complete the connection handshake";
        case Kind::InvalidArgument:
            return "invalid argument: " + text_;
        case Kind::Protocol:
            return "protocol error: " + text_;
        case Kind::Internal:
            return "internal error: " + text_;
    }
    return "internal error";
}

// Stable snake_case codes for the interface, one per kind. An unknown kind falls back to
// "internal".
std::string_view SessionError::code() const {
    switch (kind_) {
        case Kind::NotConnected:
            return "not_connected";
        case Kind::NotReady:
            return "session_not_ready";
        case Kind::Busy:
            return "device_busy";
        case Kind::LinkLost:
            return "link_lost";
        case Kind::LinkUnstable:
            return "link_unstable";
        case Kind::Timeout:
            return "timeout";
        case Kind::Rejected:
            return "command_rejected";
        case Kind::Unsupported:
            return "feature_not_supported";
        case Kind::FirmwareUpdateRequired:
            return "firmware_update_required";
        case Kind::Superseded:
            return "superseded";
        case Kind::HandshakeFailed:
            return "handshake_failed";
        case Kind::InvalidArgument:
            return "invalid_argument";
        case Kind::Protocol:
            return "protocol_error";
        case Kind::Internal:
            return "internal";
    }
    return "internal";
}

// Each overload wraps its pairs, in argument order, into the braced field list and moves the
// values in. Keys are views, so they must outlive the call.
void note(tovra::log::Level level, std::string_view message) {
    tovra::log::write(level, log_target, message);
}

void note(tovra::log::Level level, std::string_view message, std::string_view k1, std::string v1) {
    tovra::log::write(level, log_target, message, {{k1, std::move(v1)}});
}

void note(tovra::log::Level level, std::string_view message, std::string_view k1, std::string v1,
          std::string_view k2, std::string v2) {
    tovra::log::write(level, log_target, message, {{k1, std::move(v1)}, {k2, std::move(v2)}});
}

void note(tovra::log::Level level, std::string_view message, std::string_view k1, std::string v1,
          std::string_view k2, std::string v2, std::string_view k3, std::string v3) {
    tovra::log::write(level, log_target, message,
                      {{k1, std::move(v1)}, {k2, std::move(v2)}, {k3, std::move(v3)}});
}

void note(tovra::log::Level level, std::string_view message, std::string_view k1, std::string v1,
          std::string_view k2, std::string v2, std::string_view k3, std::string v3,
          std::string_view k4, std::string v4) {
    tovra::log::write(
        level, log_target, message,
        {{k1, std::move(v1)}, {k2, std::move(v2)}, {k3, std::move(v3)}, {k4, std::move(v4)}});
}

// An unknown origin falls back to "Internal".
std::string_view to_string(Origin o) {
    switch (o) {
        case Origin::User:
            return "User";
        case Origin::Internal:
            return "Internal";
        case Origin::Probe:
            return "Probe";
    }
    return "Internal";
}

}  // namespace tovra_app_lib::session
