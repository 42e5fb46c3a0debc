#pragma once
// The session actor's parts, shared by the files that implement it: actor.cpp (the loop, the
// handshake and the end), actor_inbound.cpp (the frame buffer and inbound traffic),
// actor_link.cpp (link loss and reconnection) and actor_lease.cpp (leases). Nothing outside the
// session includes this.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <variant>

#include "headset/session/keepalive.hpp"
#include "headset/session/reconnect.hpp"
#include "headset/session/session.hpp"
#include "headset/session/writer.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra_app_lib::session::detail {

namespace rt = tovra::rt;
using tovra::log::Level;
namespace proto = tovra::protocol;
namespace dev = tovra::device;
using K = SessionError::Kind;
using SK = SessionStatus::Kind;
using transport::Link;

// Audio curation reads of the transparency settings, by their number within the feature
// (GET_LEAKTHROUGH_GAIN_CONFIGURATION and GET_LEAKTHROUGH_GAIN_STEP). A headset outside
// transparency refuses them with "incorrect state"; that refusal is not the user's concern.
inline constexpr std::uint8_t leakthrough_config_read =
    proto::v3_number(proto::command::GET_LEAKTHROUGH_GAIN_CONFIGURATION);
inline constexpr std::uint8_t leakthrough_step_read =
    proto::v3_number(proto::command::GET_LEAKTHROUGH_GAIN_STEP);
// The statistics category the live poll reads (streaming), from its first statistic on.
inline constexpr std::uint16_t streaming_statistics = 1;
inline constexpr std::uint8_t from_first_statistic = 0;
// The battery type the keepalive asks for when the headset listed none.
inline constexpr std::uint8_t default_battery_type = 0;
// Timeouts of watched requests with nothing received since they were sent, in a row, after
// which the link counts as lost (a probe's timeout counts at once).
inline constexpr std::uint32_t silent_timeouts_for_loss = 2;
// Chunks a lease holder may fall behind before the lease's forwarder waits for it.
inline constexpr std::size_t lease_inbound_capacity = 256;
// How long the loop sleeps when nothing at all is due.
inline constexpr rt::Duration idle_wakeup = std::chrono::hours(1);

// The frame reassembly buffer, which also keeps a copy of the bytes it holds so that a partial
// frame can be handed on to a lease holder.
class FrameBuffer {
  public:
    void push(std::span<const std::uint8_t> bytes);
    std::optional<proto::GaiaPacket> next();
    // The bytes of a partial frame, handed on whole; the buffer is empty afterwards.
    Bytes take();
    void clear();

  private:
    void trim();
    proto::GaiaReader reader_;
    Bytes held_;
};

struct ActorLink {
    std::shared_ptr<transport::Transport> transport;
    transport::Inbound inbound;
    rt::mpsc::UnboundedSender<WriteJob> writer_tx;
    rt::JoinHandle<void> writer;
    std::uint64_t generation = 0;
};

// The mode's hold on its lease's line: the line closes as soon as the mode that opened it is
// left (the mode is replaced whole) or the link goes.
class HeldLine {
  public:
    HeldLine() = default;
    explicit HeldLine(std::shared_ptr<LeaseLine> line) : line_(std::move(line)) {}
    HeldLine(HeldLine&& other) noexcept : line_(std::move(other.line_)) {}
    HeldLine& operator=(HeldLine&& other) noexcept {
        if (this != &other) {
            close();
            line_ = std::move(other.line_);
        }
        return *this;
    }
    ~HeldLine() { close(); }
    void close() {
        if (line_) {
            line_->close();
            line_.reset();
        }
    }

  private:
    std::shared_ptr<LeaseLine> line_;
};

struct Mode {
    enum class Kind { Normal, Draining, Leased } kind = Kind::Normal;
    // Draining
    std::optional<rt::oneshot::Sender<LeaseResult>> reply;
    rt::Instant until{};
    // Leased
    std::uint64_t generation = 0;
    std::optional<rt::mpsc::UnboundedSender<Bytes>> inbound_tx;
    HeldLine line;

    bool is(Kind k) const { return kind == k; }
};

struct Reconnecting {
    rt::JoinHandle<OptionalLink> task;
    bool after_reboot = false;
    std::uint64_t generation = 0;
    std::optional<rt::oneshot::Sender<std::optional<LeaseGrant>>> reply;
};

using HandshakeHandle = rt::JoinHandle<Done>;

template <class T>
void reply_with(std::optional<rt::oneshot::Sender<T>>& slot, T value) {
    if (slot) {
        (void)std::move(*slot).send(std::move(value));
        slot.reset();
    }
}

class Actor {
  public:
    Actor(rt::Runtime& runtime, std::uint64_t session_id, std::string device_id,
          std::string bt_name, SessionConfig config,
          std::shared_ptr<transport::Connector> connector, rt::mpsc::Receiver<Cmd> cmd_rx,
          rt::mpsc::WeakSender<Cmd> weak_cmd,
          std::shared_ptr<rt::watch::Sender<SessionStatus>> status_tx,
          rt::watch::Receiver<SessionStatus> status_rx,
          rt::watch::Sender<SharedSnapshot> snapshot_tx,
          rt::watch::Receiver<SharedSnapshot> snapshot_rx,
          rt::broadcast::Sender<dev::DeviceUpdate> updates)
        : runtime_(runtime),
          session_id_(session_id),
          device_id_(std::move(device_id)),
          bt_name_(std::move(bt_name)),
          config_(config),
          connector_(std::move(connector)),
          pending_(config.request_timeout, config.max_requests_in_flight),
          cmd_rx_(std::move(cmd_rx)),
          weak_cmd_(std::move(weak_cmd)),
          status_tx_(std::move(status_tx)),
          status_rx_(std::move(status_rx)),
          snapshot_tx_(std::move(snapshot_tx)),
          snapshot_rx_(std::move(snapshot_rx)),
          updates_(std::move(updates)) {
        auto [tx, rx] = rt::mpsc::unbounded_channel<WriterFailed>();
        failures_tx_ = std::move(tx);
        failures_rx_ = std::move(rx);
        status_ = status_rx_.borrow();
    }

