// g++ 12 takes the empty alternatives of the select's variant (an optional byte chunk) as
// possibly uninitialised: a false positive of its inliner.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "firmware/engine/dfu.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "commands/api_error.hpp"
#include "firmware/engine/gaia_runtime.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::gaia_runtime::dfu {

namespace rt = tovra::rt;
namespace proto = tovra::protocol;

namespace {

// Log target for the driver's info and warning lines.
constexpr std::string_view engine_dfu_log = "tovra_app_lib::gaia_runtime::dfu";

// Formats an optional string like a debug print: Some("...") with debug_quoted quoting, or None;
// link_lost uses it to log the last transport error.
std::string debug_optional(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

// The environment is read on every trace call, so DFU_TRACE set to any value, even an empty one,
// turns tracing on.
bool trace_on() {
    return std::getenv("DFU_TRACE") != nullptr;
}

// The default trace writer flushes after each line, so trace lines are not held back in stdio's
// buffer.
void to_stderr(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Runs `task` against the cancel signal and a limit; an abandoned task is aborted and waited for,
// so nothing it refers to goes away under it.
template <class T>
struct Raced {
    // Done with an empty value means the task was joined but produced nothing.
    enum class How { Done, Cancelled, TimedOut } how = How::Done;
    std::optional<T> value;
};

template <class T>
rt::Task<Raced<T>> race(rt::Runtime& runtime, rt::Notify cancel, rt::Duration limit,
                        rt::Task<T> task) {
    // The task is spawned, so it keeps running while the select waits on it.
    auto handle = runtime.spawn(std::move(task));
    // Biased select in source order: a cancel wins over a finished task, and a finished task wins
    // over a passed deadline.
    auto first = co_await rt::select(rt::biased, cancel.notified_source(), handle.join_source(),
                                     rt::Deadline{rt::Clock::now() + limit});
    Raced<T> out;
    if (first.index() == 1) {
        auto joined = std::get<1>(std::move(first));
        // An empty join result leaves value empty while how stays Done.
        if (joined) out.value.emplace(std::move(*joined));
        co_return out;
    }
    out.how = first.index() == 0 ? Raced<T>::How::Cancelled : Raced<T>::How::TimedOut;
    // An abandoned task is aborted and then joined, so it has ended before race returns and
    // anything it points to is still alive until then.
    handle.abort();
    (void)co_await handle.join();
    co_return out;
}

// Holding the reconnector by shared_ptr keeps it alive inside the spawned task on its own.
rt::Task<std::optional<transport::Link>> ask_reconnect(std::shared_ptr<Reconnector> reconnector) {
    co_return co_await reconnector->reconnect();
}

// inbound is a raw pointer into State; race joins the task before returning, so the pointer is
// never used after that.
rt::Task<transport::Result<std::uint32_t>> opt_in(std::shared_ptr<transport::BatchStream> stream,
                                                  std::shared_ptr<transport::Transport> link,
                                                  transport::Inbound* inbound, rt::Duration wait) {
    co_return co_await stream_opt_in(*stream, *link, *inbound, wait);
}

// Posts Timer{id} on the driver's own channel after the delay. A timer aborted by start_timer or
// cancel_timers never posts, and a post after run has closed the receiver just fails.
rt::Task<void> timer_task(rt::Duration delay, std::uint8_t id,
                          rt::mpsc::UnboundedSender<RuntimeEvent> own) {
    co_await rt::sleep(delay);
    (void)own.send(RuntimeEvent{RuntimeEvent::Timer{id}});
}

// Maps runtime events to machine events; every alternative other than Timer, Chunk and Confirm,
// such as the Settled that settle posts, becomes DataDelivered.
vmu::UpgradeEvent machine_event(RuntimeEvent event) {
    return std::visit(
        [](auto&& e) -> vmu::UpgradeEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RuntimeEvent::Timer>) {
                return vmu::UpgradeEvent::Timer{e.id};
            } else if constexpr (std::is_same_v<E, RuntimeEvent::Chunk>) {
                return vmu::UpgradeEvent::Chunk{e.last, std::move(e.data)};
            } else if constexpr (std::is_same_v<E, RuntimeEvent::Confirm>) {
                return vmu::UpgradeEvent::Confirm{e.kind, e.proceed};
            } else {
                return vmu::UpgradeEvent::DataDelivered{};
            }
        },
        std::move(event.value));
}

}  // namespace

