#pragma once
// The host's side of the dongle's upgrade protocol as a pure state machine, and the events,
// actions and failures shared by every protocol the driver runs. No link, timer or file here:
// each event answers the actions the driver carries out, in order.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tovra/dongle_dfu/frame.hpp"
#include "tovra/dongle_dfu/link.hpp"

namespace tovra::dongle_dfu {

// The largest chunk of image bytes in one DATA packet: with its flag byte it encodes to 253
// bytes, one output report exactly.
inline constexpr std::uint32_t MAX_CHUNK = 249;
// Validation delays the dongle asks for are raised to at least this.
inline constexpr std::uint32_t MIN_VALIDATION_DELAY_MS = 50;

enum class UpgradePhase : std::uint8_t {
    Connecting,
    Transferring,
    Validating,
    Rebooting,
    Committing
};
const char* debug_name(UpgradePhase phase);

// The dongle's firmware version as read over its update collection.
struct DongleVersion {
    std::array<std::uint8_t, 8> variant{};  // raw bytes; printed as UTF-8 with replacement
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t ps_config = 0;

    friend bool operator==(const DongleVersion&, const DongleVersion&) = default;
};

struct FailReason {
    enum class Kind : std::uint8_t {
        DeviceError,    // code
        ConnectFailed,  // status
        Protocol,       // text
        UserAborted,
        RevertedAfterReboot,
        Link,  // link
    };

    Kind kind = Kind::UserAborted;
    std::uint16_t code = 0;
    ConnectStatus status{};
    std::string text;
    LinkError link{};

    static FailReason device_error(std::uint16_t code);
    static FailReason connect_failed(ConnectStatus status);
    static FailReason protocol(std::string text);
    static FailReason user_aborted();
    static FailReason reverted_after_reboot();
    static FailReason link_failure(LinkError error);

    bool is_protocol(std::string_view t) const { return kind == Kind::Protocol && text == t; }
    // "DeviceError(129)", "ConnectFailed(Unknown(7))", "Protocol(\"empty_image\")",
    // "UserAborted", "RevertedAfterReboot", "Link(Timeout)".
    std::string debug() const;

    friend bool operator==(const FailReason&, const FailReason&) = default;
};

struct Event {
    enum class Kind : std::uint8_t {
        Start,
        ConnectStatus,  // status
        Packet,         // packet
        Chunk,          // last, offset, bytes
        DelayElapsed,
        LastDataSent,
        Reopened,
        Abort,
    };

    Kind kind = Kind::Start;
    dongle_dfu::ConnectStatus status{};
    VmuPacket packet;
    bool last = false;
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> bytes;

    static Event start() { return {Kind::Start}; }
    static Event connect_status(dongle_dfu::ConnectStatus s) { return {Kind::ConnectStatus, s}; }
    static Event packet_in(VmuPacket p) { return {Kind::Packet, {}, std::move(p)}; }
    static Event chunk(bool last, std::uint32_t offset, std::vector<std::uint8_t> bytes) {
        return {Kind::Chunk, {}, {}, last, offset, std::move(bytes)};
    }
    static Event delay_elapsed() { return {Kind::DelayElapsed}; }
    static Event last_data_sent() { return {Kind::LastDataSent}; }
    static Event reopened() { return {Kind::Reopened}; }
    static Event abort() { return {Kind::Abort}; }

    friend bool operator==(const Event&, const Event&) = default;
};

struct Action {
    enum class Kind : std::uint8_t {
        Connect,
        Close,
        Send,       // packet
        ReadChunk,  // offset, length
        Delay,      // ms
        Progress,   // sent, total
        Phase,      // phase
        AwaitReboot,
        Done,
        Fail,     // reason
        Version,  // version
    };

    Kind kind = Kind::Connect;
    VmuPacket packet;
    std::uint32_t offset = 0;  // ReadChunk offset; Progress sent
    std::uint32_t length = 0;  // ReadChunk length; Delay ms; Progress total
    UpgradePhase phase = UpgradePhase::Connecting;
    FailReason reason;
    DongleVersion version;

    static Action connect() { return {Kind::Connect}; }
    static Action close() { return {Kind::Close}; }
    static Action send(VmuPacket p) { return {Kind::Send, std::move(p)}; }
    static Action read_chunk(std::uint32_t offset, std::uint32_t length) {
        return {Kind::ReadChunk, {}, offset, length};
    }
    static Action delay(std::uint32_t ms) { return {Kind::Delay, {}, 0, ms}; }
    static Action progress(std::uint32_t sent, std::uint32_t total) {
        return {Kind::Progress, {}, sent, total};
    }
    static Action phase_of(UpgradePhase p) { return {Kind::Phase, {}, 0, 0, p}; }
    static Action await_reboot() { return {Kind::AwaitReboot}; }
    static Action done() { return {Kind::Done}; }
    static Action fail(FailReason r) { return {Kind::Fail, {}, 0, 0, {}, std::move(r)}; }
    static Action version_of(DongleVersion v) { return {Kind::Version, {}, 0, 0, {}, {}, v}; }

    friend bool operator==(const Action&, const Action&) = default;
};

// A state machine the driver runs: one event in, the actions to carry out.
class Protocol {
  public:
    virtual ~Protocol() = default;
    virtual std::vector<Action> handle(Event event) = 0;
};

enum class MachineState : std::uint8_t {
    Idle = 0,
    Connecting = 1,
    Syncing = 2,
    Starting = 3,
    AwaitingRequest = 4,
    Sending = 5,
    LastSent = 6,
    Validating = 7,
    ValidationWait = 8,
    Rebooting = 9,
    PostReboot = 10,
    Committing = 11,
    Aborting = 12,
    Finished = 13,
};

// One dongle update run.
class UpgradeMachine final : public Protocol {
  public:
    UpgradeMachine(std::uint32_t sync_id, std::uint32_t total);

    std::vector<Action> handle(Event event) override;

    MachineState state() const { return state_; }
    std::uint32_t offset() const { return offset_; }
    std::uint8_t resume_point() const { return resume_point_; }
    std::uint8_t reboot_retries() const { return reboot_retries_; }

  private:
    using Actions = std::vector<Action>;

    Actions on_packet(const VmuPacket& p);
    Actions on_abort();
    Actions on_sync_cfm(const VmuPacket& p);
    Actions on_start_cfm(const VmuPacket& p);
    Actions on_data_bytes_req(const VmuPacket& p);
    Actions on_chunk(const Event& e);
    Actions on_errorwarn_ind(const VmuPacket& p, bool abort);
    Actions request_next_chunk(std::uint32_t end);
    Actions fail_with(FailReason reason, bool abort);
    Actions finish(Action terminal);

    std::uint32_t sync_id_;
    std::uint32_t total_;
    std::uint32_t offset_ = 0;
    std::uint32_t range_end_ = 0;
    MachineState state_ = MachineState::Idle;
    std::uint8_t mark_ = 0;
    std::uint32_t chunk_offset_ = 0;
    std::uint32_t chunk_len_ = 0;
    std::uint8_t reboot_retries_ = 0;
    std::uint8_t resume_point_ = 0xFF;
};

}  // namespace tovra::dongle_dfu
