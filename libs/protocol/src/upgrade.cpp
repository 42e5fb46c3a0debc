/*
 * Implements the VMU upgrade exchange: framing of VMU packets (opcode, 16-bit length, data),
 * wrapping them into GAIA control packets and extracting them from notifications, builders for
 * each message, and UpgradeMachine. The machine turns UpgradeEvents into lists of Actions for the
 * caller to carry out. A run goes register notification, UPGRADE_CONNECT, sync, start, data served
 * on the device's byte requests, validation polling, confirmations, commit and completion. The
 * machine does no I/O itself: file reads, timers and user prompts come back as Chunk, Timer and
 * Confirm events, and offset_, remaining_, resume_point_ and pending_ tie each reply to the step
 * that asked for it.
 */
#include "tovra/protocol/upgrade.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "tovra/protocol/requests.hpp"

namespace tovra::protocol::vmu {
namespace {

// Local readers for VMU fields, high byte first; callers check the length before calling.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Clamps at the 32-bit maximum instead of wrapping, so byte counters stop at the top rather than
// restarting from small values.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

VmuPacket bare(std::uint8_t op) {
    return VmuPacket{op, {}};
}
VmuPacket one_byte(std::uint8_t op, std::uint8_t b) {
    return VmuPacket{op, {b}};
}

constexpr std::uint16_t REPLY_BIT = 0x0100;  // response or error
constexpr std::uint16_t TYPE_BITS = 0x0180;  // bits 8..7: packet type
constexpr std::string_view NOT_VMU_EVENT = "not a VMU event";
constexpr std::string_view UNEXPECTED_OPCODE = "unexpected opcode";

}  // namespace

// Bytes after the declared length are ignored: with length bytes 0 and 2, only the first two of
// three following bytes become data. Fewer than len + 3 bytes is too_short.
std::expected<VmuPacket, Error> VmuPacket::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 3) return std::unexpected(Error::too_short(3, bytes.size()));
    const std::size_t len = be16(bytes, 1);
    if (bytes.size() < len + 3) return std::unexpected(Error::too_short(len + 3, bytes.size()));
    return VmuPacket{bytes[0],
                     std::vector<std::uint8_t>(bytes.begin() + 3, bytes.begin() + 3 + len)};
}

// Uses the same layout decode reads: opcode, length high byte first, then data.
std::vector<std::uint8_t> VmuPacket::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(3 + data.size());
    out.push_back(opcode);
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

GaiaPacket wrap_control(const VmuPacket& packet) {
    return v3_packet(UPGRADE_CONTROL, packet.encode());
}

// Accepts two carriers: an upgrade data notification whose whole payload is a frame, and a legacy
// event notification whose first byte must be VMU_PACKET_EVENT, with the frame after it. The
// legacy id is compared with its top bit cleared, so both forms of that id match.
std::expected<VmuPacket, Error> extract_from_event(const GaiaPacket& packet) {
    const std::span<const std::uint8_t> p = packet.payload;
    if (packet.command_id == UPGRADE_DATA_NOTIFICATION) return VmuPacket::decode(p);
    if ((packet.command_id & 0x7FFF) == LEGACY_EVENT_NOTIFICATION) {
        if (p.empty()) return std::unexpected(Error::too_short(1, 0));
        if (p[0] != VMU_PACKET_EVENT)
            return std::unexpected(Error::malformed("not a VMU_PACKET event"));
        return VmuPacket::decode(p.subspan(1));
    }
    return std::unexpected(Error::malformed("not a VMU upgrade-data notification"));
}

