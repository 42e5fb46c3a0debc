#pragma once
// The firmware upgrade (VMU) messages carried in GAIA feature 6 and the pure upgrade state
// machine. The machine owns no link, clock, file or user interface: it takes one input event at
// a time and answers the actions the caller carries out, in order.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tovra/protocol/error.hpp"
#include "tovra/protocol/packet.hpp"

namespace tovra::protocol::vmu {

// Opcodes of the upgrade protocol.
namespace opcode {
inline constexpr std::uint8_t START_REQ = 0x01;
inline constexpr std::uint8_t START_CFM = 0x02;
inline constexpr std::uint8_t DATA_BYTES_REQ = 0x03;
inline constexpr std::uint8_t DATA = 0x04;
inline constexpr std::uint8_t ABORT_REQ = 0x07;
inline constexpr std::uint8_t ABORT_CFM = 0x08;
inline constexpr std::uint8_t TRANSFER_COMPLETE_IND = 0x0B;
inline constexpr std::uint8_t TRANSFER_COMPLETE_RES = 0x0C;
inline constexpr std::uint8_t IN_PROGRESS_RES = 0x0E;
inline constexpr std::uint8_t COMMIT_REQ = 0x0F;
inline constexpr std::uint8_t COMMIT_CFM = 0x10;
inline constexpr std::uint8_t ERROR_WARN_IND = 0x11;
inline constexpr std::uint8_t COMPLETE_IND = 0x12;
inline constexpr std::uint8_t SYNC_REQ = 0x13;
inline constexpr std::uint8_t SYNC_CFM = 0x14;
inline constexpr std::uint8_t START_DATA_REQ = 0x15;
inline constexpr std::uint8_t IS_VALIDATION_DONE_REQ = 0x16;
inline constexpr std::uint8_t IS_VALIDATION_DONE_CFM = 0x17;
inline constexpr std::uint8_t ERROR_WARN_RES = 0x1F;
inline constexpr std::uint8_t COMPLETION = 0x25;  // handled like COMPLETE_IND
}  // namespace opcode

// GAIA commands of the upgrade feature (vendor 0x001D).
inline constexpr std::uint16_t UPGRADE_CONNECT = 0x0C00;
inline constexpr std::uint16_t UPGRADE_DISCONNECT = 0x0C01;
inline constexpr std::uint16_t UPGRADE_CONTROL = 0x0C02;
// The upgrade notification carrying a headset VMU packet.
inline constexpr std::uint16_t UPGRADE_DATA_NOTIFICATION = 0x0C80;
// The legacy event notification (0xC003 with the acknowledgement bit); its payload is the event
// id VMU_PACKET followed by the VMU packet.
inline constexpr std::uint16_t LEGACY_EVENT_NOTIFICATION = 0x4003;
inline constexpr std::uint8_t VMU_PACKET_EVENT = 0x12;

struct VmuPacket {
    std::uint8_t opcode = 0;
    std::vector<std::uint8_t> data;  // at most 65535 bytes

    // Opcode, data length (u16 big-endian), data; bytes after the declared data are ignored.
    static std::expected<VmuPacket, Error> decode(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> encode() const;

    friend bool operator==(const VmuPacket&, const VmuPacket&) = default;
};

// The UPGRADE_CONTROL packet whose payload is the VMU packet's wire form.
GaiaPacket wrap_control(const VmuPacket& packet);

// The VMU packet inside an upgrade notification (0x0C80) or a legacy VMU_PACKET event
// (0x4003/0xC003); the vendor is not examined.
std::expected<VmuPacket, Error> extract_from_event(const GaiaPacket& packet);

// Messages the host sends.
namespace messages {
// The sync id least significant byte first.
VmuPacket sync_req(std::uint32_t sync_id);
VmuPacket transfer_complete_res(std::uint8_t action);
VmuPacket in_progress_res(std::uint8_t action);
VmuPacket commit_cfm(std::uint8_t action);
// The code being answered, big-endian.
VmuPacket error_warn_res(std::uint16_t code);
VmuPacket start_req();
VmuPacket start_data_req();
VmuPacket is_validation_done_req();
VmuPacket abort_req();
// The last-packet flag, then the image bytes.
VmuPacket data(bool last, std::span<const std::uint8_t> bytes);
}  // namespace messages

// The questions asked before an irreversible step.
enum class ConfirmKind : std::uint8_t {
    TransferComplete,
    InProgress,
    Commit,
    WarningFileDifferent,
    BatteryLow,
};

// "transfer_complete", "in_progress", "commit", "warning_file_different", "battery_low".
std::string_view to_string(ConfirmKind kind);
std::optional<ConfirmKind> confirm_kind_from(std::string_view text);

// How an upgrade run ended in failure.
struct UpgradeFailure {
    enum class Kind : std::uint8_t {
        BoardNotReady,       // the headset stayed busy at start
        WrongDataParameter,  // a headset message too short, or a start refused
        DeviceError,         // code
        Protocol,            // text: "not a VMU event" or "unexpected opcode"
        UserAborted,
        UnsupportedProtocolVersion,  // version
    };

