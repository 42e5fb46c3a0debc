// The session actor: one task that owns the headset's link, its state, the pending requests, the
// polls, the reconnect task and the link lease. Others reach it only through its command queue.

#include <deque>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "headset/session/handshake.hpp"
#include "headset/session/keepalive.hpp"
#include "headset/session/reconnect.hpp"
#include "headset/session/session.hpp"
#include "headset/session/writer.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra_app_lib::session {

namespace rt = tovra::rt;
using tovra::log::Level;
namespace proto = tovra::protocol;
namespace dev = tovra::device;
using K = SessionError::Kind;
using SK = SessionStatus::Kind;
using transport::Link;

namespace {

// The frame reassembly buffer, which also keeps a copy of the bytes it holds so that a partial
// frame can be handed on to a lease holder.
class FrameBuffer {
public:
    void push(std::span<const std::uint8_t> bytes)
    {
        held_.insert(held_.end(), bytes.begin(), bytes.end());
        reader_.push(bytes);
    }
    std::optional<proto::GaiaPacket> next()
    {
        auto p = reader_.next();
        trim();
        return p;
    }
    Bytes take()
    {
        trim();
        Bytes out = std::move(held_);
        clear();
        return out;
    }
    void clear()
    {
        reader_ = proto::GaiaReader();
        held_.clear();
    }

private:
    void trim()
    {
        auto keep = reader_.buffered();
        if (held_.size() > keep) {
            held_.erase(held_.begin(), held_.end() - static_cast<std::ptrdiff_t>(keep));
        }
    }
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

struct Mode {
    enum class Kind { Normal, Draining, Leased } kind = Kind::Normal;
    // Draining
    std::optional<rt::oneshot::Sender<LeaseResult>> reply;
    rt::Instant until{};
    // Leased
    std::uint64_t generation = 0;
    std::optional<rt::mpsc::UnboundedSender<Bytes>> inbound_tx;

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
void reply_with(std::optional<rt::oneshot::Sender<T>>& slot, T value)
{
    if (slot) {
        (void)std::move(*slot).send(std::move(value));
        slot.reset();
    }
}

class Actor {
public:
    Actor(rt::Runtime& runtime, std::uint64_t session_id, std::string device_id, std::string bt_name,
          SessionConfig config, std::shared_ptr<transport::Connector> connector, rt::mpsc::Receiver<Cmd> cmd_rx,
          rt::mpsc::WeakSender<Cmd> weak_cmd, std::shared_ptr<rt::watch::Sender<SessionStatus>> status_tx,
          rt::watch::Receiver<SessionStatus> status_rx, rt::watch::Sender<SharedSnapshot> snapshot_tx,
          rt::watch::Receiver<SharedSnapshot> snapshot_rx, rt::broadcast::Sender<dev::DeviceUpdate> updates)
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
          updates_(std::move(updates))
    {
        auto [tx, rx] = rt::mpsc::unbounded_channel<WriterFailed>();
        failures_tx_ = std::move(tx);
        failures_rx_ = std::move(rx);
        status_ = status_rx_.borrow();
    }