namespace messages {
// The sync id goes low byte first, unlike the frame length: 258 is sent as 2, 1, 0, 0.
VmuPacket sync_req(std::uint32_t sync_id) {
    return VmuPacket{
        opcode::SYNC_REQ,
        {static_cast<std::uint8_t>(sync_id), static_cast<std::uint8_t>(sync_id >> 8),
         static_cast<std::uint8_t>(sync_id >> 16), static_cast<std::uint8_t>(sync_id >> 24)}};
}
VmuPacket transfer_complete_res(std::uint8_t action) {
    return one_byte(opcode::TRANSFER_COMPLETE_RES, action);
}
VmuPacket in_progress_res(std::uint8_t action) {
    return one_byte(opcode::IN_PROGRESS_RES, action);
}
VmuPacket commit_cfm(std::uint8_t action) {
    return one_byte(opcode::COMMIT_CFM, action);
}
// Echoes the code the device reported, high byte first.
VmuPacket error_warn_res(std::uint16_t code) {
    return VmuPacket{opcode::ERROR_WARN_RES,
                     {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)}};
}
VmuPacket start_req() {
    return bare(opcode::START_REQ);
}
VmuPacket start_data_req() {
    return bare(opcode::START_DATA_REQ);
}
VmuPacket is_validation_done_req() {
    return bare(opcode::IS_VALIDATION_DONE_REQ);
}
VmuPacket abort_req() {
    return bare(opcode::ABORT_REQ);
}
// The first data byte is the last flag (1 or 0), followed by the chunk.
VmuPacket data(bool last, std::span<const std::uint8_t> bytes) {
    VmuPacket p{opcode::DATA, {}};
    p.data.reserve(bytes.size() + 1);
    p.data.push_back(last ? 1 : 0);
    p.data.insert(p.data.end(), bytes.begin(), bytes.end());
    return p;
}
}  // namespace messages

namespace {
// Indexed by the ConfirmKind value, so the entries must follow the enum's order; confirm_kind_from
// maps back the same way.
constexpr std::array<std::string_view, 5> kConfirmTexts = {
    "transfer_complete", "in_progress", "commit", "warning_file_different", "battery_low"};
}

std::string_view to_string(ConfirmKind kind) {
    return kConfirmTexts[static_cast<std::size_t>(kind)];
}

std::optional<ConfirmKind> confirm_kind_from(std::string_view text) {
    for (std::size_t i = 0; i < kConfirmTexts.size(); ++i)
        if (kConfirmTexts[i] == text) return static_cast<ConfirmKind>(i);
    return std::nullopt;
}

// A chunk limit of 0 is raised to 1, so a read request always asks for at least one byte while
// bytes remain.
UpgradeMachine::UpgradeMachine(std::uint32_t sync_id, std::uint32_t max_chunk)
    : sync_id_(sync_id), max_chunk_(std::max<std::uint32_t>(max_chunk, 1)) {}

void UpgradeMachine::set_max_chunk(std::uint32_t max_chunk) {
    max_chunk_ = std::max<std::uint32_t>(max_chunk, 1);
}

// Resets the byte counters and start retries. It leaves busy_restarts_ as it is, so that limit
// holds across restarts, and leaves resume_point_ for the device's sync reply to set.
std::vector<Action> UpgradeMachine::on_start() {
    offset_ = 0;
    remaining_ = 0;
    sent_ = 0;
    start_retries_ = 0;
    state_ = UpgradeState::Syncing;
    awaiting_ = command::REGISTER_NOTIFICATION;
    return {Action::Send{register_notification_req(feature_id::upgrade)}};
}

// Done is terminal: handle ignores every later event except Start.
std::vector<Action> UpgradeMachine::fail(UpgradeFailure failure) {
    state_ = UpgradeState::Done;
    return {Action::Fail{failure}};
}

// The machine then waits for ABORT_CFM, which either restarts the run or ends it as user_aborted.
std::vector<Action> UpgradeMachine::abort() {
    state_ = UpgradeState::Aborting;
    return {Action::SendVmu{messages::abort_req()}};
}

// Only a later Confirm of this same kind is acted on.
std::vector<Action> UpgradeMachine::ask(ConfirmKind kind) {
    pending_ = kind;
    state_ = UpgradeState::AwaitingConfirm;
    return {Action::AskConfirm{kind}};
}

