// g++ 12 sees the value of an expected<enum or bool, E> handed through a one-shot as possibly
// uninitialised when it is the error alternative (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "dongle/control/session.hpp"

#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::dongle::control {

namespace rt = tovra::rt;
namespace op = v2::opcode;

namespace {

constexpr std::string_view control_session_log = "tovra_app_lib::dongle::control";

using Payload = std::vector<std::uint8_t>;
using Response = std::expected<v2::Inbound, ControlError>;

// This shares its code with session_ended, so callers treat a failed write or read the same as a
// session that has ended.
ControlError link_lost(const LinkError& e) {
    return {"dongle_link_lost", e.debug()};
}

// An empty payload gives 0. The value is used as the reason byte of refusals and immediate
// finishes.
std::uint8_t first_byte(const std::vector<std::uint8_t>& payload) {
    return payload.empty() ? 0 : payload.front();
}

std::string bool_text(bool b) {
    return b ? "true" : "false";
}

// The record is rendered only for the log, with each optional field shown as Some(..) or None.
std::string mute_text(const v2::LocalMicMute& m) {
    auto opt = [](const std::optional<bool>& b) {
        return b ? (*b ? std::string("Some(true)") : std::string("Some(false)"))
                 : std::string("None");
    };
    return std::string("LocalMicMute { enabled: ") + (m.enabled ? "true" : "false") +
           ", host_hid: " + opt(m.host_hid) + ", uac: " + (m.uac ? "true" : "false") +
           ", headset_hfp: " + opt(m.headset_hfp) +
           ", local_gate: " + (m.local_gate ? "true" : "false") +
           ", paths: " + std::to_string(m.paths) + " }";
}

// "0x" plus eight hex digits plus the terminator is 11 bytes, which fits the 16-byte buffer.
std::string hex32(std::uint32_t v) {
    char out[16];
    std::snprintf(out, sizeof out, "0x%08x", v);
    return out;
}

// The reply of an accepted command whose completion is awaited.
struct Reply {
    // Index 0 carries SET_MODE's ModeResult and index 1 carries START_PAIRING's UnitResult; finish
    // and fail pick the matching converter by this index.
    std::variant<rt::oneshot::Sender<ModeResult>, rt::oneshot::Sender<UnitResult>> sender;

    // The raw result, reason, opcode and mic flag go through finish_mode or finish_unit. Only the
    // mode result takes the scope byte. The send result is dropped because the caller may have
    // stopped waiting.
    void finish(std::uint8_t result, std::uint8_t reason, std::uint8_t opcode, bool mic,
                std::uint8_t scope) && {
        if (auto* mode = std::get_if<0>(&sender)) {
            (void)std::move(*mode).send(finish_mode(result, reason, opcode, mic, scope));
        } else {
            (void)std::move(std::get<1>(sender)).send(finish_unit(result, reason, opcode, mic));
        }
    }
    void fail(ControlError error) && {
        if (auto* mode = std::get_if<0>(&sender)) {
            (void)std::move(*mode).send(std::unexpected(std::move(error)));
        } else {
            (void)std::move(std::get<1>(sender)).send(std::unexpected(std::move(error)));
        }
    }
};

// There is at most one such command at a time: the one whose request was accepted with status 1
// and whose completion event or status record is still awaited. extended records that its deadline
// has already been pushed once.
struct Pending {
    Reply reply;
    rt::Instant deadline;
    std::uint16_t request_id = 0;
    bool extended = false;
    std::uint8_t opcode = 0;
};

// Used when the session ends: each command still queued gets the session_ended error through the
// reply of its own alternative.
void answer_ended(Cmd& cmd) {
    std::visit(
        [](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, SetMode>) {
                (void)std::move(c.reply).send(std::unexpected(session_ended()));
            } else if constexpr (std::is_same_v<C, StartPairing>) {
                (void)std::move(c.reply).send(std::unexpected(session_ended()));
            } else if constexpr (std::is_same_v<C, GetPeer>) {
                (void)std::move(c.reply).send(std::unexpected(session_ended()));
            } else {
                (void)std::move(c.reply).send(std::unexpected(session_ended()));
            }
        },
        cmd);
}

