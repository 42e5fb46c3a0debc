#pragma once
// The session's public values: its status, its error, the origin of a request and the supersede
// classes of queued requests.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tovra/log/log.hpp"
#include "tovra/protocol/error.hpp"
#include "tovra/protocol/packet.hpp"

namespace tovra_app_lib::session {

inline constexpr std::string_view log_target = "tovra_app_lib::session";

class SessionStatus {
  public:
    enum class Kind : std::uint8_t {
        Connecting,
        Handshaking,
        Ready,
        Leased,
        Reconnecting,
        Lost,
        Closed
    };

    SessionStatus() = default;
    static SessionStatus connecting() { return SessionStatus(Kind::Connecting); }
    static SessionStatus handshaking() { return SessionStatus(Kind::Handshaking); }
    static SessionStatus ready() { return SessionStatus(Kind::Ready); }
    static SessionStatus leased() { return SessionStatus(Kind::Leased); }
    static SessionStatus reconnecting() { return SessionStatus(Kind::Reconnecting); }
    static SessionStatus closed() { return SessionStatus(Kind::Closed); }
    static SessionStatus lost(std::string reason, bool expected = false) {
        SessionStatus s(Kind::Lost);
        s.reason_ = std::move(reason);
        s.expected_ = expected;
        return s;
    }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // Lost or Closed.
    bool is_ended() const { return kind_ == Kind::Lost || kind_ == Kind::Closed; }
    const std::string& reason() const { return reason_; }
    bool expected() const { return expected_; }

    // "connecting", "handshaking", ...
    std::string_view word() const;
    // The log form: "Ready", "Lost { reason: \"link_closed\", expected: false }".
    std::string to_string() const;
    // Adds "state" (and for a lost session "reason" and "expected") to an event object.
    void write_json(nlohmann::ordered_json& into) const;

    bool operator==(const SessionStatus&) const = default;

  private:
    explicit SessionStatus(Kind k) : kind_(k) {}
    Kind kind_ = Kind::Handshaking;
    std::string reason_;
    bool expected_ = false;
};

class SessionError {
  public:
    enum class Kind : std::uint8_t {
        NotConnected,
        NotReady,
        Busy,
        LinkLost,
        LinkUnstable,
        Timeout,
        Rejected,
        Unsupported,
        FirmwareUpdateRequired,
        Superseded,
        HandshakeFailed,
        InvalidArgument,
        Protocol,
        Internal,
    };

    SessionError(Kind k) : kind_(k) {}  // NOLINT: the plain variants convert
    static SessionError rejected(tovra::protocol::V3Status status) {
        SessionError e(Kind::Rejected);
        e.status_ = status;
        return e;
    }
    static SessionError invalid_argument(std::string text) {
        return with_text(Kind::InvalidArgument, std::move(text));
    }
    static SessionError protocol(std::string text) {
        return with_text(Kind::Protocol, std::move(text));
    }
    static SessionError internal(std::string text) {
        return with_text(Kind::Internal, std::move(text));
    }
    // A request that could not be built: InvalidArgument with the builder's text.
    static SessionError from(const tovra::protocol::EncodeError& e) {
        return invalid_argument(e.message());
    }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    tovra::protocol::V3Status status() const { return status_; }
    const std::string& text() const { return text_; }

    // The fixed English display text.
    std::string message() const;
    // The interface code ("not_connected", ...).
    std::string_view code() const;

    bool operator==(const SessionError&) const = default;

  private:
    static SessionError with_text(Kind k, std::string text) {
        SessionError e(k);
        e.text_ = std::move(text);
        return e;
    }
    Kind kind_;
    tovra::protocol::V3Status status_{};
    std::string text_;
};

// Session log records. Plain functions: coroutine bodies never build the braced field lists
// themselves, which g++ 12 does not always handle soundly.
void note(tovra::log::Level level, std::string_view message);
void note(tovra::log::Level level, std::string_view message, std::string_view k1, std::string v1);
void note(tovra::log::Level level, std::string_view message, std::string_view k1, std::string v1,
          std::string_view k2, std::string v2);
void note(tovra::log::Level level, std::string_view message, std::string_view k1, std::string v1,
          std::string_view k2, std::string v2, std::string_view k3, std::string v3);
void note(tovra::log::Level level, std::string_view message, std::string_view k1, std::string v1,
          std::string_view k2, std::string v2, std::string_view k3, std::string v3,
          std::string_view k4, std::string v4);

enum class Origin : std::uint8_t { User, Internal, Probe };
std::string_view to_string(Origin o);

// Supersede classes: a newer queued request of a class replaces an older queued one, and at most
// one of a class is in flight.
namespace conflict {
inline constexpr std::uint8_t none = 0xFF;
inline constexpr std::uint8_t transparency_step = 0;
inline constexpr std::uint8_t eq_select = 1;
inline constexpr std::uint8_t band_gain = 2;  // keyed by the band
inline constexpr std::uint8_t eq_gains = 3;
inline constexpr std::uint8_t prompt_volume_set = 4;
inline constexpr std::uint8_t keepalive_poll = 5;
inline constexpr std::uint8_t live_poll = 6;
}  // namespace conflict

}  // namespace tovra_app_lib::session