std::vector<Action> UpgradeMachine::handle(UpgradeEvent event) {
    auto& v = event.value;
    // Start is honoured in every state, including Done and Aborting.
    if (std::holds_alternative<UpgradeEvent::Start>(v)) return on_start();

    if (state_ == UpgradeState::Done) return {};

    // While aborting, a user abort only cancels a pending restart, and packets are passed on so
    // that ABORT_CFM can arrive; chunks, timers and confirms are dropped.
    if (state_ == UpgradeState::Aborting) {
        if (std::holds_alternative<UpgradeEvent::UserAbort>(v)) {
            restart_after_abort_ = false;
            pending_.reset();
            return {};
        }
        if (auto* p = std::get_if<UpgradeEvent::Packet>(&v)) return on_packet(p->packet);
        return {};
    }

    if (auto* p = std::get_if<UpgradeEvent::Packet>(&v)) return on_packet(p->packet);
    if (auto* c = std::get_if<UpgradeEvent::Chunk>(&v)) return on_chunk(std::move(*c));
    // TIMER_START_RETRY repeats the start request; any other timer id polls validation again.
    if (auto* t = std::get_if<UpgradeEvent::Timer>(&v)) {
        return {Action::SendVmu{t->id == TIMER_START_RETRY ? messages::start_req()
                                                           : messages::is_validation_done_req()}};
    }
    if (auto* c = std::get_if<UpgradeEvent::Confirm>(&v)) return on_confirm(c->kind, c->proceed);
    if (std::holds_alternative<UpgradeEvent::DataDelivered>(v)) {
        // Delivery matters only after the last chunk, which sets resume_point_ to 1; it then moves
        // the transfer on to validation polling.
        if (state_ == UpgradeState::Transferring && resume_point_ == 1) {
            state_ = UpgradeState::Validating;
            return {Action::SendVmu{messages::is_validation_done_req()}};
        }
        return {};
    }
    // UserAbort
    pending_.reset();
    restart_after_abort_ = false;
    return abort();
}

std::vector<Action> UpgradeMachine::on_packet(const GaiaPacket& packet) {
    // Clearing the type bits gives the base command id of a reply, which is used to recognise the
    // two start-sequence replies.
    const std::uint16_t base = packet.command_id & static_cast<std::uint16_t>(~TYPE_BITS);
    const bool start_reply = packet.vendor_id == VENDOR_V3 &&
                             (packet.command_id & REPLY_BIT) != 0 &&
                             (base == command::REGISTER_NOTIFICATION || base == UPGRADE_CONNECT);
    if (start_reply) {
        // An error reply moves the start sequence on exactly like a response.
        if (state_ == UpgradeState::Aborting || awaiting_ != base) return {};
        if (base == command::REGISTER_NOTIFICATION) {
            awaiting_ = UPGRADE_CONNECT;
            return {Action::Send{v3_packet(UPGRADE_CONNECT)}};
        }
        awaiting_.reset();
        return {Action::SendVmu{messages::sync_req(sync_id_)}};
    }
    auto vmu = extract_from_event(packet);
    // Any other packet must carry a VMU frame; one that does not ends the upgrade.
    if (!vmu) return fail(UpgradeFailure::protocol(NOT_VMU_EVENT));
    // While aborting, only ABORT_CFM gets through.
    if (state_ == UpgradeState::Aborting && vmu->opcode != opcode::ABORT_CFM) return {};
    return on_vmu(*vmu);
}

std::vector<Action> UpgradeMachine::on_chunk(UpgradeEvent::Chunk chunk) {
    // The chunk size is clamped to 32 bits before it is counted.
    const auto n = static_cast<std::uint32_t>(
        std::min<std::size_t>(chunk.bytes.size(), std::numeric_limits<std::uint32_t>::max()));
    std::vector<Action> out;
    out.emplace_back(Action::SendVmu{messages::data(chunk.last, chunk.bytes)});
    const std::uint32_t remaining_before = remaining_;
    sent_ = saturating_add(sent_, n);
    offset_ = saturating_add(offset_, n);
    remaining_ = remaining_ > n ? remaining_ - n : 0;
    out.emplace_back(Action::Progress{sent_, total_len_});
    // After the last chunk, no more reads are requested; DataDelivered then starts validation.
    if (chunk.last) {
        resume_point_ = 1;
        remaining_ = 0;
    } else if (remaining_before > n) {
        out.emplace_back(Action::ReadChunk{offset_, std::min(remaining_, max_chunk_)});
    }
    return out;
}