// One coroutine owns the pump, the inbound reports, the command queue and the live record, and
// handles requests, events and commands one after another. Its fields therefore need no lock.
class Actor {
  public:
    Actor(rt::Runtime& runtime, Pump pump, rt::mpsc::Receiver<Inbound> inbound,
          rt::mpsc::Receiver<Cmd> commands, ControlTimings timings,
          rt::watch::Sender<std::optional<Live>> live_tx, OnLive on_live,
          rt::CancellationToken cancel, std::uint16_t last_id)
        : runtime_(runtime),
          pump_(std::move(pump)),
          inbound_(std::move(inbound)),
          commands_(std::move(commands)),
          timings_(timings),
          live_tx_(std::move(live_tx)),
          on_live_(std::move(on_live)),
          cancel_(std::move(cancel)),
          next_id_(last_id) {}

    // The actor is owned by the task, so it lives exactly as long as the spawned coroutine.
    static rt::Task<void> run(std::unique_ptr<Actor> self) { co_await self->main(); }

  private:
    // Requests made during start race the cancellation token. serve runs only after a successful
    // start, and end always runs so that queued callers and the pump are released.
    rt::Task<void> main() {
        racing_cancel_ = true;
        auto started = co_await start();
        racing_cancel_ = false;
        if (started) {
            co_await serve();
        } else if (!cancel_.is_cancelled()) {
            // A start that failed because the session was cancelled is not logged as a failure.
            tovra::log::warn(control_session_log, "dongle control session did not start",
                             {{"code", started.error().code}, {"detail", started.error().detail}});
        }
        co_await end();
    }

    // Requests with an empty payload; the payload is made here, outside the caller's co_await.
    rt::Task<Response> request(std::uint8_t opcode) {
        return request_within(opcode, Payload{}, timings_.request_timeout);
    }
    rt::Task<Response> request(std::uint8_t opcode, Payload payload) {
        return request_within(opcode, std::move(payload), timings_.request_timeout);
    }

    // Each request takes a new id and writes one report, then reads reports until the matching
    // response, a timeout or cancellation arrives. Every other frame goes through unsolicited, so
    // events that arrive meanwhile are still applied. The deadline is fixed before the loop, so
    // unrelated reports do not extend it.
    rt::Task<Response> request_within(std::uint8_t opcode, Payload payload, rt::Duration timeout) {
        // Ids continue from the last_request_id given at spawn.
        next_id_ = next_request_id(next_id_);
        const std::uint16_t id = next_id_;
        auto report = v2::encode_request(opcode, id, payload);
        if (!report) {
            co_return std::unexpected(ControlError{"dongle_protocol", report.error().message()});
        }
        Report bytes(report->begin(), report->end());
        auto written = co_await pump_->write(std::move(bytes));
        if (!written) {
            link_down_ = true;
            co_return std::unexpected(link_lost(written.error()));
        }
        const auto deadline = rt::Clock::now() + timeout;
        while (true) {
            // Cancellation is raced only during start. In serve, a request runs until its response
            // or timeout, and the cancellation is seen at the top of the loop.
            std::optional<rt::CancellationToken::Source> cancelled;
            if (racing_cancel_) {
                cancelled = cancel_.cancelled_source();
            }
            auto reports = inbound_.recv_source();
            rt::Deadline timer{deadline};
            // With the biased select, cancellation wins over reports and reports win over the
            // timer. Index 0 is the cancellation, 1 a report and 2 the timer.
            auto ev = co_await rt::select(rt::biased, std::move(cancelled), std::move(reports),
                                          std::move(timer));
            if (ev.index() == 0) {
                co_return std::unexpected(ControlError{"cancelled", {}});
            }
            if (ev.index() == 2) {
                co_return std::unexpected(
                    ControlError{"dongle_timeout", "no response to opcode " + hex_byte(opcode)});
            }
            // An empty item means the reader's channel closed. An item holding an error is a link
            // failure. Both set link_down_, so serve stops before it takes another command.
            auto item = std::get<1>(std::move(ev));
            if (!item) {
                link_down_ = true;
                co_return std::unexpected(ControlError{"dongle_link_lost", "reader ended"});
            }
            if (!*item) {
                link_down_ = true;
                co_return std::unexpected(link_lost(item->error()));
            }
            auto frame = v2::decode_inbound(**item);
            if (!frame) {
                tovra::log::warn(control_session_log, "dongle control: unreadable report",
                                 {{"error", frame.error().message()}});
                continue;
            }
            // A response with our id but another opcode is a protocol error, not a late answer to
            // skip.
            if (frame->kind == v2::KIND_RESPONSE && frame->request_id == id) {
                if (frame->opcode != opcode) {
                    co_return std::unexpected(ControlError{
                        "dongle_protocol", "response opcode " + hex_byte(frame->opcode) +
                                               " for request " + hex_byte(opcode)});
                }
                co_return std::move(*frame);
            }
            unsolicited(*frame);
        }
    }

