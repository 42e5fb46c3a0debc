/*
 * Drives a firmware upgrade as a pure state machine: handle() takes one Event (start, connect
 * result, device packet, file chunk, timer, reopen, abort) and returns the Actions a driver must
 * carry out in order, such as sending, reading a chunk, waiting, closing or reporting. A session
 * runs connect, sync, start, data requests served chunk by chunk, validation polling, a reboot
 * with reconnect, and commit. mark_ holds the resume point the device gave, with 1 also set on a
 * reconnect after reboot; it picks the branch in on_start_cfm(). Once Finished, every event yields
 * nothing.
 */
#include "tovra/dongle_dfu/machine.hpp"

#include <algorithm>
#include <utility>

namespace tovra::dongle_dfu {

namespace {

// Big-endian reads; callers check the length first, so {0x12, 0x34} at 0 gives 0x1234.
std::uint16_t be16(const std::vector<std::uint8_t>& d, std::size_t at) {
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
           (std::uint32_t{d[at + 2]} << 8) | std::uint32_t{d[at + 3]};
}

}  // namespace

const char* debug_name(UpgradePhase phase) {
    switch (phase) {
        case UpgradePhase::Connecting:
            return "Connecting";
        case UpgradePhase::Transferring:
            return "Transferring";
        case UpgradePhase::Validating:
            return "Validating";
        case UpgradePhase::Rebooting:
            return "Rebooting";
        case UpgradePhase::Committing:
            return "Committing";
    }
    return "Connecting";
}

FailReason FailReason::device_error(std::uint16_t code) {
    FailReason r;
    r.kind = Kind::DeviceError;
    r.code = code;
    return r;
}

FailReason FailReason::connect_failed(ConnectStatus status) {
    FailReason r;
    r.kind = Kind::ConnectFailed;
    r.status = status;
    return r;
}

FailReason FailReason::protocol(std::string text) {
    FailReason r;
    r.kind = Kind::Protocol;
    r.text = std::move(text);
    return r;
}

FailReason FailReason::user_aborted() {
    return FailReason{};
}

FailReason FailReason::reverted_after_reboot() {
    FailReason r;
    r.kind = Kind::RevertedAfterReboot;
    return r;
}

FailReason FailReason::link_failure(LinkError error) {
    FailReason r;
    r.kind = Kind::Link;
    r.link = std::move(error);
    return r;
}

std::string FailReason::debug() const {
    switch (kind) {
        case Kind::DeviceError:
            return "DeviceError(" + std::to_string(code) + ")";
        case Kind::ConnectFailed:
            return "ConnectFailed(" + status.debug() + ")";
        case Kind::Protocol:
            return "Protocol(\"" + text + "\")";
        case Kind::UserAborted:
            return "UserAborted";
        case Kind::RevertedAfterReboot:
            return "RevertedAfterReboot";
        case Kind::Link:
            return "Link(" + link.debug() + ")";
    }
    return "UserAborted";
}

UpgradeMachine::UpgradeMachine(std::uint32_t sync_id, std::uint32_t total)
    : sync_id_(sync_id), total_(total) {}

// Ends the session. With abort, ABORT_REQ comes before close so it is sent while the link is still
// open; the failure is always last.
UpgradeMachine::Actions UpgradeMachine::fail_with(FailReason reason, bool abort) {
    state_ = MachineState::Finished;
    Actions out;
    if (abort) {
        out.push_back(Action::send(messages::empty(op::ABORT_REQ)));
    }
    out.push_back(Action::close());
    out.push_back(Action::fail(std::move(reason)));
    return out;
}

// Ends the session without ABORT_REQ: close first, then the terminal done or fail action.
UpgradeMachine::Actions UpgradeMachine::finish(Action terminal) {
    state_ = MachineState::Finished;
    return {Action::close(), std::move(terminal)};
}

std::vector<Action> UpgradeMachine::handle(Event event) {
    if (state_ == MachineState::Finished) {
        return {};
    }
    switch (event.kind) {
        case Event::Kind::Start:
            // Only the first Start counts; mark_ 0 marks a fresh session rather than a reconnect
            // after reboot.
            if (state_ == MachineState::Idle) {
                state_ = MachineState::Connecting;
                mark_ = 0;
                return {Action::phase_of(UpgradePhase::Connecting), Action::connect()};
            }
            return {};
        case Event::Kind::ConnectStatus:
            if (state_ != MachineState::Connecting) {
                return {};
            }
            if (event.status.accepted()) {
                state_ = MachineState::Syncing;
                return {Action::send(messages::sync_req(sync_id_))};
            }
            // A refused connect has no session to abort, so no ABORT_REQ is sent.
            return finish(Action::fail(FailReason::connect_failed(event.status)));
        case Event::Kind::Packet:
            return on_packet(event.packet);
        case Event::Kind::Chunk:
            if (state_ == MachineState::Sending) {
                return on_chunk(event);
            }
            return {};
        case Event::Kind::DelayElapsed:
            // The validation wait has run out: ask again whether validation is done.
            if (state_ == MachineState::ValidationWait) {
                state_ = MachineState::Validating;
                return {Action::send(messages::empty(op::IS_VALIDATION_DONE_REQ))};
            }
            return {};
        case Event::Kind::LastDataSent:
            // Only LastDataSent moves the machine out of LastSent and starts validation polling.
            if (state_ == MachineState::LastSent) {
                state_ = MachineState::Validating;
                return {Action::phase_of(UpgradePhase::Validating),
                        Action::send(messages::empty(op::IS_VALIDATION_DONE_REQ))};
            }
            return {};
        case Event::Kind::Reopened:
            // Only a connect that follows the reboot is repeated when the collection comes back.
            if ((state_ == MachineState::Connecting && mark_ != 0) ||
                (state_ == MachineState::Syncing && mark_ == 1) ||
                state_ == MachineState::Rebooting) {
                // Trace: Rebooting plus Reopened gives Connecting with mark_ 1 and a new connect;
                // if the collection comes back again during that connect or the following sync,
                // the connect is repeated. The first connect has mark_ 0, so Reopened is ignored
                // there.
                state_ = MachineState::Connecting;
                mark_ = 1;
                return {Action::connect()};
            }
            return {};
        case Event::Kind::Abort:
            return on_abort();
    }
    return {};
}

// Without an open session (Idle, Connecting, Rebooting) abort fails at once. Session states send
// ABORT_REQ and wait in Aborting for ABORT_CFM; Committing, Aborting and Finished ignore abort.
UpgradeMachine::Actions UpgradeMachine::on_abort() {
    switch (state_) {
        case MachineState::Idle:
        case MachineState::Connecting:
        case MachineState::Rebooting:
            return finish(Action::fail(FailReason::user_aborted()));
        case MachineState::Syncing:
        case MachineState::Starting:
        case MachineState::AwaitingRequest:
        case MachineState::Sending:
        case MachineState::LastSent:
        case MachineState::Validating:
        case MachineState::ValidationWait:
        case MachineState::PostReboot:
            state_ = MachineState::Aborting;
            return {Action::send(messages::empty(op::ABORT_REQ))};
        case MachineState::Committing:
        case MachineState::Aborting:
        case MachineState::Finished:
            return {};
    }
    return {};
}

UpgradeMachine::Actions UpgradeMachine::on_packet(const VmuPacket& p) {
    const auto unexpected = [this](bool abort) {
        return fail_with(FailReason::protocol("unexpected_opcode"), abort);
    };
    switch (state_) {
        case MachineState::Idle:
            return unexpected(false);
        case MachineState::Connecting:
            // A stray ABORT_CFM during connect is ignored; any other packet fails without
            // ABORT_REQ.
            if (p.opcode == op::ABORT_CFM) {
                return {};
            }
            return unexpected(false);
        case MachineState::Rebooting:
            // During reboot an error indication is still answered and followed by ABORT_REQ; other
            // packets fail without one.
            if (p.opcode == op::ERROR_WARN_IND) {
                return on_errorwarn_ind(p, true);
            }
            return unexpected(false);
        case MachineState::Committing:
            switch (p.opcode) {
                case op::COMPLETE_IND:
                    return finish(Action::done());
                case op::COMMIT_OUTCOME:
                    // The outcome byte must be 0, 1 or 2: 0 is a failed commit, 1 and 2 finish the
                    // upgrade, 3 or more or an empty payload is malformed.
                    if (p.data.empty() || p.data[0] >= 3) {
                        return fail_with(FailReason::protocol("malformed_packet"), false);
                    }
                    if (p.data[0] == 0) {
                        return finish(Action::fail(FailReason::protocol("commit_failed")));
                    }
                    return finish(Action::done());
                case op::ERROR_WARN_IND:
                    return on_errorwarn_ind(p, false);
                default:
                    return unexpected(false);
            }
        case MachineState::Aborting:
            if (p.opcode == op::ABORT_CFM) {
                return finish(Action::fail(FailReason::user_aborted()));
            }
            // While aborting, an error indication with a code is answered but the machine keeps
            // waiting for ABORT_CFM; every other packet is dropped.
            if (p.opcode == op::ERROR_WARN_IND && p.data.size() >= 2) {
                return {Action::send(messages::errorwarn_res(be16(p.data, 0)))};
            }
            return {};
        case MachineState::Finished:
            return {};
        default:
            break;
    }

    // Syncing to ValidationWait and PostReboot: a violation is answered with ABORT_REQ.
    if (p.opcode == op::ERROR_WARN_IND) {
        return on_errorwarn_ind(p, true);
    }
    // ABORT_CFM is tolerated while syncing or starting; in later session states it falls through
    // to unexpected_opcode.
    if (p.opcode == op::ABORT_CFM &&
        (state_ == MachineState::Syncing || state_ == MachineState::Starting)) {
        return {};
    }
    switch (state_) {
        case MachineState::Syncing:
            if (p.opcode == op::SYNC_CFM) {
                return on_sync_cfm(p);
            }
            break;
        case MachineState::Starting:
            if (p.opcode == op::START_CFM) {
                return on_start_cfm(p);
            }
            break;
        case MachineState::AwaitingRequest:
            if (p.opcode == op::DATA_BYTES_REQ) {
                return on_data_bytes_req(p);
            }
            break;
        case MachineState::Validating:
            if (p.opcode == op::TRANSFER_COMPLETE_IND) {
                // The device ends validation: acknowledge with transfer_complete_res(false) and
                // wait for the reboot; Reopened then starts the reconnect.
                state_ = MachineState::Rebooting;
                return {Action::send(messages::transfer_complete_res(false)),
                        Action::phase_of(UpgradePhase::Rebooting), Action::await_reboot()};
            }
            if (p.opcode == op::IS_VALIDATION_DONE_CFM) {
                if (p.data.size() < 2) {
                    return fail_with(FailReason::protocol("malformed_packet"), true);
                }
                state_ = MachineState::ValidationWait;
                // Two big-endian bytes give the wait in ms, raised to MIN_VALIDATION_DELAY_MS;
                // {0x00, 0x05} waits 5 ms only if the minimum is not larger.
                return {Action::delay(
                    std::max<std::uint32_t>(be16(p.data, 0), MIN_VALIDATION_DELAY_MS))};
            }
            break;
        case MachineState::PostReboot:
            if (p.opcode == op::COMMIT_REQ) {
                state_ = MachineState::Committing;
                return {Action::send(messages::commit_cfm(true)),
                        Action::phase_of(UpgradePhase::Committing)};
            }
            break;
        default:
            break;
    }
    // Any other opcode in a session state fails with ABORT_REQ.
    return unexpected(true);
}

// Payload: byte 0 is the resume point, bytes 1 to 4 the echoed sync id in big-endian, with at
// least six bytes required. Points 4 and 5, and 7 or above, fail as unsupported; 6 fails as
// reverted after reboot.
UpgradeMachine::Actions UpgradeMachine::on_sync_cfm(const VmuPacket& p) {
    if (p.data.size() < 6) {
        return fail_with(FailReason::protocol("malformed_packet"), true);
    }
    if (be32(p.data, 1) != sync_id_) {
        return fail_with(FailReason::protocol("sync_id_mismatch"), true);
    }
    const std::uint8_t r = p.data[0];
    if (r >= 7) {
        return fail_with(FailReason::protocol("unsupported_resume_point"), true);
    }
    resume_point_ = r;
    const bool after_reboot = mark_ == 1;
    if (r == 4 || r == 5) {
        return fail_with(FailReason::protocol("unsupported_resume_point"), true);
    }
    if (r == 6) {
        return fail_with(FailReason::reverted_after_reboot(), true);
    }
    // Point 2 sets mark_ 2, which resumes validation polling. After a reboot it is allowed twice:
    // reboot_retries_ goes 0 to 1 to 2, and the third time fails with reboot_not_happening,
    // without ABORT_REQ.
    if (r == 2) {
        if (after_reboot) {
            if (reboot_retries_ > 1) {
                return finish(Action::fail(FailReason::protocol("reboot_not_happening")));
            }
            ++reboot_retries_;
        }
        mark_ = 2;
    } else {
        // After a reboot only point 3 may follow; a fresh session keeps 0, 1 or 3 as mark_.
        if (after_reboot && r != 3) {
            return fail_with(FailReason::protocol("unexpected_resume_after_reboot"), true);
        }
        mark_ = r;
    }
    state_ = MachineState::Starting;
    return {Action::send(messages::empty(op::START_REQ))};
}

// Byte 0 is a status: any nonzero value fails as a device error with that value; otherwise mark_
// chooses the next step.
UpgradeMachine::Actions UpgradeMachine::on_start_cfm(const VmuPacket& p) {
    if (p.data.size() < 3) {
        return fail_with(FailReason::protocol("malformed_packet"), true);
    }
    if (p.data[0] != 0) {
        return fail_with(FailReason::device_error(p.data[0]), true);
    }
    switch (mark_) {
        // Fresh transfer: start at position 0 and wait for the device's first DATA_BYTES_REQ.
        case 0:
            offset_ = 0;
            range_end_ = 0;
            state_ = MachineState::AwaitingRequest;
            return {Action::send(messages::empty(op::START_DATA_REQ)),
                    Action::phase_of(UpgradePhase::Transferring)};
        // Resuming at validation, including a retried reboot from point 2.
        case 1:
        case 2:
            state_ = MachineState::Validating;
            return {Action::phase_of(UpgradePhase::Validating),
                    Action::send(messages::empty(op::IS_VALIDATION_DONE_REQ))};
        // Post-reboot: answer in_progress_res and wait for COMMIT_REQ.
        case 3:
            state_ = MachineState::PostReboot;
            return {Action::send(messages::in_progress_res())};
        default:
            return fail_with(FailReason::protocol("unsupported_resume_point"), true);
    }
}

// Payload is count then skip, each big-endian 32-bit; skip is relative to offset_, the end of the
// last chunk sent. Example: total 1000, offset 200, skip 100, count 500 gives begin 300, n 500 and
// range 300 to 800. A start at the end or a zero count gives n 0 and fails.
UpgradeMachine::Actions UpgradeMachine::on_data_bytes_req(const VmuPacket& p) {
    if (p.data.size() < 8) {
        return fail_with(FailReason::protocol("malformed_packet"), true);
    }
    const std::uint32_t count = be32(p.data, 0);
    const std::uint32_t skip = be32(p.data, 4);
    const std::uint64_t start = std::uint64_t{offset_} + skip;
    if (start > total_) {  // also catches a sum past 32 bits, since total_ fits in 32
        return fail_with(FailReason::protocol("data_request_out_of_range"), true);
    }
    const auto begin = static_cast<std::uint32_t>(start);
    const std::uint32_t n = std::min(total_ - begin, count);
    if (n == 0) {
        return fail_with(FailReason::protocol("data_request_out_of_range"), true);
    }
    offset_ = begin;
    range_end_ = begin + n;
    state_ = MachineState::Sending;
    chunk_offset_ = begin;
    // The range is served in chunks of at most MAX_CHUNK; on_chunk() asks for the rest.
    chunk_len_ = std::min(n, MAX_CHUNK);
    return {Action::read_chunk(chunk_offset_, chunk_len_)};
}

// Checks the chunk read against the one requested, including that the last flag is set exactly
// when it reaches total_, then sends it and reports progress.
UpgradeMachine::Actions UpgradeMachine::on_chunk(const Event& e) {
    const std::uint32_t end = chunk_offset_ + chunk_len_;
    if (e.offset != chunk_offset_ || e.bytes.size() != chunk_len_ || e.last != (end == total_)) {
        return fail_with(FailReason::protocol("file_chunk_mismatch"), true);
    }
    offset_ = end;
    Actions out{Action::send(messages::data(e.last, e.bytes)), Action::progress(end, total_)};
    // The last chunk waits in LastSent for LastDataSent before polling validation.
    if (e.last) {
        state_ = MachineState::LastSent;
        return out;
    }
    if (end < range_end_) {
        auto next = request_next_chunk(end);
        out.insert(out.end(), next.begin(), next.end());
        return out;
    }
    // Range done but file not: wait for the device's next DATA_BYTES_REQ.
    state_ = MachineState::AwaitingRequest;
    return out;
}

UpgradeMachine::Actions UpgradeMachine::request_next_chunk(std::uint32_t end) {
    chunk_offset_ = end;
    chunk_len_ = std::min(range_end_ - end, MAX_CHUNK);
    return {Action::read_chunk(chunk_offset_, chunk_len_)};
}

// The response echoing the code goes out before the abort, close and fail from fail_with().
// ERROR_SYNC_ID_DIFFERENT becomes a protocol reason; any other code a device error.
UpgradeMachine::Actions UpgradeMachine::on_errorwarn_ind(const VmuPacket& p, bool abort) {
    if (p.data.size() < 2) {
        return fail_with(FailReason::protocol("malformed_packet"), abort);
    }
    const std::uint16_t code = be16(p.data, 0);
    FailReason reason = code == ERROR_SYNC_ID_DIFFERENT ? FailReason::protocol("sync_id_different")
                                                        : FailReason::device_error(code);
    Actions out{Action::send(messages::errorwarn_res(code))};
    auto rest = fail_with(std::move(reason), abort);
    out.insert(out.end(), std::make_move_iterator(rest.begin()),
               std::make_move_iterator(rest.end()));
    return out;
}

}  // namespace tovra::dongle_dfu
