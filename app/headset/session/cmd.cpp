/*
 * Wraps each command's payload in the Cmd variant. Coroutine callers build commands through these
 * plain functions rather than with braced temporaries.
 */
#include "headset/session/cmd.hpp"

namespace tovra_app_lib::session {

namespace rt = tovra::rt;

Cmd request_cmd(Request request) {
    return Cmd{std::move(request)};
}

Cmd lease_cmd(rt::oneshot::Sender<LeaseResult> reply) {
    return Cmd{cmd::Lease{std::move(reply)}};
}

Cmd lease_send_cmd(std::uint64_t generation, Bytes bytes,
                   rt::oneshot::Sender<transport::Result<>> reply) {
    return Cmd{cmd::LeaseSend{generation, std::move(bytes), std::move(reply)}};
}

Cmd lease_ended_cmd(std::uint64_t generation) {
    return Cmd{cmd::LeaseEnded{generation}};
}

// The reply receives a new LeaseGrant, or nullopt when the actor refuses the request or the
// reconnect fails.
Cmd lease_reconnect_cmd(std::uint64_t generation,
                        rt::oneshot::Sender<std::optional<LeaseGrant>> reply) {
    return Cmd{cmd::LeaseReconnect{generation, std::move(reply)}};
}

Cmd close_cmd(rt::oneshot::Sender<std::monostate> ack) {
    return Cmd{cmd::Close{std::move(ack)}};
}

}  // namespace tovra_app_lib::session