    // GET_INFO is sent up to three times, and only a timeout triggers another attempt. Any other
    // error, or a non-zero status, fails the start at once.
    rt::Task<std::expected<void, ControlError>> start() {
        Response info_response = std::unexpected(ControlError{});
        for (int attempt = 1; attempt <= 3; ++attempt) {
            info_response = co_await request(op::GET_INFO);
            if (info_response || info_response.error().code != "dongle_timeout") {
                break;
            }
        }
        if (!info_response) {
            co_return std::unexpected(info_response.error());
        }
        if (info_response->status != 0) {
            co_return std::unexpected(refusal(op::GET_INFO, info_response->status,
                                              first_byte(info_response->payload), false));
        }
        auto info = v2::decode_info(info_response->payload);
        if (!info) {
            co_return std::unexpected(
                ControlError{"dongle_protocol", "GET_INFO: " + info.error().message()});
        }
        std::string firmware = "None";
        if (info->firmware) {
            firmware = std::to_string(info->firmware->major) + '.' +
                       std::to_string(info->firmware->minor) + '.' +
                       std::to_string(info->firmware->patch);
        }
        tovra::log::info(control_session_log, "dongle control: info",
                         {{"firmware", firmware},
                          {"build", std::to_string(info->build)},
                          {"variant", std::to_string(info->variant)},
                          {"channel", std::to_string(info->channel)},
                          {"trust", std::to_string(info->trust)},
                          {"commands", hex32(info->commands)},
                          {"capabilities", hex32(info->capabilities)}});
        const bool mute_available = mic_mute_available(*info);
        // The live record exists only from here on. Before this, apply_status and publish do
        // nothing, so a status event that arrives during GET_INFO is dropped.
        live_ = Live{std::nullopt, std::nullopt, *info, std::nullopt};

        std::optional<std::pair<std::uint8_t, Payload>> status_read;
        // Bit 3 of the command mask selects SUBSCRIBE_STATUS with payload 0x01, and bit 2 selects
        // a plain GET_STATUS. With neither bit, no status is read.
        if (has_bit(info->commands, 3)) {
            status_read.emplace(op::SUBSCRIBE_STATUS, Payload{0x01});
        } else if (has_bit(info->commands, 2)) {
            status_read.emplace(op::GET_STATUS, Payload{});
        }
        if (status_read) {
            auto status = co_await request(status_read->first, std::move(status_read->second));
            // A failed status request aborts the start, while a refused one (non-zero status) only
            // leaves the status empty.
            if (!status) {
                co_return std::unexpected(status.error());
            }
            if (status->status == 0) {
                (void)apply_status(status->payload);
            }
        }
        // The peer is read right after this, so the stale flag raised by the status just applied
        // is cleared first.
        peer_stale_ = false;
        if (cancel_.is_cancelled()) {
            co_return std::unexpected(ControlError{"cancelled", {}});
        }
        if (has_bit(info->commands, 4)) {
            co_await refresh_peer();
        }
        if (mute_available) {
            co_await read_local_mic_mute();
        }
        if (cancel_.is_cancelled()) {
            co_return std::unexpected(ControlError{"cancelled", {}});
        }
        // The first publish carries the info together with any status, peer and mute that were
        // read.
        publish();
        co_return std::expected<void, ControlError>();
    }

