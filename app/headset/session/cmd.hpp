#pragma once
// The commands of the session actor and the lease grant it answers.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "headset/session/pending.hpp"
#include "link/transport.hpp"
#include "tovra/protocol/records.hpp"
#include "tovra/runtime/mpsc.hpp"
#include "tovra/runtime/oneshot.hpp"

namespace tovra_app_lib::session {

using transport::Bytes;

// Optimistic state changes that the client sends before the matching "set" request.
struct Intent {
    struct EqSelectSet {
        std::uint8_t set = 0;
    };
    struct NameChangePending {};
    struct AuracastScan {};
    struct AuracastJoin {
        tovra::protocol::AuracastSource source;
    };
    struct AuracastSetCode {};
    std::variant<EqSelectSet, NameChangePending, AuracastScan, AuracastJoin, AuracastSetCode> value;
};

class LeaseLine;

// The link lent to a firmware update.
struct LeaseGrant {
    std::optional<std::size_t> max_frame_len;
    tovra::rt::mpsc::Receiver<Bytes> inbound;
    std::uint64_t generation = 0;
    std::shared_ptr<transport::BatchStream> stream;
    // Where the lease transport hands back the link when it is dropped with the queue full.
    tovra::rt::Executor executor;
    // The lease's frames go straight to the link's writer through this while it is open.
    std::shared_ptr<LeaseLine> line;
};

using LeaseResult = std::expected<LeaseGrant, SessionError>;

namespace cmd {
struct SetLivePolling {
    bool on = false;
};
struct Lease {
    tovra::rt::oneshot::Sender<LeaseResult> reply;
};
struct LeaseSend {
    std::uint64_t generation = 0;
    Bytes bytes;
    tovra::rt::oneshot::Sender<transport::Result<>> reply;
};
struct LeaseEnded {
    std::uint64_t generation = 0;
};
struct LeaseReconnect {
    std::uint64_t generation = 0;
    tovra::rt::oneshot::Sender<std::optional<LeaseGrant>> reply;
};
struct Close {
    tovra::rt::oneshot::Sender<std::monostate> ack;
};
}  // namespace cmd

struct Cmd {
    std::variant<Request, Intent, cmd::SetLivePolling, cmd::Lease, cmd::LeaseSend, cmd::LeaseEnded,
                 cmd::LeaseReconnect, cmd::Close>
        value;
};

using CmdSender = tovra::rt::mpsc::Sender<Cmd>;

// Commands are made by these plain functions rather than by braced temporaries inside
// coroutines, which g++ 12 does not always handle soundly.
Cmd request_cmd(Request request);
Cmd lease_cmd(tovra::rt::oneshot::Sender<LeaseResult> reply);
Cmd lease_send_cmd(std::uint64_t generation, Bytes bytes,
                   tovra::rt::oneshot::Sender<transport::Result<>> reply);
Cmd lease_ended_cmd(std::uint64_t generation);
Cmd lease_reconnect_cmd(std::uint64_t generation,
                        tovra::rt::oneshot::Sender<std::optional<LeaseGrant>> reply);
Cmd close_cmd(tovra::rt::oneshot::Sender<std::monostate> ack);

}  // namespace tovra_app_lib::session
