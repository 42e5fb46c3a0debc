/*
 * Drives a batched upload stream over one tunnel link session: ensure_enabled checks the upgrade
 * lease and switches the session to the stream mode, begin_batch opens one batch run, and
 * settle_batch waits until that run completes or is cancelled. The session's batch state (a
 * StreamState holding at most one BatchRun) and its tx window are shared with the event handlers
 * on_capacity and on_batch_done; each handler updates the run, then calls bump so waiters on the
 * session's progress watch wake up. When progress goes silent, wait_or_recover asks for STATUS and
 * mark applies the reply. Any protocol breach goes through fault, which fails the batch and
 * returns a send_failed error.
 */
#include "dongle/tunnel_stream/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "dongle/tunnel/link.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/upgrade.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::dongle::tunnel {

namespace rt = tovra::rt;
namespace stream2 = tovra::dongle_protocol::stream2;
namespace proto = tovra::protocol;

using stream2::StreamError;
using transport::TransportError;

namespace {

constexpr std::string_view stream_log = "tovra_app_lib::dongle::tunnel_stream";

constexpr std::uint8_t VMU_DATA = 0x04;
constexpr std::uint8_t VMU_ABORT = 0x07;

std::string name_of(const StreamError& e) {
    return e.message();
}

// The oldest parent's receipt deadline has passed.
bool overdue(const BatchRun& run, Clock::time_point now) {
    // The front deadline is the oldest, so only that one needs checking; no deadlines means
    // nothing can be late.
    return !run.deadlines.empty() && now > run.deadlines.front().at;
}

bool closed_run(const BatchRun& run) {
    return run.completed || run.cancelled;
}

std::string ordinal_text(const BatchRun& run) {
    if (run.deadlines.empty()) {
        return "ordinal None";
    }
    return fmt::format("ordinal Some({})", run.deadlines.front().ordinal);
}

// Takes the max, so a grant never shrinks the window: with grant_end 100 and grant 80 it stays
// 100. Nothing happens once the tx side is gone.
void raise_window(Session& session, std::uint32_t grant_end) {
    auto w = session.tx.lock();
    if (*w) {
        (*w)->grant_end = std::max((*w)->grant_end, grant_end);
    }
}

// Closes a run on BATCH_DONE or a batch reply in state 2.
std::optional<StreamError> finish(BatchRun& run, const stream2::BatchDone& done) {
    // If the ledger rejects the done record, the run stays open and the error goes back to the
    // caller, who fails the batch.
    if (auto retired = run.ledger.finish(done); !retired) {
        return retired.error();
    }
    const auto now = Clock::now();
    run.retire(now);
    run.completed = true;
    const auto elapsed = std::chrono::duration<double>(now - run.started).count();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - run.started);
    // Whole seconds are not required: 1,000,000 planned bytes over 2.0 s gives 500000. A zero
    // elapsed time gives 0 instead of dividing by zero.
    const auto rate = elapsed > 0 ? static_cast<std::uint64_t>(run.ledger.planned() / elapsed) : 0;
    tovra::log::info(stream_log, "dongle stream: batch complete",
                     {{"batch", std::to_string(run.ledger.batch())},
                      {"bytes", std::to_string(run.ledger.planned())},
                      {"parents", std::to_string(run.ledger.last_receipted())},
                      {"ms", std::to_string(ms.count())},
                      {"bytes_per_s", std::to_string(rate)},
                      {"max_in_flight", std::to_string(run.max_in_flight)}});
    return std::nullopt;
}

TransportError unsupported(std::string text) {
    return TransportError::refused(std::move(text), "dongle_upgrade_unsupported");
}

}  // namespace

FrameClass classify(std::span<const std::uint8_t> frame) {
    proto::GaiaReader reader;
    reader.push(frame);
    const auto packet = reader.next();
    // Anything that is not an UPGRADE_CONTROL packet holding a decodable VMU packet yields a
    // default FrameClass.
    if (!packet || packet->command_id != proto::vmu::UPGRADE_CONTROL) {
        return {};
    }
    const auto vmu = proto::vmu::VmuPacket::decode(packet->payload);
    if (!vmu) {
        return {};
    }
    if (vmu->opcode == VMU_ABORT) {
        return {FrameClass::Kind::Abort, 0};
    }
    if (vmu->opcode == VMU_DATA && !vmu->data.empty()) {
        // The count is one less than the data length, so 10 data bytes give 9. Data with no bytes
        // falls through to the default.
        return {FrameClass::Kind::DataParent, static_cast<std::uint32_t>(vmu->data.size() - 1)};
    }
    return {};
}

