#pragma once
// The byte link of one headset session opened through a dongle's tunnel. Each GAIA frame goes out
// as one tunnel message of 41-byte fragments, and the dongle must accept it (TX_ACCEPTED, or the
// TX page when that event does not come) before the next one is split. Dropping the last holder
// ends the session without a CLOSE; disconnect sends one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dongle/tunnel/session.hpp"
#include "dongle/tunnel_stream/stream.hpp"
#include "link/transport.hpp"
#include "tovra/runtime/mpsc.hpp"
#include "tovra/runtime/sync.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra_app_lib::dongle::tunnel {

class Link;

struct TransportTimings {
    // From the first fragment's write until the dongle must have accepted the message.
    std::chrono::steady_clock::duration accept_wait = std::chrono::milliseconds(4500);
    // How long a cancelled batch may take to drain before an abort goes out.
    std::chrono::steady_clock::duration cancel_drain = std::chrono::seconds(5);
};

class TunnelTransport final : public transport::Transport {
  public:
    TunnelTransport(std::shared_ptr<Session> session, std::shared_ptr<Link> link,
                    tovra::rt::mpsc::Receiver<Inbound> inbound, std::size_t max_frame,
                    TransportTimings timings = {}, std::shared_ptr<TunnelStream> stream = nullptr);
    TunnelTransport(const TunnelTransport&) = delete;
    TunnelTransport& operator=(const TunnelTransport&) = delete;
    // Release: the session ends; no CLOSE goes out on this path.
    ~TunnelTransport() override;

    tovra::rt::Task<transport::Result<>> send(std::span<const std::uint8_t> frame) override;
    tovra::rt::Task<transport::Result<>> disconnect() override;
    std::optional<std::size_t> max_frame_len() const override { return max_frame_; }
    std::shared_ptr<transport::BatchStream> stream() const override { return stream_; }

    // The link, or Disconnected "dongle tunnel closed" after disconnect.
    transport::Result<std::shared_ptr<Link>> link();
    // Until no message is in flight; fails once the session has ended. Unbounded: callers bound it.
    tovra::rt::Task<transport::Result<>> wait_accepted();
    // The inbound receiver, once.
    std::optional<tovra::rt::mpsc::Receiver<Inbound>> take_inbound();

    const std::shared_ptr<Session>& session() const { return session_; }

  private:
    tovra::rt::Task<transport::Result<>> send_frame(std::vector<std::uint8_t> frame);
    // The TX page asked directly when TX_ACCEPTED did not come in time.
    tovra::rt::Task<transport::Result<>> rescue(std::shared_ptr<Link> link);
    transport::Result<> fail(transport::TransportError error);
    // A batch parent: admitted into the open run, written, and receipted later.
    tovra::rt::Task<transport::Result<>> send_parent(std::vector<std::uint8_t> frame,
                                                     std::uint32_t bytes);
    // Before a frame of the plain path: a running batch is cancelled (for an abort) or settled.
    tovra::rt::Task<transport::Result<>> leave_batch(std::shared_ptr<Link> link, bool abort);
    tovra::rt::Task<transport::Result<>> cancel_run(std::shared_ptr<Link> link);

    std::shared_ptr<Session> session_;
    Guarded<std::shared_ptr<Link>> link_;
    Guarded<std::optional<tovra::rt::mpsc::Receiver<Inbound>>> inbound_;
    const std::size_t max_frame_;
    tovra::rt::Semaphore send_lock_{1};
    TransportTimings timings_;
    std::shared_ptr<TunnelStream> stream_;
};

}  // namespace tovra_app_lib::dongle::tunnel