// Holds everything the driver uses. The constructor sets the fixed inputs, run fills the group
// marked "Set by run", and run_loop with its helpers changes the rest.
struct DfuDriver::State {
    rt::Runtime* runtime;
    // Message of the latest failed write or batch; failure_detail appends it, and a successful
    // reconnect clears it.
    std::optional<std::string> last_transport_error;
    DfuTimings timings;
    std::shared_ptr<transport::Transport> transport;
    std::shared_ptr<const std::vector<std::uint8_t>> image;
    rt::mpsc::Sender<OutsideEvent> events;
    // At most one timer per machine timer id, because start_timer replaces any earlier one.
    std::map<std::uint8_t, rt::JoinHandle<void>> timers;
    rt::Notify cancel;
    vmu::UpgradeMachine machine;
    // Length of the image in bytes, or 0 without an image; ReadChunk compares against it to mark
    // the last chunk.
    std::uint32_t total = 0;
    // Set when the device reports TransferComplete, so the next link loss is treated as the commit
    // reboot, both in the log and in the failure detail.
    bool expect_reboot = false;
    TraceWriter trace_writer = to_stderr;

    // The driver's own posts: served before the outside queue and never waited for.
    std::pair<rt::mpsc::UnboundedSender<RuntimeEvent>, rt::mpsc::Receiver<RuntimeEvent>> own =
        rt::mpsc::unbounded_channel<RuntimeEvent>();

    // Set by run.
    std::shared_ptr<DfuSink> sink;
    transport::Inbound inbound;
    rt::mpsc::Receiver<OutsideEvent> outside;
    proto::GaiaReader reader;
    // Time by which some event must arrive; touch moves it forward unless aborting, which fixes
    // it.
    rt::Instant deadline{};
    bool aborting = false;
    // Reconnects since the last packet the machine accepted; on_chunk resets it, so max_reconnects
    // limits drops in a row without progress.
    std::uint32_t reconnects = 0;
    // Chunks taken off the link's queue and not yet handled; none marks its end.
    std::deque<std::optional<transport::Bytes>> held;
    bool inbound_ended = false;
    // Notified by run_loop itself just before it selects, so held chunks give a ready source
    // placed after the runtime events.
    rt::Notify held_ready;
    // A question only the user answers is pending: the inactivity limit waits for the answer.
    std::optional<vmu::ConfirmKind> asking;

    State(rt::Runtime& rt_, vmu::UpgradeMachine m, std::shared_ptr<transport::Transport> link,
          std::shared_ptr<const std::vector<std::uint8_t>> img, rt::mpsc::Sender<OutsideEvent> ev,
          DfuTimings t)
        : runtime(&rt_),
          timings(t),
          transport(std::move(link)),
          image(std::move(img)),
          events(std::move(ev)),
          machine(m) {
        // The image length is narrowed to 32 bits, the width the machine's offsets use.
        total = image ? static_cast<std::uint32_t>(image->size()) : 0;
    }

    void trace(std::string_view line) {
        if (trace_on()) trace_writer(line);
    }

    // For example, "the device stopped responding (last transport error: X)" when an error was
    // recorded, else the text alone.
    std::string failure_detail(std::string_view text) const {
        if (!last_transport_error) return std::string(text);
        return fmt::format("{} (last transport error: {})", text, *last_transport_error);
    }

    // The own channel is unbounded, so posting never waits; the send result is ignored.
    void post(RuntimeEvent event) { (void)own.first.send(std::move(event)); }

    rt::Task<void> report(DfuEvent event) { co_await sink->emit(std::move(event)); }

    rt::Task<void> report_failed(std::string reason, std::optional<std::string> detail) {
        DfuEvent event{DfuEvent::Failed{std::move(reason), std::move(detail)}};
        co_await sink->emit(std::move(event));
    }