    rt::Task<void> run(Link initial);

private:
    // ---- status and snapshot ----
    void set_status(SessionStatus next)
    {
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

    void publish_snapshot()
    {
        snapshot_tx_.send(std::make_shared<const DeviceSnapshot>(
            DeviceSnapshot::build(session_id_, device_id_, bt_name_, state_, live_polling_)));
    }

    void broadcast(const dev::DeviceUpdate& u) { (void)updates_.send(u); }

    bool ready_for_polls() const { return status_.is(SK::Ready) && mode_.is(Mode::Kind::Normal) && link_; }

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
    void fail_pending(const SessionError& error)
    {
        pending_.fail_all(error);
        drops_in_flight_ = 0;
    }
    bool drop_expected(rt::Instant now) const
    {
        return drops_in_flight_ > 0 || (drop_until_ && now <= *drop_until_);
    }
    void clear_expected_drop()
    {
        drops_in_flight_ = 0;
        drop_until_.reset();
    }

    // ---- leases ----
    void on_lease(rt::oneshot::Sender<LeaseResult> reply);
    void complete_drain();
    std::pair<LeaseGrant, rt::mpsc::UnboundedSender<Bytes>> open_lease_stream(std::uint64_t generation);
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

// ---------------------------------------------------------------------------------------------
// The loop

rt::Task<void> Actor::run(Link initial)
{
    executor_ = co_await rt::asio::this_coro::executor;
    note(Level::info, "device session started", "device", device_id_);
    install_link(std::move(initial));
    set_status(SessionStatus::handshaking());
    start_handshake();
    while (!exit_) {
        auto deadline = next_deadline();
        std::optional<transport::Inbound::RecvSource> link_source;
        if (link_) {
            link_source = link_->inbound.recv_source();
        }
        std::optional<decltype(handshake_->join_source())> handshake_source;
        if (handshake_) {
            handshake_source = handshake_->join_source();
        }
        std::optional<decltype(reconnecting_->task.join_source())> reconnect_source;
        if (reconnecting_) {
            reconnect_source = reconnecting_->task.join_source();
        }
        auto event = co_await rt::select(rt::biased, failures_rx_.recv_source(), std::move(link_source),
                                         cmd_rx_.recv_source(), std::move(handshake_source),
                                         std::move(reconnect_source), rt::Deadline{deadline});
        switch (event.index()) {
        case 0: {
            auto failed = std::get<0>(std::move(event));
            if (failed && link_ && failed->generation == link_->generation) {
                note(Level::warn, "write to the headset failed", "error", failed->error);
                co_await on_link_lost("write_failed");
            }
            break;
        }
        case 1: {
            auto chunk = std::get<1>(std::move(event));
            if (chunk) {
                on_bytes(*chunk);
            } else {
                co_await on_link_lost("link_closed");
            }
            break;
        }
        case 2: {
            auto command = std::get<2>(std::move(event));
            if (!command) {
                note(Level::info, "every session handle dropped; closing");
                set_status(SessionStatus::closed());
                exit_ = true;
            } else {
                co_await handle_command(std::move(*command));
            }
            break;
        }
        case 3:
            co_await on_handshake_done(std::get<3>(std::move(event)));
            break;
        case 4:
            co_await on_reconnect_done(std::get<4>(std::move(event)));
            break;
        default:
            break;
        }
        if (exit_) {
            break;
        }
        co_await housekeeping();
    }
    co_await shutdown();
}

rt::Task<void> Actor::handle_command(Cmd command)
{
    auto& v = command.value;
    if (auto* r = std::get_if<Request>(&v)) {
        on_request(std::move(*r));
    } else if (auto* i = std::get_if<Intent>(&v)) {
        on_intent(std::move(*i));
    } else if (auto* p = std::get_if<cmd::SetLivePolling>(&v)) {
        live_polling_ = p->on;
        if (!p->on) {
            poll_at_.reset();
        }
        publish_snapshot();
    } else if (auto* l = std::get_if<cmd::Lease>(&v)) {
        on_lease(std::move(l->reply));
    } else if (auto* s = std::get_if<cmd::LeaseSend>(&v)) {
        on_lease_send(std::move(*s));
    } else if (auto* e = std::get_if<cmd::LeaseEnded>(&v)) {
        on_lease_ended(e->generation);
    } else if (auto* rc = std::get_if<cmd::LeaseReconnect>(&v)) {
        on_lease_reconnect(std::move(*rc));
    } else if (auto* c = std::get_if<cmd::Close>(&v)) {
        close_ack_.emplace(std::move(c->ack));
        set_status(SessionStatus::closed());
        exit_ = true;
    }
    co_return;
}

rt::Instant Actor::next_deadline() const
{
    std::optional<rt::Instant> at = pending_.next_deadline();
    auto consider = [&at](std::optional<rt::Instant> t) {
        if (t && (!at || *t < *at)) {
            at = t;
        }
    };
    if (ready_for_polls()) {
        consider(keepalive_at_);
        consider(poll_at_);
    } else if (mode_.is(Mode::Kind::Draining)) {
        consider(mode_.until);
    }
    return at.value_or(rt::Clock::now() + std::chrono::hours(1));
}

rt::Task<void> Actor::housekeeping()
{
    auto now = rt::Clock::now();
    for (const auto& s : pending_.expire(now)) {
        if (s.origin == Origin::Probe) {
            probe_outstanding_ = false;
        }
        if (s.expect_drop && drops_in_flight_ > 0) {
            --drops_in_flight_;  // the reset timed out: its drop is no longer expected
        }
        bool silent = s.watchdog && last_rx_ < s.sent_at;
        note(Level::warn, "request timed out", "key", s.key.to_string(), "origin", std::string(to_string(s.origin)), "silent", silent ? "true" : "false");
        if (!silent) {
            continue;
        }
        ++silent_timeouts_;
        if (silent_timeouts_ >= 2 || s.origin == Origin::Probe) {
            co_await on_link_lost("unresponsive");
            co_return;
        }
        if (!probe_outstanding_ && link_ && mode_.is(Mode::Kind::Normal)) {
            probe_outstanding_ = true;
            Request probe;
            probe.packet = proto::v3_packet(proto::command::GET_APPLICATION_VERSION);
            probe.timeout = config_.probe_timeout;
            probe.watchdog = true;
            probe.origin = Origin::Probe;
            pending_.push_front(std::move(probe));
        }
    }
    if (ready_for_polls()) {
        auto decision = keepalive::decide(now, {keepalive_at_, poll_at_}, live_polling_, config_.keepalive_interval,
                                          config_.live_poll_interval);
        keepalive_at_ = decision.timers.keepalive_at;
        poll_at_ = decision.timers.poll_at;
        for (auto kind : decision.due) {
            enqueue_poll(kind);
        }
    }
    dispatch(now);
    if (mode_.is(Mode::Kind::Draining) && (pending_.in_flight_count() == 0 || now >= mode_.until)) {
        complete_drain();
    }
}

void Actor::dispatch(rt::Instant now)
{
    if (!mode_.is(Mode::Kind::Normal) || !link_) {
        return;
    }
    while (auto d = pending_.pop_dispatchable(now)) {
        if (d->expect_drop) {
            ++drops_in_flight_;
        }
        (void)link_->writer_tx.send(WriteJob{proto::encode_bredr(d->packet, false), std::nullopt});
    }
}

void Actor::enqueue_poll(keepalive::PollKind kind)
{
    if (!link_ || !mode_.is(Mode::Kind::Normal)) {
        return;
    }
    Request r;
    r.watchdog = true;
    r.origin = Origin::Internal;
    const auto& features = state_.info.features;
    if (kind == keepalive::PollKind::LivePoll) {
        if (snapshot_rx_.borrow()->gate_blocked() || !features.supports(proto::feature_id::statistics)) {
            return;
        }
        r.packet = proto::get_all_statistics_in_category_req(1, 0);
        r.klass = conflict::live_poll;
    } else {
        if (features.supports(proto::feature_id::battery)) {
            std::vector<std::uint8_t> types = state_.battery.supported;
            if (types.empty()) {
                types.push_back(0);
            }
            r.packet = proto::get_battery_levels_req(types);
        } else {
            r.packet = proto::v3_packet(proto::command::GET_APPLICATION_VERSION);
        }
        r.klass = conflict::keepalive_poll;
    }
    pending_.enqueue(std::move(r));
}

std::optional<SessionError> Actor::refusal(bool admitted_while_handshaking) const
{
    switch (status_.kind()) {
    case SK::Connecting:
    case SK::Reconnecting: return SessionError(K::NotReady);
    case SK::Handshaking:
        if (!admitted_while_handshaking || !link_) {
            return SessionError(K::NotReady);
        }
        return std::nullopt;
    case SK::Ready:
        if (!link_) {
            return SessionError(K::NotReady);
        }
        if (!mode_.is(Mode::Kind::Normal)) {
            return SessionError(K::Busy);
        }
        return std::nullopt;
    case SK::Leased: return SessionError(K::Busy);
    case SK::Lost:
    case SK::Closed: return SessionError(K::NotConnected);
    }
    return SessionError(K::NotConnected);
}

void Actor::on_request(Request request)
{
    // The handshake's own requests pass while it runs; the user's wait for Ready.
    auto refused = refusal(request.origin != Origin::User);
    if (refused) {
        answer(request.reply, std::unexpected(*refused));
        return;
    }
    if (pending_.enqueue(std::move(request))) {
        note(Level::trace, "queued request superseded by a newer value");
    }
}

// ---------------------------------------------------------------------------------------------
// Inbound traffic

bool hides_rejection(const proto::DeviceEvent& event, std::optional<Origin> origin)
{
    const auto* error = std::get_if<proto::DeviceEvent::V3Error>(&event.value);
    if (!error) {
        return false;
    }
    if (origin != Origin::User) {
        return true;
    }
    const auto* key = std::get_if<proto::PacketKey::V3>(&error->key.value);
    return key && key->feature == proto::feature_id::audio_curation && (key->id == 0x11 || key->id == 0x12) &&
           error->status.raw == proto::V3Status::incorrect_state;
}

void Actor::on_bytes(const Bytes& chunk)
{
    last_rx_ = rt::Clock::now();
    if (mode_.is(Mode::Kind::Leased)) {
        if (mode_.inbound_tx) {
            (void)mode_.inbound_tx->send(chunk);
        }
        return;
    }
    reader_.push(chunk);
    while (auto packet = reader_.next()) {
        auto key = proto::PacketKey::of_packet(*packet);
        bool response = proto::is_reply(*packet);
        if (read_barrier_) {
            if (packet->vendor_id == proto::VENDOR_LEGACY && packet->command_id == proto::LEGACY_GET_API_VERSION_ACK) {
                read_barrier_ = false;
            } else {
                note(Level::debug, "dropped: before the read barrier's reply", "key", key.to_string());
                continue;
            }
        }
        std::optional<Origin> origin = response ? pending_.peek_origin(key) : std::nullopt;
        bool updated = false;
        for (auto& event : proto::decode_inbound(*packet)) {
            bool hide = hides_rejection(event, origin);
            if (const auto* bad = std::get_if<proto::DeviceEvent::Malformed>(&event.value)) {
                std::string payload;
                for (auto b : bad->payload) {
                    payload += fmt::format("{:02x}", b);
                }
                note(Level::warn, "malformed packet", "word", fmt::format("{:#06x}", bad->command_id), "payload", payload, "error", bad->error.message());
            }
            auto applied = state_.apply(std::move(event));
            for (const auto& u : applied.updates) {
                if (hide && std::holds_alternative<dev::DeviceUpdate::CommandRejected>(u.value)) {
                    continue;
                }
                broadcast(u);
                updated = true;
            }
            for (const auto& action : applied.actions) {
                if (action.kind == dev::DeviceAction::Kind::ReadNextFeaturePage) {
                    continue;  // the handshake pages itself
                }
                if (!link_ || !mode_.is(Mode::Kind::Normal)) {
                    continue;
                }
                Request r;
                r.packet = action.to_packet();
                r.watchdog = true;
                r.origin = Origin::Internal;
                pending_.enqueue(std::move(r));
            }
        }
        if (updated) {
            publish_snapshot();
        }
        if (!response) {
            continue;
        }
        bool v3_error = packet->vendor_id == proto::VENDOR_V3 && proto::v3_type(packet->command_id) == proto::PacketType::error;
        ReplyResult result = v3_error ? ReplyResult(std::unexpected(SessionError::rejected(
                                            proto::V3Status::of_error_payload(packet->payload))))
                                      : ReplyResult(*packet);
        auto settled = pending_.resolve(key, std::move(result));
        if (!settled) {
            note(Level::debug, "late or unsolicited reply (state updated)", "key", key.to_string());
            continue;
        }
        if (settled->expect_drop) {
            if (drops_in_flight_ > 0) {
                --drops_in_flight_;
            }
            if (!v3_error) {
                // The headset took the reset; its drop follows shortly.
                drop_until_ = last_rx_ + std::min(config_.expected_drop_grace, config_.request_timeout);
            }
        }
        silent_timeouts_ = 0;
        if (settled->origin == Origin::Probe) {
            probe_outstanding_ = false;
        }
    }
}

void Actor::on_intent(Intent intent)
{
    std::vector<dev::DeviceUpdate> updates;
    std::visit(
        [&](auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, Intent::EqSelectSet>) {
                auto before = state_.eq;
                state_.eq.pending_set = i.set;
                if (!(before == state_.eq)) {
                    updates.push_back(dev::DeviceUpdate{state_.eq});
                }
            } else if constexpr (std::is_same_v<T, Intent::NameChangePending>) {
                state_.name_change_pending = true;
            } else if constexpr (std::is_same_v<T, Intent::AuracastScan>) {
                updates = state_.begin_auracast_scan();
            } else if constexpr (std::is_same_v<T, Intent::AuracastJoin>) {
                updates = state_.begin_auracast_join(i.source);
            } else {
                updates = state_.begin_auracast_set_code();
            }
        },
        intent.value);
    for (const auto& u : updates) {
        broadcast(u);
    }
    if (!updates.empty()) {
        publish_snapshot();
    }
}

void Actor::start_handshake()
{
    auto sender = weak_cmd_.upgrade();
    if (!sender) {
        note(Level::info, "no session handle left; closing");
        set_status(SessionStatus::closed());
        exit_ = true;
        return;
    }
    GaiaClient client(std::move(*sender), status_rx_, snapshot_rx_);
    handshake_ = runtime_.spawn(handshake::run(std::move(client), config_));
}

rt::Task<void> Actor::on_handshake_done(rt::JoinResult<Done> outcome)
{
    handshake_.reset();
    if (!status_.is(SK::Handshaking) || !link_) {
        co_return;
    }
    if (!outcome) {
        note(Level::error, "handshake task died", "error", outcome.error().message());
        co_await fail_with_link("internal");
        co_return;
    }
    if (!*outcome) {
        note(Level::warn, "handshake failed", "error", outcome->error().message());
        co_await fail_with_link("handshake_failed");
        co_return;
    }
    auto snap = snapshot_rx_.borrow();
    note(Level::info, "device session ready", "firmware", snap->state.info.firmware_version.value_or(""), "model", std::string(dev::debug_name(snap->model)), "gated", snap->gate_blocked() ? "true" : "false", "battery", snap->state.battery.percent ? std::to_string(*snap->state.battery.percent) : "None");
    keepalive_at_ = rt::Clock::now() + config_.keepalive_interval;
    poll_at_.reset();
    publish_snapshot();  // the state as read afresh, even where no value changed
    set_status(SessionStatus::ready());
}

// ---------------------------------------------------------------------------------------------
// Links, loss and reconnection

void Actor::install_link(Link link)
{
    auto generation = next_link_generation_++;
    auto [tx, rx] = rt::mpsc::unbounded_channel<WriteJob>();
    auto writer = spawn_writer(runtime_, config_.write_timeout, std::move(rx), link.transport, failures_tx_, generation);
    link_.reset();
    link_.emplace(ActorLink{std::move(link.transport), std::move(link.inbound), std::move(tx), std::move(writer), generation});
    last_rx_ = rt::Clock::now();
    reader_.clear();
    silent_timeouts_ = 0;
    probe_outstanding_ = false;
    read_barrier_ = config_.via_dongle;
}

rt::Task<void> Actor::teardown_link()
{
    if (!link_) {
        co_return;
    }
    ActorLink link = std::move(*link_);
    link_.reset();
    link.writer_tx = {};
    link.writer.abort();
    link.inbound = {};
    auto done = co_await rt::timeout(config_.disconnect_timeout, link.transport->disconnect());
    if (!done) {
        note(Level::warn, "transport disconnect did not finish in time");
    } else if (!*done) {
        note(Level::warn, "transport disconnect failed", "error", done->error().message());
    }
}

rt::Task<void> Actor::on_link_lost(std::string_view reason)
{
    if (!link_) {
        co_return;
    }
    auto now = rt::Clock::now();
    bool expected = drop_expected(now);
    note(Level::warn, "link to the headset lost", "reason", std::string(reason));
    co_await teardown_link();
    if (expected && !mode_.is(Mode::Kind::Leased)) {
        pending_.settle_expected_drops();  // the drop is the answer of a reset that was written
    }
    clear_expected_drop();
    fail_pending(K::LinkLost);
    if (handshake_) {
        handshake_->abort();
        handshake_.reset();
    }
    reader_.clear();
    probe_outstanding_ = false;
    silent_timeouts_ = 0;
    if (mode_.is(Mode::Kind::Leased)) {
        note(Level::info, "leased link dropped; waiting for the lease holder", "gen", std::to_string(mode_.generation));
        mode_.inbound_tx.reset();
        co_return;
    }
    if (mode_.is(Mode::Kind::Draining)) {
        reply_with(mode_.reply, LeaseResult(std::unexpected(SessionError(K::LinkLost))));
        mode_ = Mode{};
    }
    if (expected) {
        note(Level::info, "expected disconnect (headset reset); closing the session");
        set_status(SessionStatus::closed());
        exit_ = true;
        co_return;
    }
    lost_reason_ = std::string(reason);
    if (link_keeps_dropping()) {
        note(Level::warn, "the link keeps dropping; giving up instead of reconnecting again", "losses", std::to_string(link_drops_.size()), "window", debug_duration(config_.link_drop_window));
        set_status(SessionStatus::lost("link_unstable"));
        exit_ = true;
        co_return;
    }
    start_unexpected_reconnect();
}

bool Actor::link_keeps_dropping()
{
    auto now = rt::Clock::now();
    link_drops_.push_back(now);
    while (!link_drops_.empty() && now - link_drops_.front() > config_.link_drop_window) {
        link_drops_.pop_front();
    }
    return link_drops_.size() >= config_.link_drop_limit;
}

void Actor::start_unexpected_reconnect()
{
    set_status(SessionStatus::reconnecting());
    reconnecting_.emplace(Reconnecting{runtime_.spawn(reconnect_quick(connector_, device_id_, config_)), false, 0, std::nullopt});
}

rt::Task<void> Actor::fail_with_link(std::string_view reason)
{
    co_await teardown_link();
    fail_pending(K::LinkLost);
    set_status(SessionStatus::lost(std::string(reason)));
    exit_ = true;
}

rt::Task<void> Actor::on_reconnect_done(rt::JoinResult<OptionalLink> outcome)
{
    Reconnecting done = std::move(*reconnecting_);
    reconnecting_.reset();
    OptionalLink link;
    if (!outcome) {
        note(Level::error, "reconnect task died", "error", outcome.error().message());
    } else {
        link = std::move(*outcome);
    }
    if (!done.after_reboot) {
        if (!link) {
            std::string reason = lost_reason_.empty() ? "reconnect_failed" : lost_reason_;
            note(Level::warn, "could not reconnect to the headset", "reason", reason);
            set_status(SessionStatus::lost(reason));
            exit_ = true;
            co_return;
        }
        note(Level::info, "reconnected; re-handshaking");
        install_link(std::move(*link));
        set_status(SessionStatus::handshaking());
        start_handshake();
        co_return;
    }
    bool still_leased = mode_.is(Mode::Kind::Leased) && mode_.generation == done.generation;
    if (!link) {
        reply_with(done.reply, std::optional<LeaseGrant>());
        if (!still_leased) {
            set_status(SessionStatus::lost("reconnect_failed"));
            exit_ = true;
        }
        co_return;
    }
    install_link(std::move(*link));
    if (!still_leased) {
        reply_with(done.reply, std::optional<LeaseGrant>());
        set_status(SessionStatus::handshaking());
        start_handshake();
        co_return;
    }
    auto generation = ++lease_generation_;
    auto opened = open_lease_stream(generation);
    mode_ = Mode{};
    mode_.kind = Mode::Kind::Leased;
    mode_.generation = generation;
    mode_.inbound_tx.emplace(std::move(opened.second));
    note(Level::info, "post-reboot reconnect: new lease", "gen", std::to_string(generation));
    if (!done.reply || !std::move(*done.reply).send(std::optional<LeaseGrant>(std::move(opened.first)))) {
        end_lease();
    }
}

// ---------------------------------------------------------------------------------------------
// Leases

void Actor::on_lease(rt::oneshot::Sender<LeaseResult> reply)
{
    auto refused = refusal(false);
    if (refused) {
        (void)std::move(reply).send(std::unexpected(*refused));
        return;
    }
    note(Level::info, "DFU lease requested; draining pending requests");
    set_status(SessionStatus::leased());
    pending_.fail_queued(K::Busy);
    mode_ = Mode{};
    mode_.kind = Mode::Kind::Draining;
    mode_.reply.emplace(std::move(reply));
    mode_.until = rt::Clock::now() + config_.lease_drain_timeout;
}

void Actor::complete_drain()
{
    if (!mode_.is(Mode::Kind::Draining)) {
        return;
    }
    auto reply = std::move(mode_.reply);
    mode_ = Mode{};
    fail_pending(K::Busy);
    probe_outstanding_ = false;
    silent_timeouts_ = 0;
    auto generation = ++lease_generation_;
    auto [grant, inbound_tx] = open_lease_stream(generation);
    mode_.kind = Mode::Kind::Leased;
    mode_.generation = generation;
    mode_.inbound_tx.emplace(std::move(inbound_tx));
    note(Level::info, "link leased", "gen", std::to_string(generation));
    if (!reply || !std::move(*reply).send(LeaseResult(std::move(grant)))) {
        end_lease();
    }
}

std::pair<LeaseGrant, rt::mpsc::UnboundedSender<Bytes>> Actor::open_lease_stream(std::uint64_t generation)
{
    auto [holder_tx, holder_rx] = rt::mpsc::channel<Bytes>(256);
    auto [actor_tx, actor_rx] = rt::mpsc::unbounded_channel<Bytes>();
    // The forwarder: the actor never waits for a slow lease holder.
    (void)runtime_.spawn([](rt::mpsc::Receiver<Bytes> from, rt::mpsc::Sender<Bytes> to) -> rt::Task<void> {
        while (auto chunk = co_await from.recv()) {
            if (!co_await to.send(std::move(*chunk))) {
                co_return;
            }
        }
    }(std::move(actor_rx), std::move(holder_tx)));
    auto held = reader_.take();
    if (!held.empty()) {
        (void)actor_tx.send(std::move(held));
    }
    LeaseGrant grant;
    if (link_) {
        grant.max_frame_len = link_->transport->max_frame_len();
        grant.stream = link_->transport->stream();
    }
    grant.inbound = std::move(holder_rx);
    grant.generation = generation;
    grant.executor = executor_;
    return {std::move(grant), std::move(actor_tx)};
}

void Actor::on_lease_send(cmd::LeaseSend send)
{
    if (mode_.is(Mode::Kind::Leased) && mode_.generation == send.generation && link_) {
        (void)link_->writer_tx.send(WriteJob{std::move(send.bytes), std::move(send.reply)});
        return;
    }
    (void)std::move(send.reply).send(std::unexpected(transport::TransportError::disconnected("lease is not active")));
}

void Actor::on_lease_ended(std::uint64_t generation)
{
    if (mode_.is(Mode::Kind::Leased) && mode_.generation == generation) {
        note(Level::info, "lease ended", "gen", std::to_string(generation));
        end_lease();
        return;
    }
    note(Level::debug, "ignoring a stale lease end", "gen", std::to_string(generation));
}

void Actor::end_lease()
{
    mode_ = Mode{};
    reader_.clear();
    if (link_) {
        set_status(SessionStatus::handshaking());
        start_handshake();
    } else if (!reconnecting_) {
        lost_reason_ = "link_closed";
        start_unexpected_reconnect();
    }
}

void Actor::on_lease_reconnect(cmd::LeaseReconnect request)
{
    if (!mode_.is(Mode::Kind::Leased) || mode_.generation != request.generation || link_ || reconnecting_) {
        note(Level::warn, "refusing a lease reconnect (stale generation or link up)", "gen", std::to_string(request.generation));
        (void)std::move(request.reply).send(std::nullopt);
        return;
    }
    note(Level::info, "post-reboot reconnect requested", "gen", std::to_string(request.generation));
    reconnecting_.emplace(Reconnecting{runtime_.spawn(reconnect_after_reboot(connector_, device_id_, config_)), true,
                                       request.generation, std::move(request.reply)});
}

// ---------------------------------------------------------------------------------------------
// The end

rt::Task<void> Actor::shutdown()
{
    if (handshake_) {
        handshake_->abort();
        (void)co_await handshake_->join();
        handshake_.reset();
    }
    if (reconnecting_) {
        Reconnecting r = std::move(*reconnecting_);
        reconnecting_.reset();
        r.task.abort();
        (void)co_await r.task.join();  // a link it produced is dropped here
        reply_with(r.reply, std::optional<LeaseGrant>());
    }
    reply_with(mode_.reply, LeaseResult(std::unexpected(SessionError(K::NotConnected))));
    mode_ = Mode{};
    fail_pending(K::NotConnected);
    co_await teardown_link();
    if (!status_.is_ended()) {
        set_status(SessionStatus::closed());
    }
    note(Level::info, "device session ended", "status", status_.to_string());
    reply_with(close_ack_, std::monostate{});
}

rt::Task<void> supervise(rt::JoinHandle<void> actor, std::shared_ptr<rt::watch::Sender<SessionStatus>> status)
{
    // An aborted supervisor takes the actor with it, so an abandoned session never lingers.
    struct AbortOnUnwind {
        rt::JoinHandle<void> task;
        bool armed = true;
        ~AbortOnUnwind()
        {
            if (armed) {
                task.abort();
            }
        }
    };
    AbortOnUnwind guard{std::move(actor)};
    auto outcome = co_await guard.task.join();
    guard.armed = false;
    if (!outcome) {
        note(Level::error, "device session actor died", "error", outcome.error().message());
        status->send(SessionStatus::lost("internal"));
    }
}

}  // namespace

SessionHandle spawn_session(rt::Runtime& runtime, std::uint64_t session_id, std::string device_id, std::string bt_name,
                            Link link, std::shared_ptr<transport::Connector> connector, SessionConfig config)
{
    auto [cmd_tx, cmd_rx] = rt::mpsc::channel<Cmd>(command_queue_capacity);
    auto [status_tx, status_rx] = rt::watch::channel<SessionStatus>(SessionStatus::handshaking());
    auto first = std::make_shared<const DeviceSnapshot>(
        DeviceSnapshot::build(session_id, device_id, bt_name, dev::DeviceState{}, false));
    auto [snapshot_tx, snapshot_rx] = rt::watch::channel<SharedSnapshot>(first);
    auto updates = rt::broadcast::channel<dev::DeviceUpdate>(update_capacity).first;
    auto shared_status = std::make_shared<rt::watch::Sender<SessionStatus>>(std::move(status_tx));

    auto actor = std::make_unique<Actor>(runtime, session_id, device_id, std::move(bt_name), config, std::move(connector),
                                         std::move(cmd_rx), cmd_tx.downgrade(), shared_status, status_rx,
                                         std::move(snapshot_tx), snapshot_rx, updates);
    auto actor_task = runtime.spawn([](std::unique_ptr<Actor> a, Link l) -> rt::Task<void> {
        co_await a->run(std::move(l));
    }(std::move(actor), std::move(link)));
    auto supervisor = runtime.spawn(supervise(std::move(actor_task), std::move(shared_status)));

    SessionHandle handle;
    handle.device_id = std::move(device_id);
    handle.cmd = std::move(cmd_tx);
    handle.status = std::move(status_rx);
    handle.snapshot = std::move(snapshot_rx);
    handle.updates = std::move(updates);
    handle.task = std::move(supervisor);
    handle.id = session_id;
    return handle;
}

}  // namespace tovra_app_lib::session
