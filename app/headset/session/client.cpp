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

rt::Task<ReplyResult> GaiaClient::request(GaiaPacket packet, RequestOptions options) {
    // No structured bindings here: g++ 12 mishandles them across suspension points.
    auto channel = rt::oneshot::channel<ReplyResult>();
    auto rx = std::move(channel.second);
    Request r;
    r.reply.emplace(std::move(channel.first));
    r.packet = std::move(packet);
    r.timeout = options.timeout;
    r.klass = options.klass;
    r.class_key = options.class_key;
    r.watchdog = options.watchdog;
    r.expect_drop = options.expect_drop;
    r.origin = options.origin;
    Cmd command = request_cmd(std::move(r));
    auto sent = co_await send_cmd(std::move(command));
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    auto reply = co_await rx.recv();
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