    // Returns false after recording the error; a failed write does not end the update by itself.
    rt::Task<bool> send_wire(std::vector<std::uint8_t> frame) {
        auto limit = timings.write_timeout;
        // With a stream, the longer of the two limits applies: write 2s and stream write 10s give
        // 10s.
        if (transport->stream() && limit < timings.stream_write_timeout) {
            limit = timings.stream_write_timeout;
        }
        auto sent = co_await rt::timeout(limit, transport->send(frame));
        std::optional<transport::TransportError> error;
        if (!sent) {
            error = transport::TransportError::send_failed("write did not complete within " +
                                                           duration_text(limit));
        } else if (!*sent) {
            error = sent->error();
        }
        if (!error) co_return true;
        trace(fmt::format("[dfu] TX FAILED: {}\n", error->message()));
        last_transport_error = error->message();
        co_return false;
    }

    // Without a stream, Settled is posted at once. With a stream it is posted only after settle()
    // succeeds within batch_timeout; on failure nothing is posted and the error is only logged and
    // recorded.
    rt::Task<void> settle() {
        auto stream = transport->stream();
        if (!stream) {
            post(RuntimeEvent{RuntimeEvent::Settled{}});
            co_return;
        }
        auto settled = co_await rt::timeout(timings.batch_timeout, stream->settle());
        std::optional<transport::TransportError> error;
        if (!settled) {
            error = transport::TransportError::send_failed(
                "the last batch did not complete within " + duration_text(timings.batch_timeout));
        } else if (!*settled) {
            error = settled->error();
        }
        if (!error) {
            post(RuntimeEvent{RuntimeEvent::Settled{}});
            co_return;
        }
        tovra::log::warn(engine_dfu_log, "the last upgrade batch did not complete",
                         {{"error", error->message()}});
        last_transport_error = error->message();
    }

    // No-op without a stream; a failure is logged and recorded but not reported, and the data
    // actions that follow still go out.
    rt::Task<void> begin_batch(std::uint32_t offset, std::uint32_t planned) {
        auto stream = transport->stream();
        if (!stream) co_return;
        auto begun = co_await rt::timeout(timings.batch_timeout, stream->begin_batch(planned));
        std::optional<transport::TransportError> error;
        if (!begun) {
            error = transport::TransportError::send_failed(fmt::format(
                "batch at {} not begun within {}", offset, duration_text(timings.batch_timeout)));
        } else if (!*begun) {
            error = begun->error();
        }
        if (!error) co_return;
        tovra::log::warn(engine_dfu_log, "upgrade batch not begun",
                         {{"offset", std::to_string(offset)},
                          {"planned", std::to_string(planned)},
                          {"error", error->message()}});
        last_transport_error = error->message();
    }

    void start_timer(std::uint8_t id, std::uint32_t ms) {
        // An earlier timer with the same id is aborted, so only the latest one can fire.
        if (auto it = timers.find(id); it != timers.end()) {
            it->second.abort();
            timers.erase(it);
        }
        timers[id] = runtime->spawn(timer_task(std::chrono::milliseconds(ms), id, own.first));
    }

    void cancel_timers() {
        // Aborted timers never post, so no Timer event from the old set reaches the machine.
        for (auto& [id, handle] : timers) handle.abort();
        timers.clear();
    }

