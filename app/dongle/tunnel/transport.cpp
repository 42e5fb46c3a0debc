/*
 * Sends GAIA frames for one tunnel session, one at a time under send_lock_. A plain frame is
 * checked against the session and max_frame_, and any batch run is left first. The session's
 * sender window then splits it into reports, whose writes are all queued on the link's pump and
 * awaited. Acceptance is awaited within accept_wait and, failing that, asked for with a STATUS TX
 * request. A frame classified as a batch parent goes through send_parent instead, which admits it
 * into the run's ledger and leaves its receipt to the stream. Errors that leave the link unusable
 * end the session through fail; disconnect takes the link out, sends CLOSE and ends the session.
 */
#include "dongle/tunnel/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "dongle/tunnel/link.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/runtime/scope_guard.hpp"

namespace tovra_app_lib::dongle::tunnel {

namespace rt = tovra::rt;
namespace tunnel2 = tovra::dongle_protocol::tunnel2;
namespace stream2 = tovra::dongle_protocol::stream2;

namespace {

constexpr std::string_view transport_log = "tovra_app_lib::dongle::tunnel";

void note_no_accept() {
    tovra::log::warn(transport_log, "dongle tunnel: no TX_ACCEPTED; asking STATUS TX");
}

void note_tx_failed(std::uint8_t failure) {
    tovra::log::warn(transport_log, "dongle tunnel: the dongle's TX failed",
                     {{"failure", std::to_string(failure)}});
}

// The counters of one split, or why the window refused it.
std::expected<std::vector<tunnel2::Report>, tunnel2::SendBlock> split_frame(
    Session& session, std::span<const std::uint8_t> frame, bool& present) {
    // present tells the caller whether the session still has a sender window. Without one the
    // empty vector is not a split, so callers check present before the result. The tx lock is held
    // only for the split itself.
    auto w = session.tx.lock();
    present = w->has_value();
    if (!present) {
        return std::vector<tunnel2::Report>{};
    }
    return (*w)->send(frame);
}

// All fragments are queued at once and their writes awaited in order: a fragment queued only
// after the previous write completed would wait out the pump's read slice each time. The first
// failed write, if any.
rt::Task<std::optional<LinkError>> write_fragments(std::shared_ptr<Pump> pump,
                                                   std::vector<tunnel2::Report> reports) {
    // Each report is encoded host-to-dongle and its write queued before any is awaited. The writes
    // are then awaited in queue order, and the first failure is returned without awaiting the
    // rest.
    std::vector<rt::Task<dongle::WriteResult>> writes;
    writes.reserve(reports.size());
    for (const auto& report : reports) {
        const auto encoded = tunnel2::encode(tunnel2::Direction::HostToDongle, report);
        writes.push_back(pump->queue(dongle::Report(encoded.begin(), encoded.end())));
    }
    // The pump reference is dropped before the awaits, so this coroutine does not hold the pump
    // while it waits on the writes.
    pump.reset();
    for (auto& write : writes) {
        auto wrote = co_await std::move(write);
        if (!wrote) {
            co_return wrote.error();
        }
    }
    co_return std::nullopt;
}

}  // namespace

// The receiver is kept in an optional so that take_inbound can hand it out once.
TunnelTransport::TunnelTransport(std::shared_ptr<Session> session, std::shared_ptr<Link> link,
                                 rt::mpsc::Receiver<Inbound> inbound, std::size_t max_frame,
                                 TransportTimings timings, std::shared_ptr<TunnelStream> stream)
    : session_(std::move(session)),
      link_(std::move(link)),
      inbound_(std::optional<rt::mpsc::Receiver<Inbound>>(std::move(inbound))),
      max_frame_(max_frame),
      timings_(timings),
      stream_(std::move(stream)) {}

TunnelTransport::~TunnelTransport() {
    session_->end();
}

transport::Result<std::shared_ptr<Link>> TunnelTransport::link() {
    // The pointer is copied under the lock. disconnect leaves it null, and every later call sees
    // null as closed.
    auto link = *link_.lock();
    if (!link) {
        return std::unexpected(closed_err());
    }
    return link;
}

std::optional<rt::mpsc::Receiver<Inbound>> TunnelTransport::take_inbound() {
    // The stored receiver is swapped for nullopt, so a second call returns nullopt.
    return std::exchange(*inbound_.lock(), std::nullopt);
}

transport::Result<> TunnelTransport::fail(transport::TransportError error) {
    // Used for failures after which the link or session cannot go on. The session ends before the
    // error is returned, so later sends fail fast with closed_err.
    session_->end();
    return std::unexpected(std::move(error));
}

rt::Task<transport::Result<>> TunnelTransport::send(std::span<const std::uint8_t> frame) {
    return send_frame(std::vector<std::uint8_t>(frame.begin(), frame.end()));
}

rt::Task<transport::Result<>> TunnelTransport::send_frame(std::vector<std::uint8_t> frame) {
    // An ended session refuses before any classification or locking.
    if (session_->is_ended()) {
        co_return std::unexpected(closed_err());
    }
    // The frame is classified only when this transport has a stream and the session currently
    // holds batch state; otherwise route stays default-constructed.
    FrameClass route;
    if (stream_ && session_->batch.lock()->has_value()) {
        route = classify(frame);
    }
    // Parents go to send_parent before the max_frame_ check, because they are bounded by the
    // stream's logical limit instead. send_parent takes send_lock_ itself.
    if (route.kind == FrameClass::Kind::DataParent) {
        auto parent = send_parent(std::move(frame), route.bytes);
        co_return co_await std::move(parent);
    }
    // Too large for the tunnel is the caller's mistake, not the link's: the session stays up.
    if (frame.size() > max_frame_) {
        co_return std::unexpected(transport::TransportError::send_failed(fmt::format(
            "GAIA frame of {} bytes over the tunnel limit {}", frame.size(), max_frame_)));
    }
    // There is one permit, so the split, the writes and the wait for acceptance of one frame
    // finish before the next frame is split. The permit is held until this coroutine returns.
    auto permit = co_await send_lock_.acquire();
    auto link = this->link();
    if (!link) {
        co_return std::unexpected(link.error());
    }
    if (stream_) {
        // An Abort frame cancels an open run; any other plain frame waits for the run to settle
        // first.
        auto leaving = leave_batch(*link, route.kind == FrameClass::Kind::Abort);
        if (auto left = co_await std::move(leaving); !left) {
            co_return std::unexpected(left.error());
        }
    }
    // Leaving the batch may have awaited a CANCEL or a settle, and the session can have ended
    // during it.
    if (session_->is_ended()) {
        co_return std::unexpected(closed_err());
    }
    auto pump = (*link)->pump();
    if (!pump) {
        co_return std::unexpected(pump.error());
    }
    bool present = false;
    auto reports = split_frame(*session_, frame, present);
    if (!present) {
        co_return std::unexpected(closed_err());
    }
    const bool batched = session_->batch.lock()->has_value();
    // Only a NoGrant refusal in a batched session gets this retry. Any other block, or NoGrant
    // without batch state, fails below at once.
    if (!reports && reports.error() == tunnel2::SendBlock::NoGrant && batched) {
        // A stream session's grant may have moved on without an event: the TX page says, once.
        auto read = (*link)->tx_page(session_);
        auto page = co_await std::move(read);
        if (!page) {
            co_return fail(page.error());
        }
        {
            auto w = session_->tx.lock();
            // The page's grant is taken only when its next counter matches the local one, and max
            // keeps the grant from shrinking. Example: local next 40 and grant_end 40, page next
            // 40 and grant_end 48, so the window opens to 48. A page with next 38 changes nothing,
            // and the retry below refuses again.
            if (w->has_value() && page->next_counter == (*w)->next) {
                (*w)->grant_end = std::max((*w)->grant_end, page->grant_end);
            }
        }
        // The split is tried once more. A window closed meanwhile gives closed_err, and a second
        // refusal fails at the check below.
        reports = split_frame(*session_, frame, present);
        if (!present) {
            co_return std::unexpected(closed_err());
        }
    }
    // Any remaining block ends the session, with the block's name in the message.
    if (!reports) {
        co_return fail(transport::TransportError::send_failed(
            "dongle tunnel: " + std::string(tunnel2::name(reports.error()))));
    }

    // start is taken before the writes, so the time they take counts against accept_wait.
    const auto start = rt::Clock::now();
    auto writing = write_fragments(std::move(*pump), std::move(*reports));
    if (auto failed = co_await std::move(writing)) {
        co_return fail(link_err(*failed));
    }

    const auto deadline = start + timings_.accept_wait;
    // The remaining wait never goes negative. Example: accept_wait 4500 ms with writes taking 300
    // ms leaves 4200 ms; writes taking 5000 ms leave zero.
    const auto left = std::max<rt::Duration>(deadline - rt::Clock::now(), rt::Duration::zero());
    auto accepted = co_await rt::timeout(left, wait_accepted());
    // An empty result means the wait timed out and goes to rescue. A present but failed result
    // means the session ended or its progress channel closed, and it ends the session here too.
    if (accepted) {
        if (*accepted) {
            co_return transport::Result<>{};
        }
        co_return fail(closed_err());
    }
    auto asked = rescue(*link);
    co_return co_await std::move(asked);
}

rt::Task<transport::Result<>> TunnelTransport::send_parent(std::vector<std::uint8_t> frame,
                                                           std::uint32_t bytes) {
    // This is the same permit as send_frame, so a parent's fragments never interleave with a plain
    // frame's.
    auto permit = co_await send_lock_.acquire();
    auto link = this->link();
    if (!link) {
        co_return std::unexpected(link.error());
    }
    auto pump = (*link)->pump();
    if (!pump) {
        co_return std::unexpected(pump.error());
    }
    // Subscribed before the first check, so any bump from here on counts as a change for the waits
    // in the loop.
    auto progress = session_->subscribe();
    const auto start = Clock::now();
    stream2::Parent parent;
    // Each pass checks under the batch lock, in this order: batch state present, frame within the
    // logical limit, a begun run that is neither completed nor cancelled, the oldest deadline not
    // passed, then room in the ledger. With no room the pass waits for progress, and once
    // receipt_deadline has passed since start it gives up.
    while (true) {
        std::optional<std::pair<std::string_view, std::string>> failed;
        bool admitted = false;
        {
            auto state = session_->batch.lock();
            const auto now = Clock::now();
            if (!state->has_value()) {
                failed.emplace("DATA outside a batch", std::to_string(bytes));
            } else if (auto& stream = **state; frame.size() > stream.logical) {
                failed.emplace("parent over the logical limit", std::to_string(frame.size()));
            } else if (!stream.run || !stream.run->begun || stream.run->completed ||
                       stream.run->cancelled) {
                failed.emplace("DATA outside a batch", std::to_string(bytes));
            } else if (auto& run = *stream.run;
                       !run.deadlines.empty() && now > run.deadlines.front().at) {
                failed.emplace("parent not accepted in time", "slot wait");
            } else if (run.ledger.can_queue(frame.size())) {
                auto queued = run.ledger.queue(frame.size(), bytes);
                if (!queued) {
                    failed.emplace("parent not admitted", queued.error().message());
                } else {
                    admitted = true;
                    parent = *queued;
                    // While the parent is being written its deadline is twice receipt_deadline;
                    // after the write it is reset to receipt_deadline from that moment. Example:
                    // receipt_deadline 2 s, admitted at t, so the deadline is t+4 s; written by
                    // t+1 s, the deadline becomes t+3 s.
                    run.deadlines.push_back({parent.ordinal, now + 2 * stream.receipt_deadline});
                    run.max_in_flight = std::max(run.max_in_flight, run.ledger.in_flight().size());
                    // Plain frames after the batch go on from the parents' counters.
                    auto w = session_->tx.lock();
                    // Taken with the batch lock still held, so this path locks batch before tx. A
                    // session without a sender window is left alone.
                    if (*w) {
                        (*w)->next = run.ledger.next_hid();
                    }
                }
            } else if (now - start >= stream.receipt_deadline) {
                failed.emplace(
                    "no slot or grant for the next parent",
                    fmt::format("waited {} ms",
                                std::chrono::duration_cast<std::chrono::milliseconds>(now - start)
                                    .count()));
            }
        }
        // fault runs only after the batch lock has been released.
        if (failed) {
            co_return std::unexpected(fault(*session_, failed->first, failed->second));
        }
        if (admitted) {
            break;
        }
        // Neither failed nor admitted: wait through the stream, then check again from the top.
        auto step = stream_->wait_or_recover(progress);
        if (auto waited = co_await std::move(step); !waited) {
            co_return std::unexpected(waited.error());
        }
    }

    // A parent abandoned half-written would leave the dongle a torn message: the session ends.
    rt::ScopeGuard torn([session = session_] { session->end(); });
    // The fragments carry the session identity and start at the counter the ledger gave this
    // parent.
    auto writing = write_fragments(std::move(*pump),
                                   tunnel2::fragment(frame, session_->identity, parent.first));
    auto failed = co_await std::move(writing);
    // Dismissed once the write coroutine has finished, whether or not it failed. Only a
    // send_parent abandoned mid-write triggers the guard.
    torn.dismiss();
    if (failed) {
        co_return std::unexpected(fault(*session_, "parent write failed", failed->debug()));
    }
    {
        // The deadline is found by ordinal. If the batch or run is gone by now, nothing is updated
        // and the send still succeeds.
        auto state = session_->batch.lock();
        if (state->has_value() && (*state)->run) {
            auto& run = *(*state)->run;
            for (auto& d : run.deadlines) {
                if (d.ordinal == parent.ordinal) {
                    d.at = Clock::now() + (*state)->receipt_deadline;
                    break;
                }
            }
        }
    }
    co_return transport::Result<>{};
}

rt::Task<transport::Result<>> TunnelTransport::leave_batch(std::shared_ptr<Link> link, bool abort) {
    bool running = false;
    bool open = false;
    {
        auto state = session_->batch.lock();
        // No batch state or no run: there is nothing to leave.
        if (!state->has_value() || !(*state)->run) {
            co_return transport::Result<>{};
        }
        auto& run = (*state)->run;
        // A completed or cancelled run is cleared here, so the next plain frame does not see it.
        if (run->completed || run->cancelled) {
            run.reset();
            co_return transport::Result<>{};
        }
        running = true;
        open = run->begun;
    }
    // Only an Abort frame with a begun run cancels. Every other case, including a run not yet
    // begun, waits for settle_batch.
    if (running && abort && open) {
        auto cancelling = cancel_run(std::move(link));
        co_return co_await std::move(cancelling);
    }
    auto settling = stream_->settle_batch();
    co_return co_await std::move(settling);
}

rt::Task<transport::Result<>> TunnelTransport::cancel_run(std::shared_ptr<Link> link) {
    // Subscribed before CANCEL goes out, so bumps caused by it count as changes in the drain wait.
    auto progress = session_->subscribe();
    BatchScope scope;
    {
        auto state = session_->batch.lock();
        if (!state->has_value() || !(*state)->run) {
            co_return transport::Result<>{};
        }
        auto& run = *(*state)->run;
        // cancelling is set and the scope captured under one lock. scope.batch identifies this run
        // in the drain check below.
        run.cancelling = true;
        scope = scope_of(run.ledger);
    }
    auto exchange = batch_exchange(link, session_, scope, stream2::OP_CANCEL, 0, "CANCEL");
    const auto reply = co_await std::move(exchange);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    // The CANCEL reply is handed to the stream's mark; a failure there ends this call.
    if (auto marked = stream_->mark(*reply); !marked) {
        co_return std::unexpected(marked.error());
    }
    const auto deadline = Clock::now() + timings_.cancel_drain;
    while (true) {
        bool drained = false;
        {
            auto state = session_->batch.lock();
            if (!state->has_value()) {
                co_return std::unexpected(closed_err());
            }
            auto& run = (*state)->run;
            // The run counts as drained when it is gone, belongs to another batch, or has
            // completed or been cancelled. In the last case it is cleared here, as in leave_batch.
            if (!run || run->ledger.batch() != scope.batch) {
                drained = true;
            } else if (run->completed || run->cancelled) {
                run.reset();
                drained = true;
            }
        }
        if (drained) {
            tovra::log::info(transport_log, "dongle stream: batch cancelled",
                             {{"batch", std::to_string(scope.batch)}});
            co_return transport::Result<>{};
        }
        if (session_->is_ended()) {
            co_return std::unexpected(closed_err());
        }
        const auto left = deadline - Clock::now();
        // Once cancel_drain has passed, the run is faulted with its batch number.
        if (left <= rt::Duration::zero()) {
            co_return std::unexpected(
                fault(*session_, "CANCEL did not drain", fmt::format("batch {}", scope.batch)));
        }
        auto changed = co_await rt::timeout(left, progress.changed());
        // A timeout loops back to the deadline check on the next pass; only a closed progress
        // channel fails at once.
        if (changed && !*changed) {
            co_return std::unexpected(closed_err());
        }
    }
}

rt::Task<transport::Result<>> TunnelTransport::rescue(std::shared_ptr<Link> link) {
    note_no_accept();
    // A fresh nonce is used for each request. The reply must echo it and name the TX page, or the
    // session ends.
    const auto nonce = random_nonce();
    auto request =
        link->ctrl(session_->identity,
                   payload::status_request(nonce, payload::page::TX, session_->identity.ticket));
    auto reply = co_await std::move(request);
    if (!reply) {
        co_return fail(reply.error());
    }
    const auto head = payload::decode_status_head(reply->payload);
    if (!head || head->nonce != nonce || head->page != payload::page::TX) {
        co_return fail(
            transport::TransportError::send_failed("dongle tunnel: bad STATUS TX reply"));
    }
    // A refused page says nothing about the message: it stays unaccepted.
    if (head->status == 0) {
        const auto page = payload::decode_tx(reply->payload);
        if (!page) {
            co_return fail(
                transport::TransportError::send_failed("dongle tunnel: short STATUS TX"));
        }
        // A failed TX is only logged. It leaves the message in flight, so the check below fails
        // the send.
        if (page->state == payload::TX_STATE_FAILED) {
            note_tx_failed(page->failure);
        } else if (page->accepted) {
            // on_accepted ignores a revision older than the stored one, so a late page cannot move
            // the window back.
            session_->on_accepted(page->accepted->counter, page->grant_end,
                                  page->state == payload::TX_STATE_DRAINED, page->revision);
        }
    }
    // Whatever the page said, the send succeeds only if nothing is in flight now.
    if (session_->in_flight()) {
        co_return fail(transport::TransportError::send_failed("dongle tunnel: frame not accepted"));
    }
    co_return transport::Result<>{};
}

rt::Task<transport::Result<>> TunnelTransport::wait_accepted() {
    auto progress = session_->subscribe();
    while (true) {
        // in_flight is checked before is_ended, so a message accepted just before the session
        // ended still succeeds.
        if (!session_->in_flight()) {
            co_return transport::Result<>{};
        }
        if (session_->is_ended()) {
            co_return std::unexpected(closed_err());
        }
        // A false result means the progress sender is gone.
        auto changed = co_await progress.changed();
        if (!changed) {
            co_return std::unexpected(closed_err());
        }
    }
}

rt::Task<transport::Result<>> TunnelTransport::disconnect() {
    // The link is taken out under the lock. A second disconnect finds null and returns at once,
    // and link() reports closed from then on.
    auto link = std::exchange(*link_.lock(), nullptr);
    if (!link) {
        co_return transport::Result<>{};
    }
    auto close = link->send_close(session_->identity);
    // The CLOSE result is not checked; the session ends regardless.
    co_await std::move(close);
    session_->end();
    link->clear_current(session_.get());
    // An upgrade lease or another holder may keep the link; the last one shuts it.
    if (link.use_count() == 1) {
        auto shut = link->shut();
        co_await std::move(shut);
    }
    co_return transport::Result<>{};
}

}  // namespace tovra_app_lib::dongle::tunnel
