/*
 * Turns a caller's requests into commands on the actor's queue and awaits their oneshot replies.
 * request builds the Request through request_command, sends it with send_cmd, then waits. command
 * discards the reply body, and reset is command with expect_drop set. A closed queue and a reply
 * sender dropped without an answer both become NotConnected. require answers from the latest
 * snapshot alone, without talking to the headset.
 */
#include "headset/session/client.hpp"

namespace tovra_app_lib::session {

namespace rt = tovra::rt;

rt::Task<Done> GaiaClient::send_cmd(Cmd cmd) {
    auto sent = co_await cmd_.send(std::move(cmd));
    if (!sent) {
        co_return std::unexpected(SessionError(SessionError::Kind::NotConnected));
    }
    co_return Done();
}

// The reply sender travels inside the Request to the actor, and the receiver goes back to the
// caller, who must still queue the command.
QueuedRequest request_command(GaiaPacket packet, const RequestOptions& options) {
    auto channel = rt::oneshot::channel<ReplyResult>();
    Request r;
    r.reply.emplace(std::move(channel.first));
    r.packet = std::move(packet);
    r.timeout = options.timeout;
    r.klass = options.klass;
    r.class_key = options.class_key;
    r.watchdog = options.watchdog;
    r.expect_drop = options.expect_drop;
    r.origin = options.origin;
    return QueuedRequest{request_cmd(std::move(r)), std::move(channel.second)};
}

rt::Task<ReplyResult> GaiaClient::request(GaiaPacket packet, RequestOptions options) {
    // A local, not a temporary in the co_await: g++ 12 mishandles those across suspension points.
    QueuedRequest queued = request_command(std::move(packet), options);
    auto sent = co_await send_cmd(std::move(queued.command));
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    auto reply = co_await queued.reply.recv();
    // The reply sender was dropped without an answer, as happens when the session ends.
    if (!reply) {
        co_return std::unexpected(SessionError(SessionError::Kind::NotConnected));
    }
    co_return std::move(*reply);
}

rt::Task<Done> GaiaClient::command(GaiaPacket packet, RequestOptions options) {
    auto r = co_await request(std::move(packet), options);
    if (!r) {
        co_return std::unexpected(r.error());
    }
    co_return Done();
}

rt::Task<Done> GaiaClient::reset(GaiaPacket packet) {
    RequestOptions options;
    options.expect_drop = true;
    co_return co_await command(std::move(packet), options);
}

// The firmware gate is checked first, so a blocked snapshot gives FirmwareUpdateRequired even for
// a supported feature. A missing feature or a lower version gives Unsupported. For example,
// version 2 with a minimum of 3 is refused.
std::expected<SharedSnapshot, SessionError> GaiaClient::require(std::uint8_t feature,
                                                                std::uint8_t min_version) const {
    auto snap = snapshot();
    if (snap->gate_blocked()) {
        return std::unexpected(SessionError(SessionError::Kind::FirmwareUpdateRequired));
    }
    auto version = snap->state.info.features.version_of(feature);
    if (!version || *version < min_version) {
        return std::unexpected(SessionError(SessionError::Kind::Unsupported));
    }
    return snap;
}

}  // namespace tovra_app_lib::session