    // Performs every action of one machine step; true when the update has ended.
    rt::Task<bool> dispatch(std::vector<vmu::Action> actions) {
        // Every action runs even after Complete or Fail sets ended, so actions later in the list
        // are still performed.
        bool ended = false;
        for (auto& action : actions) {
            if (auto* a = std::get_if<vmu::Action::Send>(&action.value)) {
                // A plain GAIA packet, encoded for BR/EDR; whether the write succeeded is ignored.
                auto frame = proto::encode_bredr(a->packet, false);
                trace(fmt::format("[dfu] TX gaia cmd=0x{:04X} ({} bytes): {}\n",
                                  a->packet.command_id, frame.size(), hex(frame)));
                (void)co_await send_wire(std::move(frame));
            } else if (auto* v = std::get_if<vmu::Action::SendVmu>(&action.value)) {
                const auto& packet = v->packet;
                auto frame = proto::encode_bredr(vmu::wrap_control(packet), false);
                // DATA frames are left out of the trace; every other VMU opcode is logged.
                if (packet.opcode != vmu::opcode::DATA) {
                    trace(fmt::format("[dfu] TX vmu op=0x{:02X} ({} bytes): {}\n", packet.opcode,
                                      frame.size(), hex(frame)));
                }
                // The last data packet is a DATA packet whose first byte is 1; settle runs only
                // when its write succeeded, and Settled is posted only from there.
                const bool last_data = packet.opcode == vmu::opcode::DATA && !packet.data.empty() &&
                                       packet.data[0] == 1;
                const bool written = co_await send_wire(std::move(frame));
                if (written && last_data) co_await settle();
            } else if (auto* b = std::get_if<vmu::Action::DataRequested>(&action.value)) {
                co_await begin_batch(b->offset, b->length);
            } else if (auto* r = std::get_if<vmu::Action::ReadChunk>(&action.value)) {
                RuntimeEvent::Chunk chunk;
                chunk.offset = r->offset;
                // Copies bytes [offset, min(size, offset + length)); an offset at or past the end
                // gives empty data. With size 1000, offset 960 and length 64, bytes 960 to 999 are
                // copied (40 bytes), and last is true because 1024 >= 1000.
                const std::size_t size = image ? image->size() : 0;
                if (r->offset < size) {
                    const std::size_t end =
                        std::min<std::size_t>(size, std::size_t{r->offset} + r->length);
                    chunk.data.assign(image->begin() + r->offset,
                                      image->begin() + static_cast<std::ptrdiff_t>(end));
                }
                // The sum is taken in 64 bits, so offset + length cannot wrap around.
                chunk.last = std::uint64_t{r->offset} + r->length >= total;
                post(RuntimeEvent{std::move(chunk)});
            } else if (auto* t = std::get_if<vmu::Action::StartTimer>(&action.value)) {
                start_timer(t->id, t->ms);
            } else if (auto* c = std::get_if<vmu::Action::AskConfirm>(&action.value)) {
                switch (c->kind) {
                    // TransferComplete and the commit questions are answered "proceed"
                    // automatically through the own queue after a stage report; only the two
                    // questions below go to the user.
                    case vmu::ConfirmKind::TransferComplete:
                        // The device restarts after this answer, so the next link loss is
                        // expected.
                        expect_reboot = true;
                        {
                            DfuEvent event{DfuEvent::Stage{"rebooting"}};
                            co_await report(std::move(event));
                        }
                        post(RuntimeEvent{RuntimeEvent::Confirm{true, c->kind}});
                        break;
                    case vmu::ConfirmKind::InProgress:
                    case vmu::ConfirmKind::Commit: {
                        DfuEvent event{DfuEvent::Stage{"committing"}};
                        co_await report(std::move(event));
                    }
                        post(RuntimeEvent{RuntimeEvent::Confirm{true, c->kind}});
                        break;
                    case vmu::ConfirmKind::WarningFileDifferent:
                    case vmu::ConfirmKind::BatteryLow:
                        // Marks a user-only question as pending, which takes the inactivity limit
                        // out of the select until it is answered.
                        asking = c->kind;
                        {
                            DfuEvent event{DfuEvent::AskConfirm{c->kind}};
                            co_await report(std::move(event));
                        }
                        break;
                }
            } else if (auto* p = std::get_if<vmu::Action::Progress>(&action.value)) {
                // Counts only bytes the stream has accepted: sent 5000 with 1200 unaccepted gives
                // 3800, and with total 10000 that is 38 percent; more unaccepted bytes than sent
                // gives 0.
                std::uint32_t sent = p->sent;
                if (auto stream = transport->stream()) {
                    const auto unaccepted = stream->unaccepted();
                    sent = unaccepted >= sent ? 0 : sent - unaccepted;
                }
                // The product is taken in 64 bits so sent * 100 cannot overflow; a zero total
                // gives 0 percent.
                const std::uint32_t percent =
                    p->total == 0
                        ? 0
                        : static_cast<std::uint32_t>(std::uint64_t{sent} * 100 / p->total);
                {
                    DfuEvent event{DfuEvent::Progress{sent, p->total, percent}};
                    co_await report(std::move(event));
                }
            } else if (std::holds_alternative<vmu::Action::Complete>(action.value)) {
                {
                    DfuEvent event{DfuEvent::Completed{}};
                    co_await report(std::move(event));
                }
                ended = true;
            } else if (auto* f = std::get_if<vmu::Action::Fail>(&action.value)) {
                auto strings = fail_strings(f->failure);
                co_await report_failed(std::move(strings.reason), std::move(strings.detail));
                ended = true;
            }
        }
        co_return ended;
    }

