#pragma once
// The request interface of one live session: puts commands on the actor's queue, waits for the
// replies and reads the latest status and snapshot.

#include <cstdint>
#include <expected>
#include <optional>

#include "headset/session/cmd.hpp"
#include "headset/session/snapshot.hpp"
#include "headset/session/status.hpp"
#include "tovra/runtime/watch.hpp"

namespace tovra_app_lib::session {

struct RequestOptions {
    std::optional<Duration> timeout;  // absent: the session's default request timeout
    std::uint8_t klass = conflict::none;
    std::uint8_t class_key = 0;
    bool watchdog = true;
    bool expect_drop = false;
    Origin origin = Origin::User;
};

using Done = std::expected<void, SessionError>;

// A request's command and the receiver of its reply, for a caller that queues the command itself.
struct QueuedRequest {
    Cmd command;
    tovra::rt::oneshot::Receiver<ReplyResult> reply;
};
QueuedRequest request_command(GaiaPacket packet, const RequestOptions& options);

class GaiaClient {
  public:
    GaiaClient(CmdSender cmd, tovra::rt::watch::Receiver<SessionStatus> status,
               tovra::rt::watch::Receiver<SharedSnapshot> snapshot)
        : cmd_(std::move(cmd)), status_(std::move(status)), snapshot_(std::move(snapshot)) {}

    // Puts the command on the queue, waiting for room; NotConnected when the session has ended.
    tovra::rt::Task<Done> send_cmd(Cmd cmd);
    // One request and its reply.
    tovra::rt::Task<ReplyResult> request(GaiaPacket packet, RequestOptions options);
    // A request whose reply body is not needed.
    tovra::rt::Task<Done> command(GaiaPacket packet, RequestOptions options);
    // A request after which the headset resets and drops the link. The session answers it with
    // success when the link drops after it was written.
    tovra::rt::Task<Done> reset(GaiaPacket packet);

    SharedSnapshot snapshot() const { return snapshot_.borrow(); }
    SessionStatus status() const { return status_.borrow(); }
    // The snapshot when the feature may be used at that version.
    std::expected<SharedSnapshot, SessionError> require(std::uint8_t feature,
                                                        std::uint8_t min_version) const;

    const CmdSender& sender() const { return cmd_; }

  private:
    CmdSender cmd_;
    tovra::rt::watch::Receiver<SessionStatus> status_;
    tovra::rt::watch::Receiver<SharedSnapshot> snapshot_;
};

}  // namespace tovra_app_lib::session