    Kind kind = Kind::UserAborted;
    std::uint16_t code = 0;
    std::uint8_t version = 0;
    std::string_view text;

    static UpgradeFailure board_not_ready() { return of(Kind::BoardNotReady); }
    static UpgradeFailure wrong_data_parameter() { return of(Kind::WrongDataParameter); }
    static UpgradeFailure device_error(std::uint16_t code) { return of(Kind::DeviceError, code); }
    static UpgradeFailure protocol(std::string_view text) { return of(Kind::Protocol, 0, 0, text); }
    static UpgradeFailure user_aborted() { return of(Kind::UserAborted); }
    static UpgradeFailure unsupported_protocol_version(std::uint8_t v) {
        return of(Kind::UnsupportedProtocolVersion, 0, v);
    }

    friend bool operator==(const UpgradeFailure&, const UpgradeFailure&) = default;

  private:
    static UpgradeFailure of(Kind k, std::uint16_t code = 0, std::uint8_t version = 0,
                             std::string_view text = {}) {
        UpgradeFailure f;
        f.kind = k;
        f.code = code;
        f.version = version;
        f.text = text;
        return f;
    }
};

// The machine's inputs.
struct UpgradeEvent {
    // The run begins, and again after each reconnection.
    struct Start {
        friend bool operator==(const Start&, const Start&) = default;
    };
    // A VMU event, or a reply to REGISTER_NOTIFICATION or UPGRADE_CONNECT.
    struct Packet {
        GaiaPacket packet;
        friend bool operator==(const Packet&, const Packet&) = default;
    };
    // The image bytes a ReadChunk asked for.
    struct Chunk {
        bool last = false;
        std::vector<std::uint8_t> bytes;
        friend bool operator==(const Chunk&, const Chunk&) = default;
    };
    struct Timer {
        std::uint8_t id = 0;
        friend bool operator==(const Timer&, const Timer&) = default;
    };
    struct Confirm {
        ConfirmKind kind = ConfirmKind::TransferComplete;
        bool proceed = false;
        friend bool operator==(const Confirm&, const Confirm&) = default;
    };
    // Every DATA packet sent so far has been delivered on the link.
    struct DataDelivered {
        friend bool operator==(const DataDelivered&, const DataDelivered&) = default;
    };
    struct UserAbort {
        friend bool operator==(const UserAbort&, const UserAbort&) = default;
    };

    using Value = std::variant<Start, Packet, Chunk, Timer, Confirm, DataDelivered, UserAbort>;
    Value value;

    template <class T>
    requires std::is_constructible_v<Value, T&&> UpgradeEvent(T&& v) : value(std::forward<T>(v)) {}
};

// The machine's outputs, carried out in list order.
struct Action {
    struct Send {
        GaiaPacket packet;  // as it is
        friend bool operator==(const Send&, const Send&) = default;
    };
    struct SendVmu {
        VmuPacket packet;  // wrapped by wrap_control
        friend bool operator==(const SendVmu&, const SendVmu&) = default;
    };
    // The headset asked for `length` image bytes from `offset`.
    struct DataRequested {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        friend bool operator==(const DataRequested&, const DataRequested&) = default;
    };
    // Read these image bytes and feed them back as Chunk.
    struct ReadChunk {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        friend bool operator==(const ReadChunk&, const ReadChunk&) = default;
    };
    struct StartTimer {
        std::uint8_t id = 0;
        std::uint32_t ms = 0;
        friend bool operator==(const StartTimer&, const StartTimer&) = default;
    };
    struct AskConfirm {
        ConfirmKind kind = ConfirmKind::TransferComplete;
        friend bool operator==(const AskConfirm&, const AskConfirm&) = default;
    };
    struct Progress {
        std::uint32_t sent = 0;
        std::uint32_t total = 0;
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    struct Complete {
        friend bool operator==(const Complete&, const Complete&) = default;
    };
    struct Fail {
        UpgradeFailure failure;
        friend bool operator==(const Fail&, const Fail&) = default;
    };