    // Feeds one event and performs its actions; true when the update has ended.
    rt::Task<bool> step(vmu::UpgradeEvent event) {
        // Once the machine no longer has the asked question pending, asking is cleared and the
        // inactivity limit restarts from now.
        auto actions = machine.handle(std::move(event));
        const bool ended = co_await dispatch(std::move(actions));
        if (asking && machine.pending() != asking) {
            asking.reset();
            touch();  // the abort limit stays fixed
        }
        co_return ended;
    }

    void touch() {
        // While aborting, the abort deadline set by on_cancel stays as it is.
        if (!aborting) deadline = rt::Clock::now() + timings.idle_timeout;
    }

    // The inbound queue ended; true when the update has ended.
    rt::Task<bool> link_lost() {
        // expect_reboot holds for one link loss only and is cleared here.
        const bool was_reboot = expect_reboot;
        expect_reboot = false;
        if (was_reboot) {
            tovra::log::info(engine_dfu_log,
                             "dfu: link closed for the commit reboot; reconnecting");
        } else {
            tovra::log::warn(engine_dfu_log, "dfu: link lost mid-transfer; reconnecting to resume",
                             {{"detail", debug_optional(last_transport_error)}});
        }
        // A link lost during an abort ends the update as user_aborted without reconnecting.
        if (aborting) {
            co_await report_failed("user_aborted", "cancelled");
            co_return true;
        }
        // With max_reconnects 3, the fourth loss in a row with no machine packet in between fails
        // as link_lost.
        if (reconnects >= timings.max_reconnects) {
            co_await report_failed(
                "link_lost",
                failure_detail(fmt::format(
                    "the link dropped again right after each of {} reconnects", reconnects)));
            co_return true;
        }
        ++reconnects;
        {
            DfuEvent event{DfuEvent::Stage{"reconnecting"}};
            co_await report(std::move(event));
        }
        // The reconnect races cancel with reconnect_timeout; a timeout or an empty link both end
        // as reconnect_failed.
        auto raced =
            co_await race(*runtime, cancel, timings.reconnect_timeout, ask_reconnect(reconnector));
        using How = Raced<std::optional<transport::Link>>::How;
        if (raced.how == How::Cancelled) {
            co_await report_failed("user_aborted",
                                   "cancelled while waiting for the device to come back");
            co_return true;
        }
        // Empty when the race timed out or the task gave no value; the inner optional is empty
        // when the reconnector found no device.
        if (!raced.value || !*raced.value) {
            std::string detail = was_reboot
                                     ? "device did not return after the commit reboot"
                                     : "link lost mid-transfer and the device did not come back";
            co_await report_failed("reconnect_failed", std::move(detail));
            co_return true;
        }
        transport::Link link = std::move(**raced.value);
        // Everything tied to the old link is dropped: timers, queued own events and queued outside
        // events, so the restarted machine begins without them.
        cancel_timers();
        while (own.second.try_recv()) {
        }
        while (outside.try_recv()) {
        }
        (void)co_await transport->disconnect();
        transport = std::move(link.transport);
        inbound = std::move(link.inbound);
        held.clear();
        inbound_ended = false;
        // Stream opt-in on the new link is limited by idle_timeout; a failure is only logged and
        // the machine keeps its previous maximum chunk size.
        if (auto stream = transport->stream()) {
            auto opted = co_await race(*runtime, cancel, timings.idle_timeout,
                                       opt_in(stream, transport, &inbound, timings.reply_wait));
            using OptHow = Raced<transport::Result<std::uint32_t>>::How;
            if (opted.how == OptHow::Cancelled) {
                co_await report_failed("user_aborted",
                                       "cancelled while waiting for the device to come back");
                co_return true;
            }
            std::optional<transport::TransportError> error;
            if (opted.how == OptHow::TimedOut || !opted.value) {
                error = transport::TransportError::send_failed(
                    "stream opt-in did not complete within " + duration_text(timings.idle_timeout));
            } else if (!*opted.value) {
                error = opted.value->error();
            }
            if (error) {
                tovra::log::warn(engine_dfu_log, "no stream on the new link",
                                 {{"error", error->message()}});
            } else {
                // On success, the chunk size accepted by the new stream limits the machine's
                // chunks.
                machine.set_max_chunk(**opted.value);
            }
        }
        // A fresh reader discards any partial frame left from the old link.
        reader = proto::GaiaReader{};
        last_transport_error.reset();
        asking.reset();
        // The inactivity limit is set directly rather than through touch, then a Start event
        // restarts the machine.
        deadline = rt::Clock::now() + timings.idle_timeout;
        vmu::UpgradeEvent start{vmu::UpgradeEvent::Start{}};
        const bool ended = co_await step(std::move(start));
        co_return ended;
    }