std::vector<Action> UpgradeMachine::on_confirm(ConfirmKind kind, bool proceed) {
    // A confirm that does not match the pending kind is stale and is ignored.
    if (pending_ != kind) return {};
    pending_.reset();
    switch (kind) {
        case ConfirmKind::TransferComplete:
            if (!proceed) return abort();
            return {Action::SendVmu{messages::transfer_complete_res(0)}};
        case ConfirmKind::InProgress:
            if (!proceed) return abort();
            return {Action::SendVmu{messages::in_progress_res(0)}};
        case ConfirmKind::Commit:
            if (!proceed) return abort();
            state_ = UpgradeState::Committing;
            return {Action::SendVmu{messages::commit_cfm(0)}};
        // Refusing this warning fails at once; accepting it aborts, then restarts from
        // registration once ABORT_CFM arrives.
        case ConfirmKind::WarningFileDifferent:
            if (!proceed) return fail(UpgradeFailure::user_aborted());
            restart_after_abort_ = true;
            return abort();
        case ConfirmKind::BatteryLow:
            // Proceeding re-sends the sync request, restarting from the sync step.
            if (!proceed) return abort();
            return {Action::SendVmu{messages::sync_req(sync_id_)}};
    }
    return {};
}

std::vector<Action> UpgradeMachine::on_vmu(const VmuPacket& packet) {
    const std::span<const std::uint8_t> d = packet.data;
    switch (packet.opcode) {
        case opcode::SYNC_CFM: {
            // Byte 5 holds the protocol version and byte 0 the point to resume from; resume points
            // of 6 and above are treated as 0, a fresh transfer.
            if (d.size() < 6) return fail(UpgradeFailure::wrong_data_parameter());
            if (d[5] > MAX_PROTOCOL_VERSION)
                return fail(UpgradeFailure::unsupported_protocol_version(d[5]));
            resume_point_ = d[0] < 6 ? d[0] : 0;
            return {Action::SendVmu{messages::start_req()}};
        }
        case opcode::START_CFM:
            if (d.size() < 3) return fail(UpgradeFailure::wrong_data_parameter());
            return on_start_cfm(d[0]);
        case opcode::DATA_BYTES_REQ:
            if (d.size() < 8) return fail(UpgradeFailure::wrong_data_parameter());
            return on_data_bytes_req(d);
        case opcode::ABORT_CFM:
            // ABORT_CFM restarts only when a restart was requested; otherwise the run ends as
            // user_aborted.
            if (restart_after_abort_) {
                restart_after_abort_ = false;
                return on_start();
            }
            return fail(UpgradeFailure::user_aborted());
        case opcode::TRANSFER_COMPLETE_IND:
            resume_point_ = 2;
            return ask(ConfirmKind::TransferComplete);
        case opcode::COMMIT_REQ:
            resume_point_ = 4;
            return ask(ConfirmKind::Commit);
        case opcode::IS_VALIDATION_DONE_CFM:
            // With a 2-byte delay, the caller starts a timer whose expiry polls again through
            // handle; without one, the poll is repeated at once.
            if (d.size() >= 2) return {Action::StartTimer{TIMER_VALIDATION, be16(d, 0)}};
            return {Action::SendVmu{messages::is_validation_done_req()}};
        case opcode::ERROR_WARN_IND:
            if (d.size() < 2) return fail(UpgradeFailure::wrong_data_parameter());
            return on_error_warn(be16(d, 0));
        case opcode::COMPLETE_IND:
        case opcode::COMPLETION:
            state_ = UpgradeState::Done;
            // Reports completion, then sends UPGRADE_DISCONNECT.
            return {Action::Complete{}, Action::Send{v3_packet(UPGRADE_DISCONNECT)}};
        default:
            return fail(UpgradeFailure::protocol(UNEXPECTED_OPCODE));
    }
}

