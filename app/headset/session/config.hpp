#pragma once
// The timing and mode settings of one session, fixed for its life.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "link/transport.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra_app_lib::session {

using tovra::rt::Duration;
using namespace std::chrono_literals;

// The V4 negotiation of the firmware update runtime on a freshly opened link: the upgrade chunk
// size, or the error's text. Handed in by the application, which knows the update engine.
using NegotiateV4 =
    std::function<tovra::rt::Task<std::expected<std::uint32_t, std::string>>(transport::Link&)>;

struct SessionConfig {
    Duration request_timeout = 10s;
    Duration api_version_timeout = 3s;
    Duration probe_timeout = 5s;
    Duration write_timeout = 5s;
    Duration disconnect_timeout = 2s;
    Duration keepalive_interval = 60s;
    Duration live_poll_interval = 3s;
    Duration reconnect_budget = 15s;
    Duration reconnect_pause = 2s;
    Duration lease_drain_timeout = 2s;
    Duration reboot_grace = 10s;
    Duration reboot_budget = 240s;
    Duration reboot_retry_pause = 3s;
    Duration link_drop_window = 60s;
    // How long after the reply to a reset the next link loss still counts as the reset's drop;
    // never longer than request_timeout.
    Duration expected_drop_grace = 5s;
    std::uint32_t max_requests_in_flight = 4;
    std::uint32_t link_drop_limit = 4;
    std::uint32_t reconnect_attempts = 3;
    bool negotiate_v4 = false;
    bool via_dongle = false;
    // Run on each link of a post-reboot reconnect; unset, a session made without the update
    // engine takes the link as it comes.
    NegotiateV4 negotiate_after_reboot;
};

// True for "dongle:" followed by a dongle id: six two-digit hexadecimal groups joined by colons.
bool is_dongle_route(std::string_view device_id);

// The settings for a device id: the defaults above, or the longer ones of a dongle route.
SessionConfig session_config(std::string_view device_id);

}  // namespace tovra_app_lib::session
