#pragma once
// The lease holder's view of a session's link: a transport that writes through the session's
// writer, the inbound stream and a reconnector for after the headset's reboot.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "headset/session/cmd.hpp"

namespace tovra_app_lib::session {

// Reconnects a leased link after the headset rebooted into new firmware.
class Reconnector {
  public:
    virtual ~Reconnector() = default;
    virtual tovra::rt::Task<std::optional<transport::Link>> reconnect() = 0;
};

class SessionTransport final : public transport::Transport {
  public:
    SessionTransport(CmdSender cmd, const LeaseGrant& grant);
    // Gives the link back unless that was done already; with the command queue full the end is
    // handed over as soon as there is room, so the session always learns it.
    ~SessionTransport() override;

    tovra::rt::Task<transport::Result<>> send(std::span<const std::uint8_t> frame) override;
    tovra::rt::Task<transport::Result<>> disconnect() override;
    std::optional<std::size_t> max_frame_len() const override { return max_frame_len_; }
    std::shared_ptr<transport::BatchStream> stream() const override { return stream_; }

    std::uint64_t generation() const { return generation_; }

  private:
    CmdSender cmd_;
    std::optional<std::size_t> max_frame_len_;
    std::shared_ptr<transport::BatchStream> stream_;
    std::uint64_t generation_;
    tovra::rt::Executor executor_;
    std::shared_ptr<LeaseLine> line_;
    std::atomic<bool> ended_{false};
};

class SessionReconnector final : public Reconnector {
  public:
    SessionReconnector(CmdSender cmd, std::uint64_t generation)
        : cmd_(std::move(cmd)), generation_(generation) {}
    tovra::rt::Task<std::optional<transport::Link>> reconnect() override;

  private:
    CmdSender cmd_;
    std::mutex mutex_;
    std::uint64_t generation_;
};

struct Lease {
    std::shared_ptr<SessionTransport> transport;
    transport::Inbound inbound;
    std::shared_ptr<SessionReconnector> reconnector;
    std::uint64_t generation = 0;

    static Lease from_grant(const CmdSender& cmd, LeaseGrant grant);
};

// Asks the session for its link: drains its requests and answers the grant.
tovra::rt::Task<std::expected<Lease, SessionError>> request_lease(const CmdSender& cmd);

}  // namespace tovra_app_lib::session