    using Value = std::variant<Send, SendVmu, DataRequested, ReadChunk, StartTimer, AskConfirm,
                               Progress, Complete, Fail>;
    Value value;

    template <class T>
    requires std::is_constructible_v<Value, T&&> Action(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const Action&, const Action&) = default;
};

enum class UpgradeState : std::uint8_t {
    Idle,
    Syncing,
    Transferring,
    Validating,
    AwaitingConfirm,
    Committing,
    Aborting,
    Done,
};

// Timer ids of StartTimer.
inline constexpr std::uint8_t TIMER_START_RETRY = 0;
inline constexpr std::uint8_t TIMER_VALIDATION = 1;
inline constexpr std::uint32_t START_RETRY_MS = 2000;
inline constexpr std::uint8_t MAX_START_RETRIES = 5;
inline constexpr std::uint8_t MAX_BUSY_RESTARTS = 3;
inline constexpr std::uint8_t MAX_PROTOCOL_VERSION = 6;

// One upgrade run, across the headset's reboots.
class UpgradeMachine {
  public:
    // A max chunk of 0 counts as 1.
    UpgradeMachine(std::uint32_t sync_id, std::uint32_t max_chunk);

    // The image size in bytes; set right after creation.
    void set_total_len(std::uint32_t total_len) { total_len_ = total_len; }
    // When the link's packet size changes after a reconnection; 0 counts as 1.
    void set_max_chunk(std::uint32_t max_chunk);

    std::vector<Action> handle(UpgradeEvent event);

    UpgradeState state() const { return state_; }
    std::uint8_t resume_point() const { return resume_point_; }
    std::optional<ConfirmKind> pending() const { return pending_; }
    std::uint32_t sync_id() const { return sync_id_; }
    std::uint32_t max_chunk() const { return max_chunk_; }
    std::uint32_t total_len() const { return total_len_; }
    std::uint32_t offset() const { return offset_; }
    std::uint32_t remaining() const { return remaining_; }
    std::uint32_t sent() const { return sent_; }
    std::optional<std::uint16_t> awaiting() const { return awaiting_; }
    bool restart_after_abort() const { return restart_after_abort_; }
    std::uint8_t start_retries() const { return start_retries_; }
    std::uint8_t busy_restarts() const { return busy_restarts_; }

  private:
    std::vector<Action> on_start();
    std::vector<Action> on_packet(const GaiaPacket& packet);
    std::vector<Action> on_vmu(const VmuPacket& packet);
    std::vector<Action> on_chunk(UpgradeEvent::Chunk chunk);
    std::vector<Action> on_confirm(ConfirmKind kind, bool proceed);
    std::vector<Action> on_start_cfm(std::uint8_t status);
    std::vector<Action> on_data_bytes_req(std::span<const std::uint8_t> data);
    std::vector<Action> on_error_warn(std::uint16_t code);
    std::vector<Action> abort();
    std::vector<Action> ask(ConfirmKind kind);
    std::vector<Action> fail(UpgradeFailure failure);

    std::uint32_t sync_id_;
    std::uint32_t max_chunk_;
    std::uint32_t total_len_ = 0;
    std::uint32_t offset_ = 0;
    std::uint32_t remaining_ = 0;
    std::uint32_t sent_ = 0;
    std::optional<std::uint16_t> awaiting_;
    bool restart_after_abort_ = false;
    std::uint8_t resume_point_ = 0;
    std::optional<ConfirmKind> pending_;
    UpgradeState state_ = UpgradeState::Idle;
    std::uint8_t start_retries_ = 0;
    std::uint8_t busy_restarts_ = 0;
};

}  // namespace tovra::protocol::vmu