// Fails the session's batch first and wraps the text fail_batch returns, so each caller that
// returns this error has already failed the batch.
TransportError fault(Session& session, std::string_view what, std::string_view detail) {
    return TransportError::send_failed(fail_batch(session, what, detail));
}

rt::Task<transport::Result<stream2::BatchReply>> batch_exchange(
    std::shared_ptr<Link> link, std::shared_ptr<Session> session, BatchScope scope,
    std::uint8_t operation, std::uint32_t value, std::string name) {
    // Every failure below (encoding, no answer, unparsable reply) goes through fault, so a failed
    // exchange has already failed the batch when its error reaches the caller.
    const auto request =
        stream2::batch_request(scope.owner, scope.lease, scope.batch, operation, value);
    if (!request) {
        co_return std::unexpected(
            fault(*session, name + " not encodable", name_of(request.error())));
    }
    auto asking = link->ctrl(session->identity, *request);
    auto answered = co_await std::move(asking);
    if (!answered) {
        co_return std::unexpected(
            fault(*session, name + " unanswered", answered.error().message()));
    }
    auto reply = stream2::parse_batch_reply(answered->payload);
    if (!reply) {
        co_return std::unexpected(fault(*session, name + " refused", name_of(reply.error())));
    }
    co_return *reply;
}

EndOnDrop::~EndOnDrop() {
    // An operation that disarmed its guard after succeeding, or a session that already ended,
    // needs nothing more.
    if (!armed_ || session_->is_ended()) {
        return;
    }
    tovra::log::warn(stream_log,
                     "dongle stream: an operation was dropped half-way; closing the session");
    session_->end();
}

void on_capacity(Session& session, std::span<const std::uint8_t> payload) {
    if (session.is_ended()) {
        return;
    }
    const auto event = stream2::parse_capacity(payload);
    if (!event) {
        (void)fault(session, "bad CAPACITY", name_of(event.error()));
        return;
    }
    std::optional<StreamError> refused;
    std::uint32_t grant = 0;
    {
        // Events for another batch, or arriving while no run exists, are dropped silently rather
        // than treated as faults.
        auto state = session.batch.lock();
        if (!state->has_value() || !(*state)->run ||
            (*state)->run->ledger.batch() != event->batch) {
            return;
        }
        auto& run = *(*state)->run;
        auto& ledger = run.ledger;
        if (!ledger.scope(event->owner, event->lease, event->batch)) {
            refused = StreamError::Kind::SCOPE_MISMATCH;
        } else if (event->revision >= ledger.revision()) {
            if (event->parent_grant < ledger.parent_grant() ||
                event->hid_grant < ledger.hid_grant()) {
                refused = StreamError::Kind::STALE_GRANT;
            } else if (event->next_hid > ledger.next_hid()) {
                refused = StreamError::Kind::DEVICE_COUNTER_AHEAD;
            } else {
                ledger.raise_grants(event->revision, event->hid_grant, event->parent_grant);
            }
        }
        if (!refused) {
            run.last_progress = Clock::now();
            grant = ledger.hid_grant();
        }
    }
    // The fault is raised only after the batch lock's block has closed.
    if (refused) {
        (void)fault(session, "CAPACITY refused", name_of(*refused));
        return;
    }
    // The window is raised outside the batch lock, so the tx lock is never taken while the batch
    // lock is held here.
    raise_window(session, grant);
    session.bump();
}

void on_batch_done(Session& session, std::span<const std::uint8_t> payload) {
    if (session.is_ended()) {
        return;
    }
    const auto done = stream2::parse_done(payload);
    if (!done) {
        (void)fault(session, "bad BATCH_DONE", name_of(done.error()));
        return;
    }
    std::optional<std::pair<std::string_view, StreamError>> failed;
    {
        auto state = session.batch.lock();
        if (!state->has_value() || !(*state)->run) {
            return;
        }
        auto& run = *(*state)->run;
        // A done record for another batch, or for a run already completed or cancelled, is dropped
        // silently.
        if (run.ledger.batch() != done->batch || closed_run(run)) {
            return;
        }
        if (!run.ledger.scope(done->owner, done->lease, done->batch) ||
            done->planned != run.ledger.planned()) {
            failed.emplace("BATCH_DONE of another scope", StreamError::Kind::SCOPE_MISMATCH);
        } else if (done->result != 0 && run.cancelling) {
            run.cancelled = true;
        } else if (auto error = finish(run, *done)) {
            failed.emplace("batch did not complete", *error);
        }
    }
    if (failed) {
        (void)fault(session, failed->first, name_of(failed->second));
        return;
    }
    session.bump();
}

