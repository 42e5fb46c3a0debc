#pragma once
// The records in which the dongle side speaks to the page: the live record of a dongle and its
// JSON form, the attached dongle's summary, the firmware check's answer, the dongle events and
// their sink, the one reader of dongle id texts and the reason code of a failed dongle update.
// Pure values; only ShellEventSink touches the shell.

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dongle/control/state.hpp"
#include "tovra/dongle_dfu/link.hpp"
#include "tovra/dongle_dfu/machine.hpp"
#include "tovra/dongle_firmware/version.hpp"
#include "tovra/dongle_protocol/tunnel2_payload.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib::dongle {

using tovra::dongle_dfu::DeviceId;
using tovra::dongle_protocol::Address;

namespace tunnel {

// The dongle's offered target as its TARGET status page reports it, with the CORE page's
// capability bits read with it. The tunnel link fills it.
struct TargetView {
    struct Target {
        bool offered = false;
        std::uint8_t identity_kind = 0;
        std::optional<Address> peer;
        std::uint8_t route = 0;  // 1 classic, 2 LE
        bool ready = false;
        std::uint8_t reason = 0;
        bool upgrade = false;
        std::uint32_t ticket = 0;
        std::uint32_t trailing = 0;
        friend bool operator==(const Target&, const Target&) = default;
    };
    std::optional<Target> target;  // none: the dongle has no TARGET page
    std::uint16_t caps = 0;

    static TargetView from_page(const tovra::dongle_protocol::tunnel2_payload::TargetPage& page,
                                std::uint16_t caps);
    friend bool operator==(const TargetView&, const TargetView&) = default;
};

}  // namespace tunnel

namespace live {

// The maker's Bluetooth address prefix (a build setting; empty: no nameless peer is taken for a
// maker headset).
std::optional<std::array<std::uint8_t, 3>> maker_prefix();

struct PeerDto {
    bool connected = false;
    std::optional<std::string> name;
    std::optional<std::string> address;
    std::string active_transport;
    bool tovra = false;
    friend bool operator==(const PeerDto&, const PeerDto&) = default;
};

struct ControlTargetDto {
    std::optional<std::string> route;
    bool available = false;
    std::optional<std::string> reason;
    bool upgrade = false;
    std::optional<std::string> address;
    friend bool operator==(const ControlTargetDto&, const ControlTargetDto&) = default;
};

// The page's record of a dongle, in the order of its JSON keys.
struct DongleLive {
    std::string device_id;
    std::optional<std::string> firmware;
    std::uint32_t build_id = 0;
    std::string channel;
    bool consumer = false;
    std::vector<std::string> codecs;
    bool can_set_mode = false;
    bool can_set_mode_during_call = false;
    bool can_pair = false;
    bool can_force_codec = false;
    bool can_edit_broadcast = false;
    std::optional<std::string> mode;
    std::optional<std::string> transport_policy;
    std::optional<std::string> requested_mode;
    std::optional<std::string> requested_transport_policy;
    std::optional<std::string> connection;
    std::optional<std::string> active_transport;
    std::optional<std::string> codec;
    std::optional<std::string> adaptive_mode;
    std::optional<std::uint32_t> radio_rate_hz;
    std::optional<std::uint32_t> bitrate;
    std::optional<bool> streaming;
    bool call = false;
    std::optional<bool> pairing;
    std::optional<bool> transitioning;
    std::optional<bool> broadcast_streaming;
    std::optional<bool> usb_speaker;
    std::optional<bool> usb_microphone;
    std::optional<std::uint16_t> remembered;
    std::optional<PeerDto> peer;
    bool tunnel = false;
    std::optional<std::string> headset_route;
    std::optional<ControlTargetDto> control_target;
    std::optional<bool> local_mic_mute;
    // Not written to JSON.
    std::optional<tovra::dongle_firmware::FirmwareVersion> firmware_version;

