#pragma once
// Opening and ending the headset session: the connect command (the only place where sessions
// are made), disconnect, pair, and the helpers they share.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/api_error.hpp"
#include "dongle/service.hpp"
#include "headset/session/session.hpp"
#include "link/transport.hpp"
#include "state/app_state.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::commands {

using namespace std::chrono_literals;
// Answers keep the key order their records write.
using ConnectResult = std::expected<nlohmann::ordered_json, ApiError>;

// The durations and counts of connecting and disconnecting.
struct ConnectTimings {
    tovra::rt::Duration direct_limit = 18s;  // all attempts of the direct route together
    tovra::rt::Duration direct_pause = 3s;   // between two direct attempts
    std::uint32_t direct_attempts = 8;
    tovra::rt::Duration dongle_pause = 2s;
    std::uint32_t dongle_attempts = 3;
    tovra::rt::Duration ready_limit = 60s;         // from the link to the ready status
    tovra::rt::Duration close_timeout = 5s;        // each session close
    tovra::rt::Duration upgrade_stop_limit = 10s;  // disconnect waiting for a headset update task
};

// The clock of the direct route: its attempts, their pauses and their overall limit. Tests drive
// it by hand so the count of attempts never depends on the machine's load.
class ConnectClock {
  public:
    virtual ~ConnectClock() = default;
    virtual tovra::rt::Instant now() const = 0;
    // Completes once now() has reached `at`; abortable.
    virtual tovra::rt::Task<void> sleep_until(tovra::rt::Instant at) = 0;

    // The runtime's steady clock and timers.
    static std::shared_ptr<ConnectClock> system();
};

// The tunnel's connector for dongle routes, over the managed dongle service (its tunnel opener,
// its control sessions' peers and its book of tunnels).
std::shared_ptr<transport::Connector> tunnel_connector_of(tovra::rt::Runtime& runtime,
                                                          dongle::DongleService& service);

// How connect reaches headsets. Managed state when a caller wants other routes (tests); without
// it the command uses `ConnectRoutes::system`.
struct ConnectRoutes {
    ConnectTimings timings;
    // One attempt of the direct route.
    std::function<tovra::rt::Task<transport::Result<transport::Link>>(std::string)> open_direct;
    // The connector a direct session keeps for its reconnects.
    std::shared_ptr<transport::Connector> direct_connector;
    // The connector of dongle routes; when none is set, one is built for each connect from the
    // managed dongle service by `dongle_connector_of`.
    std::shared_ptr<transport::Connector> dongle_connector;
    std::function<std::shared_ptr<transport::Connector>(tovra::rt::Runtime&,
                                                        dongle::DongleService&)>
        dongle_connector_of = tunnel_connector_of;
    // The session's settings for a device id.
    std::function<session::SessionConfig(std::string_view)> config;
    std::shared_ptr<ConnectClock> clock = ConnectClock::system();

    // The RFCOMM link through the Bluetooth service; dongle routes through the dongle service.
    static std::shared_ptr<ConnectRoutes> system(tovra::rt::Runtime& runtime);
};

DeviceInfo device_info_of(const session::DeviceSnapshot& snapshot);

// True for "dongle:" followed by a dongle id: six two-digit hexadecimal groups joined by colons.
bool is_dongle_route(std::string_view device_id);

// The direct route: attempts under the overall limit; "device_unreachable" with the last
// attempt's error text when it runs out, "bluetooth_off" at once when the adapter is off.
tovra::rt::Task<std::expected<transport::Link, ApiError>> initial_connect(
    const ConnectRoutes& routes, std::string device_id);
// The dongle route: up to three attempts; a refusal ends them at once with its own code.
tovra::rt::Task<std::expected<transport::Link, ApiError>> initial_connect_via(
    const ConnectRoutes& routes, std::shared_ptr<transport::Connector> connector,
    std::string device_id);

// Waits until the session is ready and answers its snapshot; a lost, closed or dropped status
// ends the wait with its error.
tovra::rt::Task<std::expected<session::SharedSnapshot, session::SessionError>> wait_ready(
    tovra::rt::watch::Receiver<session::SessionStatus> status,
    tovra::rt::watch::Receiver<session::SharedSnapshot> snapshot);

// Under the AppState lock: forgets the connected headset and asks an update being prepared to
// stop.
void note_disconnect(AppStateInner& state);

// The command bodies.
tovra::rt::Task<ConnectResult> connect(tovra::shell::AppHandle& app, AppState& state,
                                       session::SessionManager& sessions,
                                       dongle::DongleService& dongles, std::string device_id,
                                       std::string device_name);
tovra::rt::Task<ConnectResult> disconnect(tovra::shell::AppHandle& app, AppState& state,
                                          session::SessionManager& sessions);
tovra::rt::Task<ConnectResult> pair(AppState& state, std::string device_id);

}  // namespace tovra_app_lib::commands