    // A chunk from the link; true when the update has ended.
    rt::Task<bool> on_chunk(const transport::Bytes& chunk) {
        trace(fmt::format("[dfu] RX raw ({} bytes): {}\n", chunk.size(), hex(chunk)));
        // One chunk can hold part of a packet or several packets; the reader keeps the rest for
        // the next push.
        reader.push(chunk);
        for (;;) {
            std::optional<proto::GaiaPacket> packet = reader.next();
            if (!packet) break;
            trace(fmt::format("[dfu] RX pkt cmd=0x{:04X} base=0x{:04X} ({} payload bytes)\n",
                              packet->command_id, packet->command_id & 0x7FFF,
                              packet->payload.size()));
            // Packets not meant for the machine are skipped and do not reset the reconnect count.
            if (!for_machine(*packet)) continue;
            reconnects = 0;
            vmu::UpgradeEvent event{vmu::UpgradeEvent::Packet{std::move(*packet)}};
            const bool ended = co_await step(std::move(event));
            if (ended) co_return true;
        }
        co_return false;
    }

    // Set by run; used only by link_lost.
    std::shared_ptr<Reconnector> reconnector;

    rt::Task<bool> on_cancel() {
        // From here on, cancel is no longer selected and touch no longer moves the deadline.
        aborting = true;
        // The device gets abort_timeout to confirm the abort; deadline_passed reports user_aborted
        // when it does not.
        deadline = rt::Clock::now() + timings.abort_timeout;
        vmu::UpgradeEvent abort{vmu::UpgradeEvent::UserAbort{}};
        const bool ended = co_await step(std::move(abort));
        co_return ended;
    }

    rt::Task<void> deadline_passed() {
        // Which failure is reported depends on whether the deadline was the abort limit or the
        // inactivity limit.
        if (aborting) {
            co_await report_failed("user_aborted", "cancelled (device did not confirm the abort)");
        } else {
            co_await report_failed("device_timeout",
                                   failure_detail("the device stopped responding"));
        }
    }