    // Failures are only logged, and the live peer keeps its previous value.
    rt::Task<void> refresh_peer() {
        auto r = co_await request(op::GET_PEER);
        if (!r) {
            tovra::log::info(control_session_log, "dongle control: GET_PEER failed",
                             {{"code", r.error().code}, {"detail", r.error().detail}});
            co_return;
        }
        if (r->status != 0) {
            tovra::log::info(control_session_log, "dongle control: GET_PEER refused",
                             {{"result", std::to_string(r->status)}});
            co_return;
        }
        auto peer = v2::decode_peer(r->payload);
        if (!peer) {
            tovra::log::warn(control_session_log, "dongle control: unreadable peer",
                             {{"error", peer.error().message()}});
            co_return;
        }
        if (live_) {
            // When status bit 3 is valid and connection is not 3, the peer is stored as not
            // connected even if the dongle says it is. For example, connection 1 gives connected
            // false.
            if (live_->status && live_->status->is_valid(3) && live_->status->connection != 3) {
                peer->connected = false;
            }
            live_->peer = std::move(*peer);
        }
    }

    // Reads the local microphone mute into the live record (none when it cannot be read).
    rt::Task<void> read_local_mic_mute() {
        auto r = co_await request(op::GET_LOCAL_MIC_MUTE);
        std::optional<ControlError> error;
        std::optional<v2::LocalMicMute> record;
        if (!r) {
            error = r.error();
        } else if (r->status != 0) {
            error = ControlError{"dongle_refused", "GET_LOCAL_MIC_MUTE " + hex_byte(r->status)};
        } else if (auto m = v2::decode_local_mic_mute(r->payload); !m) {
            error = ControlError{"dongle_protocol", "local mic mute: " + m.error().message()};
        } else {
            record = *m;
        }
        // Exactly one of record and error is set here, so the error is always present in the
        // warning branch.
        if (record) {
            tovra::log::info(control_session_log, "dongle control: silent mute",
                             {{"record", mute_text(*record)}});
        } else {
            tovra::log::warn(control_session_log, "dongle control: silent mute unreadable",
                             {{"code", error->code}, {"detail", error->detail}});
        }
        // A failed read clears the stored mute to none rather than keeping the old value.
        if (live_) {
            live_->local_mic_mute = record;
        }
    }

    rt::Task<void> serve() {
        while (true) {
            // A link that failed under a request ends the session like one that fails here.
            if (link_down_) {
                co_return;
            }
            // Peer refreshes are deferred to here because apply_status, which raises the flag,
            // cannot await.
            if (peer_stale_) {
                peer_stale_ = false;
                if (live_ && has_bit(live_->info.commands, 4)) {
                    co_await refresh_peer();
                }
                publish();
            }
            // The deadline exists only while a completion is awaited, and the default branch below
            // dereferences completion_ on that basis.
            std::optional<rt::Deadline> deadline;
            if (completion_) {
                deadline = rt::Deadline{completion_->deadline};
            }
            // The link before the commands: a link that has just ended is seen before a queued
            // command would be sent to it.
            auto cancelled = cancel_.cancelled_source();
            auto reports = inbound_.recv_source();
            auto commands = commands_.recv_source();
            auto ev = co_await rt::select(rt::biased, std::move(cancelled), std::move(reports),
                                          std::move(commands), std::move(deadline));
            switch (ev.index()) {
                case 0:
                    co_return;
                case 2: {
                    auto cmd = std::get<2>(std::move(ev));
                    // A closed command queue means no caller can reach the session any more, so it
                    // ends.
                    if (!cmd) {
                        co_return;
                    }
                    co_await handle(std::move(*cmd));
                    break;
                }
                case 1: {
                    auto item = std::get<1>(std::move(ev));
                    // A closed report channel ends the session without a log line, while a link
                    // error is logged with its text.
                    if (!item) {
                        co_return;
                    }
                    if (!*item) {
                        tovra::log::info(control_session_log, "dongle control link ended",
                                         {{"error", item->error().debug()}});
                        co_return;
                    }
                    inbound(**item);
                    break;
                }
                // Index 3 is the completion deadline.
                default:
                    co_await completion_deadline();
                    break;
            }
        }
    }

