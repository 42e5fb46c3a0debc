/*
 * Drives a Protocol state machine over one dongle's link. Events queue up, each goes to the
 * protocol, and dispatch carries out the actions it answers in order, which may queue further
 * events. When the queue is empty, turn waits once for the first of cancellation, a reopen tick,
 * the silence or reboot deadline, a requested delay, or an input report, and turns it into an
 * event or a failure. run repeats pump until the outcome is something other than Continue, treats
 * a lost link as expected while a reboot is awaited, and closes the link once the loop ends.
 * upgrade_once, run_upgrade and query_version each build a Driver around a new io::Link and check
 * that they got the outcome kind they need.
 */
#include "tovra/dongle_dfu/driver.hpp"

#include <limits>

namespace tovra::dongle_dfu {

namespace {

using rt::Clock;

FailReason malformed() {
    return FailReason::protocol("malformed_packet");
}

}  // namespace

// Any report that fails either framing or packet decoding becomes the same protocol failure,
// malformed_packet, whatever the cause.
std::expected<VmuPacket, FailReason> decode(std::span<const std::uint8_t> report) {
    auto packet = packet_from_report(report);
    if (!packet) {
        return std::unexpected(malformed());
    }
    return std::move(*packet);
}

// A null image is replaced by an empty one and a null sink by NoSink, so dispatch uses both
// without checks. The silence deadline starts counting at construction, so time spent before the
// first turn counts against it.
Driver::Driver(rt::Runtime& runtime, io::Link link,
               std::shared_ptr<const std::vector<std::uint8_t>> image,
               std::shared_ptr<UpgradeSink> sink, rt::CancellationToken cancel, Timings timings)
    : runtime_(&runtime),
      link_(std::move(link)),
      timings_(timings),
      silence_deadline_(Clock::now() + timings.silence),
      image_(image ? std::move(image) : std::make_shared<const std::vector<std::uint8_t>>()),
      sink_(sink ? std::move(sink) : std::make_shared<NoSink>()),
      cancel_(std::move(cancel)) {}

// Each decoded report and each successful connect or reopen moves the silence deadline a full
// silence period past now.
void Driver::heard_from_device() {
    // After ABORT_REQ the dongle's grace period stands, whatever it still says.
    if (!abort_sent_) {
        silence_deadline_ = Clock::now() + timings_.silence;
    }
}

// A silence timeout after ABORT_REQ is the end of the abort grace and counts as UserAborted;
// before it, the timeout is a link Timeout. A missed reboot deadline means the dongle did not come
// back and is reported as RevertedAfterReboot.
FailReason Driver::deadline_failure(DeadlineKind kind) const {
    if (kind == DeadlineKind::Reboot) {
        return FailReason::reverted_after_reboot();
    }
    return abort_sent_ ? FailReason::user_aborted()
                       : FailReason::link_failure(LinkError::timeout());
}

// Waits for one input report until the given instant and returns the report or read error, or
// nullopt when the time ran out. A read that finishes after the deadline fired is collected and
// put back on the link, so the next next_report returns it instead of losing it.
rt::Task<std::optional<io::Link::ReadResult>> Driver::report_until(rt::Instant until) {
    auto ex = co_await rt::asio::this_coro::executor;
    // The read runs as a child on this task's strand, so giving up the wait only stops waiting.
    auto child = rt::detail::start_task<io::Link::ReadResult>(ex, link_.next_report());
    // Aborts the read if this coroutine is left while the select is still pending.
    rt::ScopeGuard stop_child([&child] { child->abort(); });
    auto first = co_await rt::select(rt::biased, child->join_source(), rt::Deadline{until});
    stop_child.dismiss();
    if (first.index() == 0) {
        auto joined = std::get<0>(std::move(first));
        // A join without a value means the task ended without handing back its result, so it is
        // reported as task_failed.
        if (!joined) {
            co_return io::Link::ReadResult(std::unexpected(io::task_failed()));
        }
        co_return std::move(*joined);
    }
    // Abort only stops waiting; joining afterwards picks up any result the read produced in the
    // meantime.
    child->abort();
    auto late = co_await rt::detail::wait(child->join_source());
    if (late) {
        link_.put_back(std::move(*late));
    }
    co_return std::nullopt;
}

// Opens the link if none is held, drains reports left from before, sends the connect command and
// waits connect_answer for the reply. The reply is parsed as a raw response whose payload is a
// connect status, not as a VMU packet. A missing reply becomes a link Timeout, while a read error
// keeps its own LinkError.
rt::Task<std::expected<void, FailReason>> Driver::open_transport() {
    if (link_.is_empty()) {
        auto opened = co_await link_.open();
        if (!opened) {
            co_return std::unexpected(FailReason::link_failure(opened.error()));
        }
    }
    auto drained = co_await link_.discard_stale();
    if (!drained) {
        co_return std::unexpected(FailReason::link_failure(drained.error()));
    }
    // Named before the co_await because of the g++ 12 double destruction noted at Link::call.
    io::Link::Operation connect = [](UpgradeLink& l) { return l.send_command(connect_command()); };
    auto sent = co_await link_.call(std::move(connect));
    if (!sent) {
        co_return std::unexpected(FailReason::link_failure(sent.error()));
    }
    auto answer = co_await report_until(Clock::now() + timings_.connect_answer);
    if (!answer) {
        co_return std::unexpected(FailReason::link_failure(LinkError::timeout()));
    }
    if (!*answer) {
        co_return std::unexpected(FailReason::link_failure(answer->error()));
    }
    auto payload = parse_response(**answer);
    if (!payload) {
        co_return std::unexpected(malformed());
    }
    heard_from_device();
    push(Event::connect_status(ConnectStatus::from_payload(*payload)));
    co_return std::expected<void, FailReason>();
}

// Carries out the actions in order and stops at the first one that fails or ends the run (Done,
// Fail, Version), so the actions after it are skipped. Events pushed here join the queue and are
// handled by the same pump loop after this batch.
rt::Task<DriveResult> Driver::dispatch(std::vector<Action> actions) {
    for (auto& a : actions) {
        switch (a.kind) {
            case Action::Kind::Connect: {
                auto r = co_await open_transport();
                if (!r) {
                    co_return std::unexpected(std::move(r.error()));
                }
                break;
            }
            case Action::Kind::Close:
                co_await link_.close();
                break;
            case Action::Kind::Send: {
                // The encoded packet must fit one data report; an oversized one fails as
                // pdu_too_long before anything is sent.
                auto report = data_report(a.packet.encode());
                if (!report) {
                    co_return std::unexpected(FailReason::protocol("pdu_too_long"));
                }
                io::Link::Operation write = [frame = *report](UpgradeLink& l) {
                    return l.send_data(frame);
                };
                auto r = co_await link_.call(std::move(write));
                if (!r) {
                    co_return std::unexpected(FailReason::link_failure(std::move(r.error())));
                }
                // A DATA packet whose flag byte is 1 is the final one, and the protocol learns it
                // went out through LastDataSent.
                if (a.packet.opcode == op::DATA && !a.packet.data.empty() &&
                    a.packet.data[0] == 1) {
                    push(Event::last_data_sent());
                }
                // Only the first ABORT_REQ starts the grace period. The deadline is replaced, not
                // extended, and heard_from_device leaves it alone from then on.
                if (a.packet.opcode == op::ABORT_REQ && !abort_sent_) {
                    abort_sent_ = true;
                    silence_deadline_ = Clock::now() + timings_.abort_grace;
                }
                break;
            }
            case Action::Kind::ReadChunk: {
                // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFF00 plus length
                // 0x200 gives 0x100000100, which is out of range, instead of wrapping to 0x100.
                const std::uint64_t end = std::uint64_t{a.offset} + a.length;
                if (end > image_->size()) {
                    co_return std::unexpected(FailReason::protocol("file_range_out_of_bounds"));
                }
                auto first = image_->begin() + a.offset;
                // The chunk is marked last exactly when it ends at the image's end; its bytes are
                // copied out of the shared image.
                push(Event::chunk(end == image_->size(), a.offset,
                                  std::vector<std::uint8_t>(first, first + a.length)));
                break;
            }
            case Action::Kind::Delay:
                // A later Delay replaces an earlier one; turn delivers DelayElapsed once and then
                // clears it.
                delay_deadline_ = Clock::now() + std::chrono::milliseconds(a.length);
                break;
            case Action::Kind::Progress:
                // Progress carries the sent count in offset and the total in length.
                sink_->progress(a.offset, a.length);
                break;
            case Action::Kind::Phase:
                sink_->phase(a.phase);
                break;
            case Action::Kind::AwaitReboot:
                // A reboot deadline that is already set is kept, so a repeated AwaitReboot does
                // not extend it.
                if (!reboot_deadline_) {
                    reboot_deadline_ = Clock::now() + timings_.reboot;
                }
                reboot_phase_ = RebootPhase::Awaiting;
                reboot_expected_ = true;
                // The pending delay is dropped, so it cannot deliver DelayElapsed during the
                // reboot wait.
                delay_deadline_.reset();
                break;
            case Action::Kind::Done:
                co_return Outcome::done();
            case Action::Kind::Fail:
                co_return std::unexpected(std::move(a.reason));
            case Action::Kind::Version:
                co_return Outcome::version_of(a.version);
        }
    }
    co_return Outcome::continue_run();
}

// Runs on each reopen tick. A failed open sets the phase to Lost so the next tick tries again. An
// open that succeeds while the phase is still Awaiting means the collection from before the reboot
// is still present: the link is dropped, the phase stays Awaiting and the tick keeps polling. So
// Awaiting needs one failed open before a successful one counts. Only an open from Lost restores
// phase None, restarts the silence deadline and queues Reopened.
rt::Task<void> Driver::try_reopen() {
    auto opened = co_await link_.open();
    if (!opened) {
        reboot_phase_ = RebootPhase::Lost;
        co_return;
    }
    if (reboot_phase_ == RebootPhase::Awaiting) {
        // The collection from before the reboot is still there: wait for it to go first.
        co_await link_.release();
        co_return;
    }
    reboot_phase_ = RebootPhase::None;
    heard_from_device();
    push(Event::reopened());
}

// Waits once for the first of five wake-ups, in priority order: cancellation (watched only until
// it is first seen), the reopen tick, the silence or reboot deadline, the delay, and an input
// report. It then turns the winner into a queued event or a failure.
rt::Task<DriveResult> Driver::turn() {
    const RebootPhase phase = reboot_phase_;
    const rt::Instant start = Clock::now();

    const bool watch_cancel = !cancel_seen_;
    // The tick runs only while the link is lost, or while a reboot is awaited with no link held,
    // which are the cases where try_reopen has something to do.
    const bool tick_armed =
        phase == RebootPhase::Lost || (phase == RebootPhase::Awaiting && link_.is_empty());
    const rt::Instant tick_at = start + timings_.reopen_tick;

    DeadlineKind kind = DeadlineKind::Silence;
    rt::Instant deadline = silence_deadline_;
    // The reboot deadline replaces the silence deadline during a reboot phase, or earlier if it
    // falls no later than silence. With silence at now+5 s and reboot at now+30 s in phase None,
    // silence stays the deadline.
    if (reboot_expected_ && reboot_deadline_) {
        if (phase != RebootPhase::None || *reboot_deadline_ <= silence_deadline_) {
            kind = DeadlineKind::Reboot;
            deadline = *reboot_deadline_;
        }
    }
    const std::optional<rt::Instant> delay = delay_deadline_;

    std::optional<rt::CancellationToken::Source> cancel_src;
    if (watch_cancel) {
        cancel_src = cancel_.cancelled_source();
    }
    std::optional<rt::Deadline> tick_src;
    if (tick_armed) {
        tick_src = rt::Deadline{tick_at};
    }
    std::optional<rt::Deadline> delay_src;
    if (delay) {
        delay_src = rt::Deadline{*delay};
    }

    // A link that is not held never gives a report; no read is started for it.
    std::shared_ptr<rt::detail::TaskState<io::Link::ReadResult>> child;
    using ChildSource = decltype(child->join_source());
    std::optional<ChildSource> report_src;
    // A stashed result is still served with no link held, so a report that was put back does not
    // get stuck behind a lost link.
    if (!link_.is_empty() || link_.has_stash()) {
        auto ex = co_await rt::asio::this_coro::executor;
        child = rt::detail::start_task<io::Link::ReadResult>(ex, link_.next_report());
        report_src = child->join_source();
    }
    // Stops the read if the coroutine is left during the select.
    rt::ScopeGuard stop_child([&child] {
        if (child) {
            child->abort();
        }
    });

    auto woke =
        co_await rt::select(rt::biased, std::move(cancel_src), std::move(tick_src),
                            rt::Deadline{deadline}, std::move(delay_src), std::move(report_src));
    stop_child.dismiss();

    // Sources that became ready together complete in no particular order: the earliest ready
    // one in priority order is the one taken.
    const rt::Instant now = Clock::now();
    std::size_t chosen = woke.index();
    // Readiness of sources 0 to 3 is checked again from the clock and token. If the report (4) won
    // the select but cancellation was also set, chosen becomes 0 and the report is put back for
    // the next turn.
    const bool ready[4] = {watch_cancel && cancel_.is_cancelled(), tick_armed && now >= tick_at,
                           now >= deadline, delay && now >= *delay};
    // Only sources ranked above the select's winner are checked, so a lower-priority source never
    // displaces it.
    for (std::size_t i = 0; i < chosen && i < 4; ++i) {
        if (ready[i]) {
            chosen = i;
            break;
        }
    }

    std::optional<io::Link::ReadResult> report;
    if (woke.index() == 4) {
        auto joined = std::get<4>(std::move(woke));
        report =
            joined ? std::move(*joined) : io::Link::ReadResult(std::unexpected(io::task_failed()));
    } else if (child) {
        child->abort();
        auto late = co_await rt::detail::wait(child->join_source());
        if (late) {
            report = std::move(*late);
        }
    }
    if (chosen != 4 && report) {
        // Read meanwhile: it comes out of the next turn.
        link_.put_back(std::move(*report));
        report.reset();
    }

    switch (chosen) {
        case 0:
            cancel_seen_ = true;
            // During a reboot no Abort event reaches the protocol: the link is released and the
            // run ends as UserAborted at once. Otherwise Abort goes to the protocol, and
            // cancellation is not watched again.
            if (phase != RebootPhase::None) {
                co_await link_.release();
                co_return std::unexpected(FailReason::user_aborted());
            }
            push(Event::abort());
            break;
        case 1:
            co_await try_reopen();
            break;
        case 2:
            // Release drops the link without the disconnect command, so the close at the end of
            // run has nothing to send.
            if (phase != RebootPhase::None) {
                co_await link_.release();
            }
            co_return std::unexpected(deadline_failure(kind));
        case 3:
            delay_deadline_.reset();
            push(Event::delay_elapsed());
            break;
        default: {
            // A read error ends the run outside a reboot. During a reboot, the link is dropped and
            // the phase becomes Lost, so the tick reopens it.
            if (!*report) {
                if (phase == RebootPhase::None) {
                    co_return std::unexpected(FailReason::link_failure(std::move(report->error())));
                }
                co_await link_.release();
                reboot_phase_ = RebootPhase::Lost;
                break;
            }
            // A report that does not decode into a packet ends the run.
            auto packet = decode(**report);
            if (!packet) {
                co_return std::unexpected(std::move(packet.error()));
            }
            heard_from_device();
            push(Event::packet_in(std::move(*packet)));
            break;
        }
    }
    co_return Outcome::continue_run();
}

// Feeds every queued event to the protocol and carries out its actions, returning at the first
// failure or terminal outcome. Only once the queue is empty does it wait, for a single turn per
// call.
rt::Task<DriveResult> Driver::pump(Protocol& protocol) {
    while (!queue_.empty()) {
        Event event = std::move(queue_.front());
        queue_.pop_front();
        if (event.kind == Event::Kind::Packet && event.packet.opcode == op::SYNC_CFM) {
            // The dongle is back and talking: from here a lost link is a failure again.
            reboot_expected_ = false;
        }
        auto actions = protocol.handle(std::move(event));
        auto r = co_await dispatch(std::move(actions));
        if (!r || r->kind != Outcome::Kind::Continue) {
            co_return r;
        }
    }
    auto r = co_await turn();
    co_return r;
}

// Repeats pump until the run ends. A link failure while reboot_expected_ is set is taken as the
// reboot dropping the link: queued events are discarded and the phase becomes Lost, so turn's tick
// reopens the link. The link is closed before the result is returned.
rt::Task<DriveResult> Driver::run(Protocol& protocol) {
    DriveResult result = Outcome::continue_run();
    for (;;) {
        result = co_await pump(protocol);
        if (result && result->kind == Outcome::Kind::Continue) {
            continue;
        }
        if (!result && result.error().kind == FailReason::Kind::Link && reboot_expected_) {
            // The reboot took the link: look for the collection again.
            co_await link_.close();
            queue_.clear();
            reboot_phase_ = RebootPhase::Lost;
            continue;
        }
        break;
    }
    co_await link_.close();
    co_return result;
}

// Makes one attempt. A cancelled token, an image too large for the 32-bit total and an empty image
// are all rejected before any link is opened. It then runs an UpgradeMachine whose sync id comes
// from the image's SHA-256, and only a Done outcome counts as success.
rt::Task<std::expected<void, FailReason>> upgrade_once(
    rt::Runtime& runtime, std::shared_ptr<LinkOpener> opener, DeviceId id,
    std::shared_ptr<const std::vector<std::uint8_t>> image, std::shared_ptr<UpgradeSink> sink,
    rt::CancellationToken cancel, Timings timings) {
    if (cancel.is_cancelled()) {
        co_return std::unexpected(FailReason::user_aborted());
    }
    if (!image) {
        image = std::make_shared<const std::vector<std::uint8_t>>();
    }
    if (image->size() > std::numeric_limits<std::uint32_t>::max()) {
        co_return std::unexpected(FailReason::protocol("image_too_large"));
    }
    if (image->empty()) {
        co_return std::unexpected(FailReason::protocol("empty_image"));
    }
    UpgradeMachine machine(sync_id_for(*image), static_cast<std::uint32_t>(image->size()));
    Driver driver(runtime, io::Link(runtime, std::move(opener), id, timings.link), image,
                  std::move(sink), std::move(cancel), timings);
    driver.push(Event::start());
    auto r = co_await driver.run(machine);
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    if (r->kind != Outcome::Kind::Done) {
        co_return std::unexpected(FailReason::protocol("unexpected_outcome"));
    }
    co_return std::expected<void, FailReason>();
}

// Retries once, after retry_pause, and only when the first attempt failed with sync_id_different.
// Cancellation during the pause, or found set when the pause ends, gives UserAborted. Any other
// result of the first attempt is returned unchanged.
rt::Task<std::expected<void, FailReason>> run_upgrade(
    rt::Runtime& runtime, std::shared_ptr<LinkOpener> opener, DeviceId id,
    std::shared_ptr<const std::vector<std::uint8_t>> image, std::shared_ptr<UpgradeSink> sink,
    rt::CancellationToken cancel, Timings timings) {
    auto first = co_await upgrade_once(runtime, opener, id, image, sink, cancel, timings);
    if (first || !first.error().is_protocol("sync_id_different")) {
        co_return first;
    }
    auto woke = co_await rt::select(rt::biased, cancel.cancelled_source(),
                                    rt::Deadline{Clock::now() + timings.retry_pause});
    if (woke.index() == 0 || cancel.is_cancelled()) {
        co_return std::unexpected(FailReason::user_aborted());
    }
    auto second = co_await upgrade_once(runtime, std::move(opener), id, std::move(image),
                                        std::move(sink), std::move(cancel), timings);
    co_return second;
}

// Runs VersionQuery with an empty image and no sink; any outcome other than Version becomes
// unexpected_outcome.
rt::Task<std::expected<DongleVersion, FailReason>> query_version(rt::Runtime& runtime,
                                                                 std::shared_ptr<LinkOpener> opener,
                                                                 DeviceId id, Timings timings) {
    Driver driver(runtime, io::Link(runtime, std::move(opener), id, timings.link),
                  std::make_shared<const std::vector<std::uint8_t>>(), std::make_shared<NoSink>(),
                  rt::CancellationToken(), timings);
    driver.push(Event::start());
    VersionQuery query;
    auto r = co_await driver.run(query);
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    if (r->kind != Outcome::Kind::Version) {
        co_return std::unexpected(FailReason::protocol("unexpected_outcome"));
    }
    co_return r->version;
}

}  // namespace tovra::dongle_dfu
