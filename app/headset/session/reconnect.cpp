/*
 * Two coroutines reopen a link to one device through the shared connector and answer the new link,
 * or nullopt once their time budget or attempt count runs out. reconnect_quick makes at most
 * reconnect_attempts tries, each with a pause between them, all inside reconnect_budget counted
 * from its start. reconnect_after_reboot first waits reboot_grace, then retries with no count
 * limit until reboot_budget is spent. When negotiate_after_reboot is set, it runs on each new
 * link, and a link that fails it is disconnected before the next try. Failures are logged through
 * note.
 */
#include "headset/session/reconnect.hpp"

#include "headset/session/status.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::session {

namespace rt = tovra::rt;
using tovra::log::Level;

rt::Task<OptionalLink> reconnect_quick(std::shared_ptr<transport::Connector> connector,
                                       std::string device_id, SessionConfig config) {
    auto start = rt::Clock::now();
    // Clamps at zero so that a spent budget never turns negative: with a 10s budget and 12s gone,
    // this gives zero.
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
        // Each connect gets only the budget still left, so one slow try cannot outlast the whole
        // reconnect.
        auto outcome = co_await rt::timeout(left, connector->connect(device_id, false));
        // An empty outcome means the timeout fired. A connect error that arrives only after the
        // whole left span has passed is also treated as the time-out.
        if (!outcome || (!*outcome && rt::Clock::now() - tried >= left)) {
            note(Level::warn, "reconnect attempt timed out", "attempt", std::to_string(attempt));
            co_return std::nullopt;
        }
        if (*outcome) {
            co_return std::move(**outcome);
        }
        note(Level::warn, "reconnect attempt failed", "attempt", std::to_string(attempt), "error",
             outcome->error().message());
        // No pause after the last attempt.
        if (attempt == config.reconnect_attempts) {
            co_return std::nullopt;
        }
        // The pause is capped by the budget still left. With a 2s pause and 0.5s left, it sleeps
        // 0.5s, and the next round finds zero left and gives up.
        co_await rt::sleep(std::min(config.reconnect_pause, remaining()));
    }
    // Reached only when reconnect_attempts is zero.
    co_return std::nullopt;
}

rt::Task<OptionalLink> reconnect_after_reboot(std::shared_ptr<transport::Connector> connector,
                                              std::string device_id, SessionConfig config) {
    // The grace wait comes before the clock starts, so it is not charged to reboot_budget.
    co_await rt::sleep(config.reboot_grace);
    auto start = rt::Clock::now();
    for (;;) {
        auto spent = rt::Clock::now() - start;
        // The budget is the only end condition here, since failed connects loop back without a
        // count.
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
            // This pause is not capped by the budget. An overshoot is caught by the check at the
            // loop top.
            co_await rt::sleep(config.reboot_retry_pause);
            continue;
        }
        transport::Link link = std::move(**outcome);
        // An empty negotiation function means the link is answered as soon as it connects.
        if (!config.negotiate_after_reboot) {
            co_return std::move(link);
        }
        auto negotiated = co_await config.negotiate_after_reboot(link);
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