    void inbound(const Report& report) {
        auto frame = v2::decode_inbound(report);
        if (!frame) {
            tovra::log::warn(control_session_log, "dongle control: unreadable report",
                             {{"error", frame.error().message()}});
            return;
        }
        unsolicited(*frame);
    }

    // Non-event frames here are responses nobody is waiting for, such as the answer to a request
    // that timed out, so they are dropped.
    void unsolicited(const v2::Inbound& frame) {
        if (frame.kind != v2::KIND_EVENT) {
            tovra::log::debug(control_session_log, "late dongle response dropped",
                              {{"opcode", hex_byte(frame.opcode)},
                               {"request_id", std::to_string(frame.request_id)}});
            return;
        }
        switch (frame.opcode) {
            case op::STATUS_EVENT:
                if (apply_status(frame.payload)) {
                    publish();
                }
                return;
            case op::COMPLETION_EVENT: {
                auto record = v2::decode_completion(frame.payload);
                if (!record) {
                    tovra::log::warn(control_session_log, "dongle control: short completion");
                    return;
                }
                // A completion is matched only by the accepted command's request id, and the mic
                // flag comes from the status already stored.
                if (completion_ && completion_->request_id == frame.request_id) {
                    auto pending = std::move(*completion_);
                    completion_.reset();
                    tovra::log::info(control_session_log, "dongle command complete",
                                     {{"opcode", hex_byte(record->opcode)},
                                      {"result", std::to_string(frame.status)},
                                      {"reason", std::to_string(record->reason)},
                                      {"scope", std::to_string(record->scope)}});
                    std::move(pending.reply)
                        .finish(frame.status, record->reason, pending.opcode, current_mic_only(),
                                record->scope);
                } else {
                    tovra::log::debug(control_session_log, "completion for no pending command",
                                      {{"request_id", std::to_string(frame.request_id)}});
                }
                return;
            }
            default:
                tovra::log::debug(control_session_log, "unknown dongle event ignored",
                                  {{"opcode", hex_byte(frame.opcode)}});
                return;
        }
    }

    // Returns true when the live status was replaced. A status with an older sequence is dropped.
    // A change of connection or active transport marks the peer stale. A record whose done fields
    // name the pending command finishes it, which covers a completion event that was missed.
    bool apply_status(std::span<const std::uint8_t> payload) {
        auto status = v2::decode_status(payload);
        if (!status) {
            tovra::log::warn(control_session_log, "dongle control: unreadable status",
                             {{"error", status.error().message()}});
            return false;
        }
        if (!live_) {
            return false;
        }
        if (live_->status) {
            if (status_is_older(live_->status->sequence, status->sequence)) {
                return false;
            }
            if (live_->status->connection != status->connection ||
                live_->status->active_transport != status->active_transport) {
                peer_stale_ = true;
            }
        }
        // With bit 3 valid and connection 3, the peer counts as stale unless it already has a name
        // and is connected; with another connection, the stored peer is marked disconnected.
        if (status->is_valid(3)) {
            if (status->connection == 3) {
                const auto& p = live_->peer;
                if (!(p && p->name && p->connected)) {
                    peer_stale_ = true;
                }
            } else if (live_->peer) {
                live_->peer->connected = false;
            }
        }
        if (completion_) {
            const auto& s = *status;
            // For example, with request id 7 pending, a status with pending 0, done_id 7 and the
            // same done_opcode finishes it. With pending 1 and pending_id 7, it is left waiting.
            const bool still_pending = s.pending != 0 && s.pending_id == completion_->request_id;
            if (!still_pending && s.done_id == completion_->request_id &&
                s.done_opcode == completion_->opcode) {
                auto pending = std::move(*completion_);
                completion_.reset();
                // The live status is replaced only afterwards, so the mic flag is taken from the
                // new status directly rather than through current_mic_only.
                std::move(pending.reply)
                    .finish(s.done_result, s.done_reason, s.done_opcode, mic_only(status.value()),
                            s.done_scope);
            }
        }
        live_->status = std::move(*status);
        return true;
    }

    bool current_mic_only() const { return mic_only(live_ ? live_->status : std::nullopt); }

