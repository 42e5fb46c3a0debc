#pragma once
// The connector of "dongle:" routes: it opens the headset behind a dongle through the dongle's
// tunnel collection (OPEN answered by LINK_UP) and hands the session a TunnelTransport, as the
// direct route hands it an RFCOMM link. A session keeps it to reconnect; while a headset update
// holds a lease on the tunnel, a reconnect reopens the session under that lease.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dongle/records.hpp"
#include "dongle/tunnel/link.hpp"
#include "dongle/tunnel/transport.hpp"
#include "link/transport.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::rt {
class Runtime;
}

namespace tovra_app_lib::dongle {
class TunnelOpener;
class PeerSource;
class TunnelBook;
}  // namespace tovra_app_lib::dongle

namespace tovra_app_lib::dongle::tunnel {

struct ConnectorTimings {
    // From OPEN's reply until LINK_UP must have come.
    std::chrono::steady_clock::duration link_up_wait = std::chrono::seconds(10);
    LinkTimings link{};
    TransportTimings transport{};
    StreamTimings stream{};
};

// The largest frame a session carries, whatever the dongle allows.
inline constexpr std::size_t TUNNEL_FRAME_CAP = 1024;
// OPEN is sent at most this often while the dongle answers "stale".
inline constexpr int OPEN_TRIES = 3;

// The dongle of "dongle:" followed by a dongle id; none for any other text.
std::optional<DeviceId> route_of(std::string_view route);

// Made shared: a connect still running when its session lets go of the connector keeps it.
class TunnelConnector final : public transport::Connector,
                              public std::enable_shared_from_this<TunnelConnector> {
  public:
    TunnelConnector(tovra::rt::Runtime& runtime, std::shared_ptr<TunnelOpener> opener,
                    std::shared_ptr<PeerSource> peers, std::shared_ptr<TunnelBook> book,
                    ConnectorTimings timings = {});

    // Whether the session reconnects under an upgrade lease is the book's to say; the flag is
    // not read.
    tovra::rt::Task<transport::Result<transport::Link>> connect(std::string route,
                                                                bool post_reboot) override;

  private:
    tovra::rt::Task<transport::Result<transport::Link>> open_normally(DeviceId id);
    tovra::rt::Task<transport::Result<transport::Link>> resume_le(DeviceId id,
                                                                  std::shared_ptr<Link> link,
                                                                  std::uint32_t lease_id);

    tovra::rt::Runtime* runtime_;
    std::shared_ptr<TunnelOpener> opener_;
    std::shared_ptr<PeerSource> peers_;
    std::shared_ptr<TunnelBook> book_;
    ConnectorTimings timings_;
};

}  // namespace tovra_app_lib::dongle::tunnel