TunnelStream::TunnelStream(std::weak_ptr<Link> link, std::shared_ptr<Session> session,
                           std::uint16_t stream_limit, StreamTimings timings)
    : link_(std::move(link)),
      session_(std::move(session)),
      stream_limit_(stream_limit),
      timings_(timings) {}

transport::Result<std::shared_ptr<Link>> TunnelStream::link() const {
    auto link = link_.lock();
    // The link is held weakly; a link that was dropped and one that is closed both give
    // closed_err.
    if (!link || link->is_closed()) {
        return std::unexpected(closed_err());
    }
    return link;
}

rt::Task<transport::Result<std::uint32_t>> TunnelStream::enable(std::uint32_t max_rx) {
    return ensure_enabled(max_rx);
}

std::uint32_t TunnelStream::unaccepted() const {
    auto state = session_->batch.lock();
    // No stream, no run, or a closed run all count as nothing outstanding.
    if (!state->has_value() || !(*state)->run || closed_run(*(*state)->run)) {
        return 0;
    }
    const auto& ledger = (*state)->run->ledger;
    return ledger.queued() - ledger.receipted();
}

rt::Task<transport::Result<std::uint32_t>> TunnelStream::ensure_enabled(
    std::optional<std::uint32_t> max_rx) {
    {
        auto state = session_->batch.lock();
        // Once the stream is on, the stored interior size is returned with no exchange, and max_rx
        // is ignored.
        if (state->has_value()) {
            co_return (*state)->interior;
        }
    }
    // Only the first enable needs max_rx; begin_batch passes none, so it fails here unless the
    // stream was enabled before.
    if (!max_rx) {
        co_return std::unexpected(TransportError::connect_failed(
            "dongle tunnel: STREAM_V2 needs a fresh MAX_RX on this link first"));
    }
    auto link = this->link();
    if (!link) {
        co_return std::unexpected(link.error());
    }
    if (session_->is_ended()) {
        co_return std::unexpected(closed_err());
    }
    const auto nonce = (*link)->boot_nonce();
    auto query = (*link)->query_lease(session_->identity);
    auto page = co_await std::move(query);
    if (!page) {
        co_return std::unexpected(page.error());
    }
    // The lease page must be in state 2, held by this link's boot nonce, with a nonzero id;
    // anything else refuses the stream.
    if (page->state != 2 || page->holder != nonce || page->lease_id == 0) {
        co_return std::unexpected(
            TransportError::send_failed("dongle stream: no active upgrade lease"));
    }
    const auto lease_id = page->lease_id;
    std::uint32_t next = 0;
    {
        auto w = session_->tx.lock();
        if (!w->has_value()) {
            co_return std::unexpected(closed_err());
        }
        // The tx counter is read while no frame is in flight, so the reply's next_hid can be
        // compared with a value that is not moving.
        if ((*w)->in_flight) {
            co_return std::unexpected(TransportError::connect_failed(
                "dongle tunnel: stream opt-in with a frame in flight"));
        }
        next = (*w)->next;
    }
    auto request =
        (*link)->ctrl(session_->identity, stream2::enable_request(nonce, lease_id, HOST_LOGICAL));
    auto answered = co_await std::move(request);
    if (!answered) {
        co_return std::unexpected(answered.error());
    }
    const auto reply = stream2::parse_enable_reply(answered->payload);
    if (!reply) {
        tovra::log::warn(stream_log, "dongle stream: opt-in refused",
                         {{"error", name_of(reply.error())}});
        co_return std::unexpected(unsupported("STREAM_V2 opt-in: " + name_of(reply.error())));
    }
    if (reply->owner != nonce || reply->lease != lease_id || reply->next_hid != next) {
        co_return std::unexpected(
            fault(*session_, "opt-in answered another scope", stream2::debug_text(*reply)));
    }
    if (reply->deadline_ms > LARGEST_DEADLINE_MS) {
        co_return std::unexpected(
            unsupported(fmt::format("STREAM_V2 remote deadline {} ms", reply->deadline_ms)));
    }
    // The smallest of the three limits, less 4, bounds the native size: max_rx 200 and a stream
    // limit of 300 give 196; a smallest value under 4 gives 0, so any nonzero native is refused.
    const std::uint32_t smallest = std::min<std::uint32_t>({*max_rx, stream_limit_, 255});
    const std::uint32_t limit = smallest < 4 ? 0 : smallest - 4;
    if (reply->native > limit) {
        co_return std::unexpected(fault(*session_, "native PDU over the link limits",
                                        fmt::format("{} > {}", reply->native, limit)));
    }
    // An interior size that cannot be computed is stored as 0.
    const std::uint32_t interior =
        stream2::interior_image(reply->logical, reply->native).value_or(0);
    {
        auto w = session_->tx.lock();
        // Set outright rather than raised, because the stream state starts fresh below.
        if (*w) {
            (*w)->grant_end = reply->hid_grant;
        }
    }
    {
        auto state = session_->batch.lock();
        StreamState fresh;
        fresh.receipt_deadline =
            std::chrono::milliseconds(reply->deadline_ms) + timings_.receipt_margin;
        fresh.logical = reply->logical;
        fresh.slots = reply->slots;
        fresh.lease_id = lease_id;
        fresh.interior = interior;
        // The whole StreamState is replaced, and batch ids start at 1, so id 0 is never handed
        // out.
        fresh.next_batch = 1;
        *state = std::move(fresh);
    }
    session_->bump();
    tovra::log::info(stream_log, "dongle stream: STREAM_V2 on",
                     {{"lease", std::to_string(lease_id)},
                      {"native", std::to_string(reply->native)},
                      {"interior", std::to_string(interior)},
                      {"slots", std::to_string(reply->slots)},
                      {"window", std::to_string(reply->max_window)}});
    co_return interior;
}