    // The watch receives a copy of the record, and on_live_ is called on the actor's own task with
    // the same record.
    void publish() {
        if (!live_) {
            return;
        }
        live_tx_.send(std::optional<Live>(*live_));
        if (on_live_) {
            on_live_(*live_);
        }
    }

    // Temporaries stay out of the awaited calls: g++ 12 mishandles them inside co_await.
    rt::Task<void> handle(Cmd cmd) {
        // The transport byte goes out one higher than the command's value, and 0xFF stays 0xFF.
        // For example, auto (2) is sent as 3.
        if (auto* c = std::get_if<SetMode>(&cmd)) {
            Payload payload{c->mode, c->transport == 0xFF
                                         ? std::uint8_t{0xFF}
                                         : static_cast<std::uint8_t>(c->transport + 1)};
            Reply reply{std::move(c->reply)};
            // Bit 16 of the command mask gates SET_MODE, and bit 17 gates START_PAIRING.
            co_await accepted_command(op::SET_MODE, 16, std::move(payload), std::move(reply),
                                      timings_.set_mode_timeout);
        } else if (auto* p = std::get_if<StartPairing>(&cmd)) {
            Payload payload;
            Reply reply{std::move(p->reply)};
            co_await accepted_command(op::START_PAIRING, 17, std::move(payload), std::move(reply),
                                      timings_.pairing_timeout);
        } else if (auto* g = std::get_if<GetPeer>(&cmd)) {
            // Peer reads and mic mute changes are answered straight from their responses and never
            // use the pending completion slot.
            auto answer = co_await get_peer();
            (void)std::move(g->reply).send(std::move(answer));
        } else {
            auto& m = std::get<SetLocalMicMute>(cmd);
            auto answer = co_await set_local_mic_mute(m.enabled);
            (void)std::move(m.reply).send(std::move(answer));
        }
    }

    // If the command bit is missing, or another command is awaiting completion, the command fails
    // without sending anything. A response with status 1 parks the reply until a completion or the
    // deadline arrives. Any other status finishes at once, with the first payload byte as reason
    // and scope 0.
    rt::Task<void> accepted_command(std::uint8_t opcode, unsigned bit, Payload payload, Reply reply,
                                    rt::Duration within) {
        if (!live_ || !has_bit(live_->info.commands, bit)) {
            std::move(reply).fail({"dongle_unsupported", "opcode " + hex_byte(opcode)});
            co_return;
        }
        if (completion_) {
            std::move(reply).fail({"dongle_busy", "another command is still running"});
            co_return;
        }
        auto r = co_await request(opcode, std::move(payload));
        if (!r) {
            std::move(reply).fail(r.error());
            co_return;
        }
        tovra::log::info(control_session_log, "dongle command answered",
                         {{"opcode", hex_byte(opcode)}, {"result", std::to_string(r->status)}});
        if (r->status == 1) {
            completion_ =
                Pending{std::move(reply), rt::Clock::now() + within, r->request_id, false, opcode};
            co_return;
        }
        std::move(reply).finish(r->status, first_byte(r->payload), opcode, current_mic_only(), 0);
    }

    // When the deadline passes, status is polled once. If that finishes the command, nothing more
    // is done. If the dongle still reports it pending, the deadline is pushed once by
    // set_mode_timeout, for pairing as well; after that the command times out.
    rt::Task<void> completion_deadline() {
        const std::uint16_t id = completion_->request_id;
        const bool extended = completion_->extended;
        auto r = co_await request(op::GET_STATUS);
        if (r && r->status == 0 && apply_status(r->payload)) {
            publish();
        }
        if (!completion_) {
            co_return;
        }
        // If the poll failed, this is the last known status.
        const auto& status = live_ ? live_->status : std::nullopt;
        if (status && status->pending_id == id && status->pending == 1 && !extended) {
            completion_->extended = true;
            completion_->deadline = rt::Clock::now() + timings_.set_mode_timeout;
            co_return;
        }
        auto pending = std::move(*completion_);
        completion_.reset();
        std::move(pending.reply)
            .fail({"dongle_timeout", "no completion for opcode " + hex_byte(pending.opcode)});
    }