// Status 0 resumes at resume_point_: 0 starts the data transfer, 1 starts validation, 2 to 4
// re-ask the matching confirmation, and anything higher waits in Committing for the device.
std::vector<Action> UpgradeMachine::on_start_cfm(std::uint8_t status) {
    if (status == 0) {
        start_retries_ = 0;
        switch (resume_point_) {
            case 0:
                state_ = UpgradeState::Transferring;
                return {Action::SendVmu{messages::start_data_req()}};
            case 1:
                state_ = UpgradeState::Validating;
                return {Action::SendVmu{messages::is_validation_done_req()}};
            case 2:
                return ask(ConfirmKind::TransferComplete);
            case 3:
                return ask(ConfirmKind::InProgress);
            case 4:
                return ask(ConfirmKind::Commit);
            default:
                state_ = UpgradeState::Committing;
                return {};
        }
    }
    if (status == 9) {  // busy
        // Busy replies retry after START_RETRY_MS, up to MAX_START_RETRIES times. The counter is
        // reset on success or when giving up, so a later start gets the full number of retries.
        if (start_retries_ < MAX_START_RETRIES) {
            ++start_retries_;
            return {Action::StartTimer{TIMER_START_RETRY, START_RETRY_MS}};
        }
        start_retries_ = 0;
        return fail(UpgradeFailure::board_not_ready());
    }
    return fail(UpgradeFailure::wrong_data_parameter());
}

// A count of 0 asks for everything from the offset on. A skip moves the offset forward only if the
// target stays inside the file, and the length is clamped to what is left. With total 1000, offset
// 0, count 300 and skip 100, the offset becomes 100 and 300 bytes are requested, the first read
// limited to max_chunk_.
std::vector<Action> UpgradeMachine::on_data_bytes_req(std::span<const std::uint8_t> d) {
    const std::uint32_t count = be32(d, 0);
    const std::uint32_t skip = be32(d, 4);
    if (skip != 0) {
        const std::uint32_t target = saturating_add(offset_, skip);
        if (target < total_len_) offset_ = target;
    }
    const std::uint32_t available = total_len_ > offset_ ? total_len_ - offset_ : 0;
    const std::uint32_t length = count == 0 ? available : std::min(count, available);
    remaining_ = length;
    state_ = UpgradeState::Transferring;
    // With nothing left to send, the machine stays in Transferring and returns no actions.
    if (length == 0) return {};
    return {Action::DataRequested{offset_, length},
            Action::ReadChunk{offset_, std::min(length, max_chunk_)}};
}

// The report is always acknowledged first, and whatever follows is appended after that
// acknowledgement.
std::vector<Action> UpgradeMachine::on_error_warn(std::uint16_t code) {
    std::vector<Action> out{Action::SendVmu{messages::error_warn_res(code)}};
    auto then = [&out](std::vector<Action> more) {
        for (auto& a : more) out.push_back(std::move(a));
        return std::move(out);
    };
    switch (code) {
        // Codes 0x21 and 0x81 wait for the user's decision. Code 0x23 aborts and restarts, up to
        // MAX_BUSY_RESTARTS times, since busy_restarts_ is not reset here or in on_start; after
        // that, it fails like any other code.
        case 0x21:
            return then(ask(ConfirmKind::BatteryLow));
        case 0x81:
            return then(ask(ConfirmKind::WarningFileDifferent));
        case 0x23:
            if (busy_restarts_ < MAX_BUSY_RESTARTS) {
                ++busy_restarts_;
                restart_after_abort_ = true;
                return then(abort());
            }
            break;
        default:
            break;
    }
    return then(fail(UpgradeFailure::device_error(code)));
}

}  // namespace tovra::protocol::vmu