rt::Task<transport::Result<>> TunnelStream::begin_batch(std::uint32_t planned) {
    auto enabled = ensure_enabled(std::nullopt);
    if (auto on = co_await std::move(enabled); !on) {
        co_return std::unexpected(on.error());
    }
    auto link = this->link();
    if (!link) {
        co_return std::unexpected(link.error());
    }
    // Until disarmed, dropping this operation half-way ends the session.
    EndOnDrop guard(session_);
    // Any earlier run must complete or be cancelled before a new batch may begin.
    auto settling = settle_batch();
    if (auto settled = co_await std::move(settling); !settled) {
        co_return std::unexpected(settled.error());
    }

    const auto nonce = (*link)->boot_nonce();
    std::uint32_t lease_id = 0;
    std::uint32_t batch_id = 0;
    {
        auto state = session_->batch.lock();
        if (!state->has_value()) {
            co_return std::unexpected(closed_err());
        }
        std::uint32_t next = 0;
        std::uint32_t grant_end = 0;
        {
            // The tx lock is taken while the batch lock is held; this is the order these two locks
            // are nested in.
            auto w = session_->tx.lock();
            if (!w->has_value()) {
                co_return std::unexpected(closed_err());
            }
            next = (*w)->next;
            grant_end = (*w)->grant_end;
        }
        auto& stream = **state;
        // The last id is held back, so next_batch++ below can never wrap to 0.
        if (stream.next_batch == 0xFFFFFFFF) {
            co_return std::unexpected(
                TransportError::connect_failed("dongle tunnel: batch IDs exhausted"));
        }
        batch_id = stream.next_batch++;
        lease_id = stream.lease_id;
        // The run exists before BEGIN goes out, so a CAPACITY for this batch that arrives ahead of
        // the reply already finds it.
        stream.run.emplace(stream2::StreamLedger(nonce, lease_id, batch_id, planned, next,
                                                 grant_end, stream.slots),
                           Clock::now());
    }

    auto exchange = batch_exchange(*link, session_, {nonce, lease_id, batch_id}, stream2::OP_BEGIN,
                                   planned, "BEGIN");
    const auto reply = co_await std::move(exchange);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    // A fresh batch must answer ACTIVE with nothing accepted yet.
    if (reply->state != stream2::BATCH_STATE_ACTIVE || reply->accepted != 0 ||
        reply->accepted_parent != 0) {
        co_return std::unexpected(
            fault(*session_, "BEGIN not ACTIVE", stream2::debug_text(*reply)));
    }
    std::optional<StreamError> scope;
    {
        auto state = session_->batch.lock();
        if (!state->has_value() || !(*state)->run) {
            co_return std::unexpected(closed_err());
        }
        auto& run = *(*state)->run;
        if (auto in = run.ledger.scope(reply->owner, reply->lease, reply->batch); !in) {
            scope = in.error();
        } else {
            run.ledger.begin_grant(reply->parent_grant);
            // Only a begun run is eligible for STATUS recovery in wait_or_recover.
            run.begun = true;
            run.last_progress = Clock::now();
        }
    }
    if (scope) {
        co_return std::unexpected(
            fault(*session_, "BEGIN answered another batch", name_of(*scope)));
    }
    session_->bump();
    tovra::log::debug(stream_log, "dongle stream: batch begun",
                      {{"batch", std::to_string(batch_id)}, {"planned", std::to_string(planned)}});
    guard.disarm();
    co_return transport::Result<>{};
}

