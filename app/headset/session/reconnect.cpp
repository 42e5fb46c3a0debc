#include "headset/session/reconnect.hpp"

#include "headset/session/status.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra_app_lib::session {

namespace rt = tovra::rt;
using tovra::log::Level;
namespace proto = tovra::protocol;

rt::Task<std::expected<void, std::string>> negotiate_v4(transport::Link& link, rt::Duration limit) {
    auto request = proto::set_transport_parameter_req(7, 4);
    auto key = proto::PacketKey::of_packet(request);
    auto frame = proto::encode_bredr(request, false);
    auto sent = co_await rt::timeout(limit, link.transport->send(frame));
    if (!sent) {
        co_return std::unexpected(std::string("the V4 request could not be written in time"));
    }
    if (!*sent) {
        co_return std::unexpected(sent->error().message());
    }
    auto answer = co_await rt::timeout(
        limit,
        [](transport::Inbound& inbound,
           proto::PacketKey want) -> rt::Task<std::expected<void, std::string>> {
            proto::GaiaReader reader;
            while (auto chunk = co_await inbound.recv()) {
                reader.push(*chunk);
                while (auto packet = reader.next()) {
                    if (!proto::is_reply(*packet) ||
                        !(proto::PacketKey::of_packet(*packet) == want)) {
                        continue;
                    }
                    if (proto::v3_type(packet->command_id) == proto::PacketType::error) {
                        auto status = proto::V3Status::of_error_payload(packet->payload);
                        co_return std::unexpected("the headset refused protocol version 4 (" +
                                                  std::string(status.name()) + ")");
                    }
                    co_return std::expected<void, std::string>();
                }
            }
            co_return std::unexpected(std::string("the link closed"));
        }(link.inbound, key));
    if (!answer) {
        co_return std::unexpected(std::string("no answer to the V4 request"));
    }
    co_return *answer;
}

rt::Task<OptionalLink> reconnect_quick(std::shared_ptr<transport::Connector> connector,
                                       std::string device_id, SessionConfig config) {
    auto start = rt::Clock::now();
    auto remaining = [&] {
        auto left = config.reconnect_budget - (rt::Clock::now() - start);
        return left > rt::Duration::zero() ? left : rt::Duration::zero();
    };
    for (std::uint32_t attempt = 1; attempt <= config.reconnect_attempts; ++attempt) {
        auto left = remaining();
        if (left == rt::Duration::zero()) {
            co_return std::nullopt;
        }
        auto tried = rt::Clock::now();
        auto outcome = co_await rt::timeout(left, connector->connect(device_id, false));
        if (!outcome || (!*outcome && rt::Clock::now() - tried >= left)) {
            note(Level::warn, "reconnect attempt timed out", "attempt", std::to_string(attempt));
            co_return std::nullopt;
        }
        if (*outcome) {
            co_return std::move(**outcome);
        }
        note(Level::warn, "reconnect attempt failed", "attempt", std::to_string(attempt), "error",
             outcome->error().message());
        if (attempt == config.reconnect_attempts) {
            co_return std::nullopt;
        }
        co_await rt::sleep(std::min(config.reconnect_pause, remaining()));
    }
    co_return std::nullopt;
}

rt::Task<OptionalLink> reconnect_after_reboot(std::shared_ptr<transport::Connector> connector,
                                              std::string device_id, SessionConfig config,
                                              NegotiateV4 negotiate) {
    co_await rt::sleep(config.reboot_grace);
    auto start = rt::Clock::now();
    for (;;) {
        auto spent = rt::Clock::now() - start;
        if (spent >= config.reboot_budget) {
            co_return std::nullopt;
        }
        auto left = config.reboot_budget - spent;
        auto tried = rt::Clock::now();
        auto outcome = co_await rt::timeout(left, connector->connect(device_id, true));
        if (!outcome || (!*outcome && rt::Clock::now() - tried >= left)) {
            co_return std::nullopt;
        }
        if (!*outcome) {
            note(Level::debug, "post-reboot connect attempt failed", "error",
                 outcome->error().message());
            co_await rt::sleep(config.reboot_retry_pause);
            continue;
        }
        transport::Link link = std::move(**outcome);
        auto negotiated = co_await negotiate(link, config.v4_negotiation_timeout);
        if (negotiated) {
            co_return std::move(link);
        }
        note(Level::warn, "V4 negotiation after reboot failed", "error", negotiated.error());
        (void)co_await rt::timeout(config.disconnect_timeout, link.transport->disconnect());
        link.inbound.close();
        link = transport::Link{};
        co_await rt::sleep(config.reboot_retry_pause);
    }
}

}  // namespace tovra_app_lib::session