    rt::Task<void> run(Link initial);

  private:
    // ---- status and snapshot ----
    void set_status(SessionStatus next) {
        if (next.is(SK::Ready)) {
            link_drops_.clear();
        }
        if (next == status_) {
            return;
        }
        note(Level::info, "session status", "status", next.to_string());
        status_ = next;
        status_tx_->send(std::move(next));
    }

    void publish_snapshot() {
        snapshot_tx_.send(std::make_shared<const DeviceSnapshot>(
            DeviceSnapshot::build(session_id_, device_id_, bt_name_, state_, live_polling_)));
    }

    void broadcast(const dev::DeviceUpdate& u) { (void)updates_.send(u); }

    bool ready_for_polls() const {
        return status_.is(SK::Ready) && mode_.is(Mode::Kind::Normal) && link_;
    }

    // ---- links ----
    void install_link(Link link);
    rt::Task<void> teardown_link();
    rt::Task<void> on_link_lost(std::string_view reason);
    rt::Task<void> fail_with_link(std::string_view reason);
    bool link_keeps_dropping();
    void start_unexpected_reconnect();
    rt::Task<void> on_reconnect_done(rt::JoinResult<OptionalLink> outcome);

    // ---- traffic ----
    void on_bytes(const Bytes& chunk);
    std::optional<SessionError> refusal(bool admitted_while_handshaking) const;
    void on_request(Request request);
    void on_intent(Intent intent);
    void start_handshake();
    rt::Task<void> on_handshake_done(rt::JoinResult<Done> outcome);
    rt::Task<void> housekeeping();
    void dispatch(rt::Instant now);
    void enqueue_poll(keepalive::PollKind kind);
    rt::Instant next_deadline() const;
    void fail_pending(const SessionError& error) {
        pending_.fail_all(error);
        drops_in_flight_ = 0;
    }
    bool drop_expected(rt::Instant now) const {
        return drops_in_flight_ > 0 || (drop_until_ && now <= *drop_until_);
    }
    void clear_expected_drop() {
        drops_in_flight_ = 0;
        drop_until_.reset();
    }

    // ---- leases ----
    void on_lease(rt::oneshot::Sender<LeaseResult> reply);
    void complete_drain();
    std::pair<LeaseGrant, rt::mpsc::UnboundedSender<Bytes>> open_lease_stream(
        std::uint64_t generation);
    void on_lease_send(cmd::LeaseSend send);
    void on_lease_ended(std::uint64_t generation);
    void end_lease();
    void on_lease_reconnect(cmd::LeaseReconnect request);

    rt::Task<void> handle_command(Cmd cmd);
    rt::Task<void> shutdown();

    rt::Runtime& runtime_;
    rt::Executor executor_;
    std::uint64_t session_id_;
    std::string device_id_;
    std::string bt_name_;
    SessionConfig config_;
    std::shared_ptr<transport::Connector> connector_;
    dev::DeviceState state_;
    PendingTable pending_;
    FrameBuffer reader_;
    SessionStatus status_;
    Mode mode_;
    std::optional<ActorLink> link_;
    std::uint64_t next_link_generation_ = 0;
    std::uint64_t lease_generation_ = 0;
    std::optional<HandshakeHandle> handshake_;
    std::optional<Reconnecting> reconnecting_;
    std::optional<rt::Instant> keepalive_at_;
    std::optional<rt::Instant> poll_at_;
    rt::Instant last_rx_{};
    std::uint32_t silent_timeouts_ = 0;
    bool probe_outstanding_ = false;
    bool live_polling_ = false;
    // The expected drop belongs to written requests: how many that expect the link to drop are
    // in flight, and until when the reply to the last one still vouches for a drop.
    std::uint32_t drops_in_flight_ = 0;
    std::optional<rt::Instant> drop_until_;
    bool read_barrier_ = false;
    std::string lost_reason_;
    std::deque<rt::Instant> link_drops_;
    std::optional<rt::oneshot::Sender<std::monostate>> close_ack_;
    bool exit_ = false;

    rt::mpsc::Receiver<Cmd> cmd_rx_;
    rt::mpsc::WeakSender<Cmd> weak_cmd_;
    std::shared_ptr<rt::watch::Sender<SessionStatus>> status_tx_;
    rt::watch::Receiver<SessionStatus> status_rx_;
    rt::watch::Sender<SharedSnapshot> snapshot_tx_;
    rt::watch::Receiver<SharedSnapshot> snapshot_rx_;
    rt::broadcast::Sender<dev::DeviceUpdate> updates_;
    rt::mpsc::UnboundedSender<WriterFailed> failures_tx_;
    rt::mpsc::Receiver<WriterFailed> failures_rx_;
};

}  // namespace tovra_app_lib::session::detail