rt::Task<transport::Result<>> TunnelStream::settle() {
    auto link = this->link();
    if (!link) {
        co_return std::unexpected(link.error());
    }
    EndOnDrop guard(session_);
    auto settling = settle_batch();
    auto settled = co_await std::move(settling);
    // On failure the guard stays armed, so a settle that fails also ends the session.
    if (settled) {
        guard.disarm();
    }
    co_return settled;
}

rt::Task<transport::Result<>> TunnelStream::settle_batch() {
    // Subscribing before the first check means a bump made between a check and the wait is still
    // seen.
    auto progress = session_->subscribe();
    while (true) {
        std::optional<std::string> late;
        {
            auto state = session_->batch.lock();
            if (!state->has_value()) {
                co_return std::unexpected(closed_err());
            }
            auto& run = (*state)->run;
            if (!run) {
                co_return transport::Result<>{};
            }
            if (closed_run(*run)) {
                // The closed run is cleared so the next begin_batch starts from an empty slot.
                run.reset();
                co_return transport::Result<>{};
            }
            if (overdue(*run, Clock::now())) {
                late = ordinal_text(*run);
            }
        }
        if (late) {
            // The fault is raised after the lock's block closes.
            co_return std::unexpected(fault(*session_, "parent not accepted in time", *late));
        }
        auto step = wait_or_recover(progress);
        if (auto waited = co_await std::move(step); !waited) {
            co_return std::unexpected(waited.error());
        }
    }
}

rt::Task<transport::Result<>> TunnelStream::wait_or_recover(
    rt::watch::Receiver<std::uint64_t>& progress) {
    if (session_->is_ended()) {
        co_return std::unexpected(closed_err());
    }
    // The wait defaults to the silence period, shortened to the time left until the oldest
    // deadline: with silence 2 s and a deadline 500 ms away it waits 500 ms; a deadline already
    // passed gives zero.
    auto wait = timings_.silence;
    {
        auto state = session_->batch.lock();
        if (state->has_value() && (*state)->run && !(*state)->run->deadlines.empty()) {
            const auto left = (*state)->run->deadlines.front().at - Clock::now();
            wait = std::clamp<rt::Duration>(left, rt::Duration::zero(), timings_.silence);
        }
    }
    auto changed = co_await rt::timeout(wait, progress.changed());
    if (changed) {
        // A false result means the progress watch closed, which is treated like the session
        // ending.
        if (!*changed || session_->is_ended()) {
            co_return std::unexpected(closed_err());
        }
        co_return transport::Result<>{};
    }
    {
        auto state = session_->batch.lock();
        if (!state->has_value() || !(*state)->run) {
            co_return transport::Result<>{};
        }
        const auto& run = *(*state)->run;
        const auto now = Clock::now();
        // After a timeout, recovery is skipped when the run is overdue (settle_batch's next pass
        // reports that), when progress came within the silence period, or before BEGIN was
        // answered.
        if (overdue(run, now) || now - run.last_progress < timings_.silence || !run.begun) {
            co_return transport::Result<>{};
        }
    }
    auto link = this->link();
    if (!link) {
        co_return std::unexpected(link.error());
    }
    auto recovering = recover(std::move(*link));
    co_return co_await std::move(recovering);
}