    friend bool operator==(const DongleLive&, const DongleLive&) = default;
};

// The codec's key: "sbc", "aptx_hd", ...; "unknown" from id 11 up.
std::string_view codec_key(std::uint8_t id);
// "0A:1B:2C:3D:4E:5F".
std::string address_text(const Address& address);
// A peer is one of the maker's headsets: by the model named in its name, or, without a name, by
// the maker's address prefix.
bool maker_headset(const tovra::dongle_protocol::v2::Peer& peer);

DongleLive to_dto_with(const control::Live& live, const DeviceId& device_id, bool tunnel_present,
                       const tunnel::TargetView* target);
// The 34 keys in order, nulls written.
nlohmann::ordered_json to_json(const DongleLive& dto);

}  // namespace live

namespace ipc {

using live::DongleLive;

struct FirmwareState {
    struct Version {
        std::uint16_t major = 0;
        std::uint16_t minor = 0;
        friend bool operator==(const Version&, const Version&) = default;
    };
    std::optional<Version> version;  // none: Unknown
    friend bool operator==(const FirmwareState&, const FirmwareState&) = default;
};

struct DongleSummary {
    std::string device_id;
    std::optional<std::string> product;
    FirmwareState firmware;
    bool control = false;
    bool tunnel = false;
    std::optional<DongleLive> live;
    friend bool operator==(const DongleSummary&, const DongleSummary&) = default;
};

enum class Phase : std::uint8_t {
    Preparing,
    Connecting,
    Transferring,
    Validating,
    Rebooting,
    Committing
};
enum class UpgradeState : std::uint8_t { Running, Completed, Failed };
enum class CheckDecision : std::uint8_t { UpToDate, Update, NotUpdatable };
enum class FirmwareSource : std::uint8_t { Bucket, Bundled };
enum class NotUpdatableReason : std::uint8_t {
    UnknownVersion,
    FenmorFirmware,
    TestBuildOnly,
    NoFirmwareAvailable
};

// JSON texts.
std::string_view text(Phase v);
std::string_view text(UpgradeState v);
std::string_view text(CheckDecision v);
std::string_view text(FirmwareSource v);
std::string_view text(NotUpdatableReason v);
// Debug texts for log records: "UpToDate", "Bundled", "Version { major: 1, minor: 4 }", ...
std::string debug(CheckDecision v);
std::string debug(FirmwareSource v);
std::string debug(NotUpdatableReason v);
std::string debug(const FirmwareState& v);

struct FirmwareCheck {
    std::string current;
    std::optional<std::string> latest;
    CheckDecision decision = CheckDecision::UpToDate;
    std::optional<NotUpdatableReason> reason;  // the key is left out when none
    FirmwareSource source = FirmwareSource::Bucket;
    friend bool operator==(const FirmwareCheck&, const FirmwareCheck&) = default;
};

nlohmann::ordered_json to_json(const FirmwareState& v);
nlohmann::ordered_json to_json(const DongleSummary& v);
nlohmann::ordered_json to_json(const FirmwareCheck& v);

struct Attached {
    DongleSummary summary;
};
struct Detached {
    std::string device_id;
};
struct LiveEvent {
    DongleLive live;
};
struct Progress {
    std::uint32_t sent = 0;
    std::uint32_t total = 0;
};
struct PhaseEvent {
    Phase phase = Phase::Preparing;
};
struct StateEvent {
    UpgradeState state = UpgradeState::Running;
    std::optional<std::string> reason;  // the key is left out when none
};
using AppEvent = std::variant<Attached, Detached, LiveEvent, Progress, PhaseEvent, StateEvent>;

// "dongle://attached", ..., "dongle_upgrade://state".
std::string_view event_name(const AppEvent& event);
nlohmann::ordered_json payload(const AppEvent& event);

// Six groups of two hexadecimal digits joined by ":", byte 0 first; none for anything else.
std::optional<DeviceId> parse_device_id(std::string_view text);
// The reason code of a failed dongle update: "device_error_0x05", "protocol_bad_header", ...
std::string fail_reason_code(const tovra::dongle_dfu::FailReason& reason);

}  // namespace ipc

// Where the dongle side's events go. Callable from any thread.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(ipc::AppEvent event) = 0;
};

// Through the shell to every page; an event that cannot be delivered is logged and lost.
class ShellEventSink final : public EventSink {
  public:
    explicit ShellEventSink(tovra::shell::AppHandle& app) : app_(&app) {}
    void emit(ipc::AppEvent event) override;

  private:
    tovra::shell::AppHandle* app_;
};

}  // namespace tovra_app_lib::dongle