    rt::Task<std::expected<v2::Peer, ControlError>> get_peer() {
        if (!live_ || !has_bit(live_->info.commands, 4)) {
            co_return std::unexpected(ControlError{"dongle_unsupported", "GET_PEER"});
        }
        auto r = co_await request(op::GET_PEER);
        if (!r) {
            co_return std::unexpected(r.error());
        }
        if (r->status != 0) {
            co_return std::unexpected(
                ControlError{"dongle_refused", "GET_PEER " + hex_byte(r->status)});
        }
        auto peer = v2::decode_peer(r->payload);
        if (!peer) {
            co_return std::unexpected(ControlError{"dongle_protocol", peer.error().message()});
        }
        co_return std::move(*peer);
    }

    // Statuses 0 and 2 both carry a mute record. Other statuses are mapped through
    // setting_refusal. The answer is the value the dongle stored, which may differ from the one
    // asked for.
    rt::Task<std::expected<bool, ControlError>> set_local_mic_mute(bool enabled) {
        if (!live_ || !mic_mute_available(live_->info)) {
            co_return std::unexpected(ControlError{"dongle_unsupported", "local mic mute"});
        }
        // The mute is refused while a mode or pairing command awaits completion, as accepted
        // commands are.
        if (completion_) {
            co_return std::unexpected(
                ControlError{"dongle_busy", "another command is still running"});
        }
        Payload payload{0x01, static_cast<std::uint8_t>(enabled)};
        auto r = co_await request_within(op::SET_LOCAL_MIC_MUTE, std::move(payload),
                                         timings_.mic_mute_timeout);
        tovra::log::info(control_session_log, "dongle silent mute set",
                         {{"enabled", bool_text(enabled)},
                          {"result", r ? std::to_string(r->status) : r.error().code}});
        std::optional<ControlError> error;
        std::optional<v2::LocalMicMute> record;
        if (!r) {
            error = r.error();
        } else if (r->status != 0 && r->status != 2) {
            error = setting_refusal(op::SET_LOCAL_MIC_MUTE, r->status, first_byte(r->payload),
                                    live_->status);
        } else if (auto m = v2::decode_local_mic_mute(r->payload); !m) {
            error = ControlError{"dongle_protocol", "local mic mute: " + m.error().message()};
        } else {
            record = *m;
        }
        if (record) {
            if (record->enabled != enabled) {
                tovra::log::warn(control_session_log, "dongle stored another silent mute value",
                                 {{"enabled", bool_text(enabled)}, {"record", mute_text(*record)}});
            }
            live_->local_mic_mute = record;
            publish();
            co_return record->enabled;
        }
        tovra::log::warn(control_session_log, "dongle silent mute not changed",
                         {{"code", error->code}, {"detail", error->detail}});
        // After a failure the real state is read back and published, except when the link is lost,
        // since that read could not succeed.
        if (error->code != "dongle_link_lost") {
            co_await read_local_mic_mute();
            publish();
        }
        co_return std::unexpected(std::move(*error));
    }

    // Any pending command fails with session_ended. The queue is closed before it is drained, so a
    // later send fails in call instead of waiting. The pump is released last, after the report
    // receiver is dropped.
    rt::Task<void> end() {
        if (completion_) {
            auto pending = std::move(*completion_);
            completion_.reset();
            std::move(pending.reply).fail(session_ended());
        }
        commands_.close();
        while (auto cmd = commands_.try_recv()) {
            answer_ended(*cmd);
        }
        inbound_ = {};
        if (pump_) {
            Pump pump = std::move(*pump_);
            pump_.reset();
            co_await release(runtime_, std::move(pump));
        }
        live_tx_ = {};
        on_live_ = nullptr;
    }

    rt::Runtime& runtime_;
    std::optional<Pump> pump_;
    rt::mpsc::Receiver<Inbound> inbound_;
    rt::mpsc::Receiver<Cmd> commands_;
    std::optional<Pending> completion_;
    std::optional<Live> live_;
    ControlTimings timings_;
    rt::watch::Sender<std::optional<Live>> live_tx_;
    OnLive on_live_;
    rt::CancellationToken cancel_;
    std::uint16_t next_id_ = 0;
    bool peer_stale_ = false;
    bool racing_cancel_ = false;
    bool link_down_ = false;
};

}  // namespace