    rt::Task<void> run_loop() {
        vmu::UpgradeEvent start{vmu::UpgradeEvent::Start{}};
        // The first step can already end the update, for example with a Fail action.
        const bool ended_at_start = co_await step(std::move(start));
        if (ended_at_start) co_return;
        deadline = rt::Clock::now() + timings.idle_timeout;
        aborting = false;
        reconnects = 0;
        for (;;) {
            std::optional<rt::Notify::Source> cancel_source;
            // Cancel is selected only until an abort starts.
            if (!aborting) cancel_source = cancel.notified_source();
            std::optional<rt::Deadline> limit;
            // No deadline is selected while a user-only question is pending, except during an
            // abort.
            if (aborting || !asking) limit = rt::Deadline{deadline};
            // A timer source answers later even when already due, after any ready queue: a
            // passed deadline is taken here, behind only a pending cancel.
            if (limit && rt::Clock::now() >= deadline) {
                // Before failing on a passed inactivity limit, a cancel that is already pending
                // still wins, because the biased select puts it first.
                if (!aborting) {
                    auto first = co_await rt::select(rt::biased, cancel.notified_source(),
                                                     rt::Deadline{deadline});
                    if (first.index() == 0) {
                        const bool ended = co_await on_cancel();
                        if (ended) co_return;
                        continue;
                    }
                }
                co_await deadline_passed();
                co_return;
            }
            // Take the link's chunks off its queue as they come, so that a headset answering
            // every data packet never fills it while data flows; they are still handled after
            // the runtime events, in order.
            while (!inbound_ended) {
                // Drains every chunk already queued; Disconnected adds one empty end marker and
                // stops draining for good.
                auto got = inbound.try_recv();
                if (got) {
                    held.emplace_back(std::move(*got));
                    continue;
                }
                if (got.error() == rt::mpsc::TryRecvError::Disconnected) {
                    held.emplace_back(std::nullopt);
                    inbound_ended = true;
                }
                break;
            }
            std::optional<rt::Notify::Source> held_source;
            std::optional<transport::Inbound::RecvSource> inbound_source;
            if (!held.empty()) {
                // Notified here so that the held source is ready at once, but is taken only after
                // cancel, deadline, own and outside events.
                held_ready.notify_one();
                held_source = held_ready.notified_source();
            } else if (!inbound_ended) {
                inbound_source = inbound.recv_source();
            }
            // Biased select in this order: cancel, deadline, own events, outside events, held
            // chunks, then the live inbound queue; index n names the nth source.
            auto next = co_await rt::select(rt::biased, std::move(cancel_source), std::move(limit),
                                            own.second.recv_source(), outside.recv_source(),
                                            std::move(held_source), std::move(inbound_source));
            bool ended = false;
            switch (next.index()) {
                case 0:
                    ended = co_await on_cancel();
                    break;
                case 1:
                    co_await deadline_passed();
                    co_return;
                case 2: {
                    auto& event = std::get<2>(next);
                    if (!event) break;  // the driver holds the sender: cannot end
                    touch();
                    vmu::UpgradeEvent fed = machine_event(std::move(*event));
                    ended = co_await step(std::move(fed));
                    break;
                }
                case 3: {
                    auto& event = std::get<3>(next);
                    if (!event) break;  // the driver holds a sender: cannot end
                    touch();
                    // Outside events are read as DfuConfirm answers and passed to the machine.
                    const DfuConfirm confirm = std::get<DfuConfirm>(*event);
                    vmu::UpgradeEvent fed{
                        vmu::UpgradeEvent::Confirm{confirm.kind, confirm.proceed}};
                    ended = co_await step(std::move(fed));
                    break;
                }
                // A chunk from the held queue or straight from the link is handled the same way;
                // an empty one is the end marker and leads to link_lost.
                case 4:
                case 5: {
                    touch();
                    std::optional<transport::Bytes> chunk;
                    if (next.index() == 4) {
                        chunk = std::move(held.front());
                        held.pop_front();
                    } else {
                        chunk = std::move(std::get<5>(next));
                    }
                    if (chunk) {
                        ended = co_await on_chunk(*chunk);
                    } else {
                        ended = co_await link_lost();
                    }
                    break;
                }
                default:
                    break;
            }
            if (ended) co_return;
        }
    }
};

// Maps a machine failure to a reason code and an optional detail, such as "device_error" with code
// 0x12 giving "0x0012".
FailStrings fail_strings(const vmu::UpgradeFailure& failure) {
    using K = vmu::UpgradeFailure::Kind;
    switch (failure.kind) {
        case K::BoardNotReady:
            return {"board_not_ready", std::nullopt};
        case K::WrongDataParameter:
            return {"wrong_data_parameter", std::nullopt};
        case K::DeviceError:
            return {"device_error", fmt::format("0x{:04X}", failure.code)};
        case K::Protocol:
            return {"protocol", std::string(failure.text)};
        case K::UserAborted:
            return {"user_aborted", std::nullopt};
        case K::UnsupportedProtocolVersion:
            return {"unsupported_protocol_version", std::to_string(failure.version)};
    }
    // A kind outside the listed cases becomes "protocol" with no detail.
    return {"protocol", std::nullopt};
}

