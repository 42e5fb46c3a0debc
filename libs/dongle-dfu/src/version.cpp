/*
 * Reads a dongle's version as a small state machine in the same event and action style as the
 * upgrade: connect, VERSION_REQ, then VARIANT_REQ, ending with close and the combined version.
 * Every failure, abort included, closes and fails at once; no ABORT_REQ or error response is ever
 * sent.
 */
#include "tovra/dongle_dfu/version.hpp"

#include <algorithm>

namespace tovra::dongle_dfu {

std::vector<Action> VersionQuery::fail(FailReason reason) {
    state_ = State::Done;
    return {Action::close(), Action::fail(std::move(reason))};
}

std::vector<Action> VersionQuery::handle(Event event) {
    if (state_ == State::Done) {
        return {};
    }
    switch (event.kind) {
        case Event::Kind::Start:
            if (state_ == State::Idle) {
                state_ = State::Connecting;
                return {Action::connect()};
            }
            return {};
        case Event::Kind::ConnectStatus:
            if (state_ != State::Connecting) {
                return {};
            }
            if (event.status.accepted()) {
                state_ = State::AwaitVersion;
                return {Action::send(messages::empty(op::VERSION_REQ))};
            }
            return fail(FailReason::connect_failed(event.status));
        case Event::Kind::Abort:
            // Abort ends the query from any state before Done.
            return fail(FailReason::user_aborted());
        case Event::Kind::Packet:
            break;
        default:
            return {};
    }

    const VmuPacket& p = event.packet;
    const auto& d = p.data;
    // ERROR_WARN_IND counts only while a reply is awaited; in Idle or Connecting it falls to
    // unexpected_opcode.
    const bool awaiting = state_ == State::AwaitVersion || state_ == State::AwaitVariant;
    if (p.opcode == op::ABORT_CFM &&
        (state_ == State::Connecting || state_ == State::AwaitVersion)) {
        return {};
    }
    if (p.opcode == op::VERSION_CFM && state_ == State::AwaitVersion) {
        // Three big-endian 16-bit fields: {0x00, 0x02, 0x00, 0x07, ...} gives major 2, minor 7;
        // they are kept until the variant arrives.
        if (d.size() < 6) {
            return fail(FailReason::protocol("malformed_packet"));
        }
        major_ = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
        minor_ = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
        ps_config_ = static_cast<std::uint16_t>((d[4] << 8) | d[5]);
        state_ = State::AwaitVariant;
        return {Action::send(messages::empty(op::VARIANT_REQ))};
    }
    if (p.opcode == op::VARIANT_CFM && state_ == State::AwaitVariant) {
        if (d.size() < 8) {
            return fail(FailReason::protocol("malformed_packet"));
        }
        DongleVersion v;
        // The first eight bytes are copied as the variant; any further bytes are ignored.
        std::copy_n(d.begin(), 8, v.variant.begin());
        v.major = major_;
        v.minor = minor_;
        v.ps_config = ps_config_;
        state_ = State::Done;
        return {Action::close(), Action::version_of(v)};
    }
    if (p.opcode == op::ERROR_WARN_IND && awaiting) {
        if (d.size() < 2) {
            return fail(FailReason::protocol("malformed_packet"));
        }
        return fail(FailReason::device_error(static_cast<std::uint16_t>((d[0] << 8) | d[1])));
    }
    // Any other opcode, or a reply in the wrong state such as VARIANT_CFM before VERSION_CFM,
    // fails.
    return fail(FailReason::protocol("unexpected_opcode"));
}

}  // namespace tovra::dongle_dfu