// Uses the link-lost code, so callers cannot tell an ended session from a broken link.
ControlError session_ended() {
    return {"dongle_link_lost", "control session ended"};
}

// Starts the pump, then builds the command queue, the live watch and a cancellation token shared
// by the handle and the actor. The actor's task is stored under the mutex after spawning.
std::expected<std::shared_ptr<ControlHandle>, std::string> ControlHandle::spawn(
    rt::Runtime& runtime, std::unique_ptr<tovra::dongle_hid::ReportLink> link,
    ControlTimings timings, OnLive on_live, SessionOptions options) {
    auto started = Pump::start(std::move(link), "control", options.pump);
    if (!started) {
        return std::unexpected(started.error());
    }
    auto [pump, inbound] = std::move(*started);
    auto [tx, rx] = rt::mpsc::channel<Cmd>(QUEUE);
    auto [live_tx, live_rx] = rt::watch::channel<std::optional<Live>>(std::nullopt);
    rt::CancellationToken cancel;
    auto handle = std::make_shared<ControlHandle>(std::move(tx), std::move(live_rx), cancel);
    auto actor = std::make_unique<Actor>(runtime, std::move(pump), std::move(inbound),
                                         std::move(rx), timings, std::move(live_tx),
                                         std::move(on_live), cancel, options.last_request_id);
    auto task = runtime.spawn(Actor::run(std::move(actor)));
    {
        std::lock_guard lock(handle->task_mutex_);
        handle->task_ = std::move(task);
    }
    return handle;
}

// True when there is no task (it was taken, or not yet stored) or when the task has finished.
bool ControlHandle::ended() const {
    std::lock_guard lock(task_mutex_);
    return !task_ || task_->is_finished();
}

// Leaves no task behind, so ended() reports true from then on.
std::optional<rt::JoinHandle<void>> ControlHandle::take_task() {
    std::lock_guard lock(task_mutex_);
    return std::exchange(task_, std::nullopt);
}

namespace {

// Sends the command and waits for its answer; a closed queue or a dropped reply is the end of
// the session.
template <class R, class C>
rt::Task<R> call(rt::mpsc::Sender<Cmd> commands, C cmd, rt::oneshot::Receiver<R> reply) {
    // The Cmd is built inside the coroutine, not at the call site.
    Cmd message(std::move(cmd));
    auto sent = co_await commands.send(std::move(message));
    if (!sent) {
        co_return R(std::unexpected(session_ended()));
    }
    auto answer = co_await reply.recv();
    if (!answer) {
        co_return R(std::unexpected(session_ended()));
    }
    co_return std::move(*answer);
}

}  // namespace

rt::Task<ModeResult> ControlHandle::set_mode(std::uint8_t mode, std::uint8_t transport) {
    auto [tx, rx] = rt::oneshot::channel<ModeResult>();
    // SetMode takes the transport before the mode, the reverse of this method's parameters.
    return call<ModeResult>(commands_, SetMode{transport, mode, std::move(tx)}, std::move(rx));
}

rt::Task<UnitResult> ControlHandle::start_pairing() {
    auto [tx, rx] = rt::oneshot::channel<UnitResult>();
    return call<UnitResult>(commands_, StartPairing{std::move(tx)}, std::move(rx));
}

rt::Task<std::expected<v2::Peer, ControlError>> ControlHandle::get_peer() {
    using R = std::expected<v2::Peer, ControlError>;
    auto [tx, rx] = rt::oneshot::channel<R>();
    return call<R>(commands_, GetPeer{std::move(tx)}, std::move(rx));
}

rt::Task<std::expected<bool, ControlError>> ControlHandle::set_local_mic_mute(bool enabled) {
    using R = std::expected<bool, ControlError>;
    auto [tx, rx] = rt::oneshot::channel<R>();
    return call<R>(commands_, SetLocalMicMute{enabled, std::move(tx)}, std::move(rx));
}

}  // namespace tovra_app_lib::dongle::control