// Lowercase hex, two digits per byte, separated by spaces: {0x0A, 0xFF} gives "0a ff"; 3 bytes are
// reserved per input byte.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Uses the largest unit the value reaches and trims trailing zeros from the fraction:
// 1,500,000,000 ns gives "1.5s".
std::string duration_text(rt::Duration d) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(d).count();
    auto with_unit = [](long long value, long long per, std::string_view unit) {
        std::string text = std::to_string(value / per);
        if (auto rest = value % per) {
            std::string frac = std::to_string(rest);
            // Pads the remainder to the unit's digit count: 2,050,000 ns has remainder 50000,
            // padded to "050000" and trimmed to "05", giving "2.05ms".
            frac.insert(0, std::to_string(per).size() - 1 - frac.size(), '0');
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            text += '.' + frac;
        }
        return text + std::string(unit);
    };
    if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, "s");
    if (ns >= 1'000'000) return with_unit(ns, 1'000'000, "ms");
    if (ns >= 1'000) return with_unit(ns, 1'000, "µs");
    return std::to_string(ns) + "ns";
}

// Upgrade data notifications and the legacy event notification, with or without bit 0x8000, always
// go to the machine. Any other packet must be vendor V3 with bit 0x0100 set, and after clearing
// bits 0x0180 its id must equal REGISTER_NOTIFICATION or UPGRADE_CONNECT.
bool for_machine(const proto::GaiaPacket& packet) {
    const std::uint16_t id = packet.command_id;
    if (id == vmu::UPGRADE_DATA_NOTIFICATION || id == vmu::LEGACY_EVENT_NOTIFICATION ||
        id == (vmu::LEGACY_EVENT_NOTIFICATION | 0x8000)) {
        return true;
    }
    if (packet.vendor_id != proto::VENDOR_V3 || (id & 0x0100) == 0) return false;
    const std::uint16_t base = id & static_cast<std::uint16_t>(~0x0180);
    return base == proto::command::REGISTER_NOTIFICATION || base == vmu::UPGRADE_CONNECT;
}

// State lives behind a unique_ptr, so moving the driver does not move anything the runtime tasks
// refer to.
DfuDriver::DfuDriver(rt::Runtime& runtime, vmu::UpgradeMachine machine,
                     std::shared_ptr<transport::Transport> link,
                     std::shared_ptr<const std::vector<std::uint8_t>> image,
                     rt::mpsc::Sender<OutsideEvent> events, DfuTimings timings)
    : state_(std::make_unique<State>(runtime, machine, std::move(link), std::move(image),
                                     std::move(events), timings)) {}

DfuDriver::DfuDriver(DfuDriver&&) noexcept = default;
DfuDriver& DfuDriver::operator=(DfuDriver&&) noexcept = default;
DfuDriver::~DfuDriver() = default;

rt::Notify& DfuDriver::cancel_signal() {
    return state_->cancel;
}

void DfuDriver::set_cancel_signal(rt::Notify cancel) {
    state_->cancel = std::move(cancel);
}

void DfuDriver::set_trace_writer(TraceWriter writer) {
    state_->trace_writer = std::move(writer);
}

// Takes the driver by value and hands its current transport back to the caller, which may be a
// link opened by a reconnect.
std::shared_ptr<transport::Transport> DfuDriver::into_transport(DfuDriver driver) {
    return std::move(driver.state_->transport);
}

// Takes the driver by value, fills the fields that run sets, and runs the loop. However the loop
// ends, it then closes all three receivers and disconnects the current transport.
rt::Task<void> DfuDriver::run(DfuDriver driver, transport::Inbound inbound,
                              rt::mpsc::Receiver<OutsideEvent> events,
                              std::shared_ptr<DfuSink> sink,
                              std::shared_ptr<Reconnector> reconnector) {
    auto& s = *driver.state_;
    s.inbound = std::move(inbound);
    s.outside = std::move(events);
    s.sink = std::move(sink);
    s.reconnector = std::move(reconnector);
    co_await s.run_loop();
    s.inbound.close();
    s.outside.close();
    s.own.second.close();
    (void)co_await s.transport->disconnect();
}

}  // namespace tovra_app_lib::gaia_runtime::dfu