rt::Task<transport::Result<>> TunnelStream::recover(std::shared_ptr<Link> link) {
    // Only the scope is copied out, so no lock is held across the STATUS exchange.
    BatchScope scope;
    {
        auto state = session_->batch.lock();
        if (!state->has_value() || !(*state)->run) {
            co_return transport::Result<>{};
        }
        scope = scope_of((*state)->run->ledger);
    }
    auto exchange = batch_exchange(link, session_, scope, stream2::OP_STATUS, 0, "STATUS");
    const auto reply = co_await std::move(exchange);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    // The batch state from STATUS is applied before the tx page is read.
    if (auto marked = mark(*reply); !marked) {
        co_return std::unexpected(marked.error());
    }
    auto reading = link->tx_page(session_);
    auto page = co_await std::move(reading);
    if (!page) {
        co_return std::unexpected(fault(*session_, "STATUS TX", page.error().message()));
    }
    bool ahead = false;
    std::optional<std::uint32_t> grant;
    {
        auto state = session_->batch.lock();
        if (state->has_value() && (*state)->run && !closed_run(*(*state)->run)) {
            auto& run = *(*state)->run;
            // A device counter beyond the ledger's refuses the grants; otherwise the page's
            // revision and grant end, together with STATUS's parent grant, are raised into the
            // ledger.
            if (page->next_counter > run.ledger.next_hid()) {
                ahead = true;
            } else {
                run.ledger.raise_grants(page->revision, page->grant_end, reply->parent_grant);
                run.last_progress = Clock::now();
                grant = run.ledger.hid_grant();
            }
        }
    }
    if (ahead) {
        co_return std::unexpected(fault(*session_, "STATUS grants refused",
                                        name_of(StreamError::Kind::DEVICE_COUNTER_AHEAD)));
    }
    // A run that closed meanwhile leaves no grant, and the window is left as it is.
    if (grant) {
        raise_window(*session_, *grant);
    }
    tovra::log::debug(stream_log, "dongle stream: recovered from STATUS",
                      {{"batch", std::to_string(scope.batch)}});
    session_->bump();
    co_return transport::Result<>{};
}

transport::Result<> TunnelStream::mark(const stream2::BatchReply& reply) {
    if (session_->is_ended()) {
        return std::unexpected(closed_err());
    }
    std::optional<StreamError> code;
    bool other_batch = false;
    {
        auto state = session_->batch.lock();
        // With no run there is nothing to mark, and no bump either.
        if (!state->has_value() || !(*state)->run) {
            return {};
        }
        auto& run = *(*state)->run;
        auto& ledger = run.ledger;
        if (reply.batch != ledger.batch()) {
            other_batch = true;
        } else if (!ledger.scope(reply.owner, reply.lease, reply.batch) ||
                   reply.planned != ledger.planned()) {
            code = StreamError::Kind::SCOPE_MISMATCH;
        } else if (closed_run(run) || reply.accepted_parent < ledger.last_receipted()) {
            // Closed already, or stale news.
        } else if (overdue(run, Clock::now())) {
            code = StreamError::Kind::BATCH_FAILED;
        } else {
            switch (reply.state) {
                case stream2::BATCH_STATE_ACTIVE:
                // States ACTIVE and 5 both recover the accepted prefix; the run's deadlines are
                // retired only when the prefix actually retired something.
                case 5: {
                    auto retired = ledger.recover_prefix(reply.accepted_parent, reply.accepted);
                    if (!retired) {
                        code = retired.error();
                    } else if (!retired->empty()) {
                        run.retire(Clock::now());
                    }
                    break;
                }
                case stream2::BATCH_STATE_DONE: {
                    // A DONE state is closed through the same finish path as a BATCH_DONE event,
                    // with its result set to 0.
                    const stream2::BatchDone done{
                        reply.owner,   reply.lease,    reply.batch,           0,
                        reply.planned, reply.accepted, reply.accepted_parent, reply.revision};
                    code = finish(run, done);
                    break;
                }
                // State 4 counts as a cancel only while cancelling; otherwise the batch has
                // failed, as with any state not listed.
                case 4:
                    if (run.cancelling) {
                        run.cancelled = true;
                    } else {
                        code = StreamError::Kind::BATCH_FAILED;
                    }
                    break;
                default:
                    code = StreamError::Kind::BATCH_FAILED;
                    break;
            }
        }
    }
    if (other_batch) {
        return std::unexpected(
            fault(*session_, "STATUS of another batch", std::to_string(reply.batch)));
    }
    if (code) {
        return std::unexpected(fault(*session_, "batch state",
                                     fmt::format("{} (state {})", name_of(*code), reply.state)));
    }
    session_->bump();
    return {};
}

}  // namespace tovra_app_lib::dongle::tunnel
