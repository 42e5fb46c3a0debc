/*
 * Lends the session's link to a lease holder while talking to the session only through commands on
 * its queue. request_lease sends a lease command and turns the grant into a Lease; its
 * SessionTransport writes frames through the grant's line or as lease-send commands, and hands the
 * link back once, with a lease-ended command, from disconnect or its destructor. Every command
 * carries the grant's generation; the reconnector asks for a new grant under the last generation
 * it holds and then keeps the new one.
 */
#include "headset/session/lease.hpp"

#include <boost/asio/detached.hpp>

#include "headset/session/writer.hpp"

namespace tovra_app_lib::session {

namespace rt = tovra::rt;
using transport::TransportError;

SessionTransport::SessionTransport(CmdSender cmd, const LeaseGrant& grant)
    : cmd_(std::move(cmd)),
      max_frame_len_(grant.max_frame_len),
      stream_(grant.stream),
      generation_(grant.generation),
      executor_(grant.executor),
      line_(grant.line) {}

SessionTransport::~SessionTransport() {
    // The exchange makes disconnect and the destructor send the end only once between them.
    if (ended_.exchange(true)) {
        return;
    }
    auto sent = cmd_.try_send(lease_ended_cmd(generation_));
    // Nothing more is done after a successful send, a failure other than a full queue, or when no
    // executor was granted.
    if (sent || !sent.error().is_full() || !executor_) {
        return;
    }
    // The queue is full: hand the end over from a task that waits for room.
    rt::asio::co_spawn(
        executor_,
        [](CmdSender cmd, std::uint64_t generation) -> rt::Task<void> {
            Cmd ended = lease_ended_cmd(generation);
            (void)co_await cmd.send(std::move(ended));
        }(cmd_, generation_),
        rt::asio::detached);
}

namespace {

WriteJob write_job(Bytes bytes, rt::oneshot::Sender<transport::Result<>> reply) {
    WriteJob job;
    job.bytes = std::move(bytes);
    job.reply.emplace(std::move(reply));
    return job;
}

}  // namespace

rt::Task<transport::Result<>> SessionTransport::send(std::span<const std::uint8_t> frame) {
    auto channel = rt::oneshot::channel<transport::Result<>>();
    auto rx = std::move(channel.second);
    // The frame is copied into owned bytes before any suspension, as the caller's span need not
    // outlive the call.
    Bytes bytes(frame.begin(), frame.end());
    // Through the line while the lease is live; once it is closed, the actor answers.
    std::optional<WriteJob> back;
    if (line_) {
        back = line_->submit(write_job(std::move(bytes), std::move(channel.first)));
    } else {
        back = write_job(std::move(bytes), std::move(channel.first));
    }
    // A job the line hands back, or every job once there is no line, goes to the session as a
    // lease-send command.
    if (back) {
        Cmd command = lease_send_cmd(generation_, std::move(back->bytes), std::move(*back->reply));
        auto sent = co_await cmd_.send(std::move(command));
        if (!sent) {
            co_return std::unexpected(TransportError::disconnected("device session closed"));
        }
    }
    auto reply = co_await rx.recv();
    // The reply sender went away unanswered, which is reported as a lost link.
    if (!reply) {
        co_return std::unexpected(TransportError::send_failed("the link was lost"));
    }
    co_return std::move(*reply);
}

rt::Task<transport::Result<>> SessionTransport::disconnect() {
    if (!ended_.exchange(true)) {
        Cmd ended = lease_ended_cmd(generation_);
        (void)co_await cmd_.send(std::move(ended));
    }
    co_return transport::Result<>();
}

rt::Task<std::optional<transport::Link>> SessionReconnector::reconnect() {
    std::uint64_t generation = 0;
    {
        // The generation is read and written under the mutex, so overlapping reconnects see whole
        // values.
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    auto channel = rt::oneshot::channel<std::optional<LeaseGrant>>();
    auto rx = std::move(channel.second);
    Cmd command = lease_reconnect_cmd(generation, std::move(channel.first));
    auto sent = co_await cmd_.send(std::move(command));
    if (!sent) {
        co_return std::nullopt;
    }
    auto reply = co_await rx.recv();
    // Outer empty: the sender was dropped; inner empty: the session granted no link.
    if (!reply || !*reply) {
        co_return std::nullopt;
    }
    LeaseGrant grant = std::move(**reply);
    {
        std::lock_guard lock(mutex_);
        // Later reconnects name this newest grant.
        generation_ = grant.generation;
    }
    auto transport = std::make_shared<SessionTransport>(cmd_, grant);
    co_return transport::Link{std::move(transport), std::move(grant.inbound)};
}

Lease Lease::from_grant(const CmdSender& cmd, LeaseGrant grant) {
    Lease lease;
    lease.transport = std::make_shared<SessionTransport>(cmd, grant);
    lease.reconnector = std::make_shared<SessionReconnector>(cmd, grant.generation);
    lease.generation = grant.generation;
    lease.inbound = std::move(grant.inbound);
    return lease;
}

rt::Task<std::expected<Lease, SessionError>> request_lease(const CmdSender& cmd) {
    auto channel = rt::oneshot::channel<LeaseResult>();
    auto rx = std::move(channel.second);
    CmdSender sender = cmd;
    Cmd command = lease_cmd(std::move(channel.first));
    auto sent = co_await sender.send(std::move(command));
    if (!sent) {
        // A failed send and a dropped reply both become NotConnected; a refused grant keeps the
        // session's own error.
        co_return std::unexpected(SessionError(SessionError::Kind::NotConnected));
    }
    auto reply = co_await rx.recv();
    if (!reply) {
        co_return std::unexpected(SessionError(SessionError::Kind::NotConnected));
    }
    if (!*reply) {
        co_return std::unexpected(reply->error());
    }
    co_return Lease::from_grant(cmd, std::move(**reply));
}

}  // namespace tovra_app_lib::session
