/*
 * Forwards one session's state to the webview as page events. run() first sends the status taken
 * by Sources::of, and the whole snapshot if that status is ready. It then loops on a biased select
 * over the status watch, the update broadcast and the snapshot watch, and turns each wake-up into
 * an event through UiEmitter. A snapshot change is sent whole only when its Shape differs from the
 * last one sent, and never while the page was last told the session is handshaking; a lagging
 * update stream is answered with a whole snapshot. The task ends on an ended status or when the
 * session drops its status or update sender.
 */
#include "headset/session_forwarder.hpp"

#include <exception>
#include <variant>

#include "tovra/device/records.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/select.hpp"

namespace tovra_app_lib::session::forward {

namespace rt = tovra::rt;

namespace {

// What decides whether a changed snapshot is sent whole.
struct Shape {
    bool live_polling = false;
    std::optional<tovra::device::Model> model;
    std::optional<tovra::device::GateResult> gate;

    // Takes only the three fields that same_shape compares; a change confined to any other
    // snapshot field is not sent from the snapshot branch of run.
    static Shape of(const DeviceSnapshot& s) {
        return Shape{s.live_polling, s.model, s.firmware_gate};
    }
};

// Two absent gates are equal and one absent gate is unequal. Present gates compare blocked, then
// minimum by the same absent/present rule, so {blocked=false, no minimum} differs from
// {blocked=false, some minimum}. No other GateResult field is compared.
bool same_gate(const std::optional<tovra::device::GateResult>& a,
               const std::optional<tovra::device::GateResult>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    if (a->blocked != b->blocked) {
        return false;
    }
    if (!a->minimum || !b->minimum) {
        return !a->minimum && !b->minimum;
    }
    return *a->minimum == *b->minimum;
}

bool same_shape(const Shape& a, const Shape& b) {
    return a.live_polling == b.live_polling && a.model == b.model && same_gate(a.gate, b.gate);
}

// skipped is the count of updates the broadcast receiver missed. The caller follows this with a
// whole snapshot, because the lost updates cannot be replayed.
void lagged(std::uint64_t skipped) {
    tovra::log::warn(log_target, "device update stream lagged; resending snapshot",
                     {{"skipped", std::to_string(skipped)}});
}

}  // namespace

// ordered_json keeps insertion order, so sessionId and deviceId always come first, followed by
// whatever write_json adds.
nlohmann::ordered_json status_event_json(std::uint64_t session_id, std::string_view device_id,
                                         const SessionStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sessionId"] = session_id;
    out["deviceId"] = std::string(device_id);
    status.write_json(out);
    return out;
}

// build() runs inside the try, so an exception while building the JSON is caught just like one
// from emit. A false return and an exception both end in a single warning and are not rethrown, so
// a failed event never stops the forwarder.
template <class Build>
void UiEmitter::deliver(std::string_view event, Build build) const {
    std::string error;
    try {
        if (!app_->emit(event, build())) {
            error = "the shell refused the event";
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        tovra::log::warn(log_target, "could not emit an event to the webview",
                         {{"event", std::string(event)}, {"error", error}});
    }
}

void UiEmitter::emit_event(std::string_view event, const SessionStatus& status,
                           std::uint64_t session_id, std::string_view device_id) const {
    // The lambda captures by reference; this is safe only because deliver calls it before
    // returning.
    deliver(event, [&] { return status_event_json(session_id, device_id, status); });
}

void UiEmitter::emit_event(std::string_view event, const DeviceSnapshot& snapshot) const {
    deliver(event, [&] { return snapshot.to_json(); });
}

void UiEmitter::emit_event(std::string_view event,
                           const tovra::device::DeviceUpdate& update) const {
    deliver(event, [&] { return tovra::device::to_json(update); });
}

void emit_status(tovra::shell::AppHandle& app, std::uint64_t session_id, std::string_view device_id,
                 const SessionStatus& status) {
    UiEmitter(app).emit_event(status_event, status, session_id, device_id);
}

// ui and src are taken by value so the coroutine frame owns the receivers for as long as the task
// runs.
rt::Task<void> run(UiEmitter ui, Sources src) {
    const SessionStatus initial = src.initial;
    // The shape of the snapshot read in Sources::of is the baseline. Releasing the snapshot
    // afterwards keeps the frame from holding that value until the task ends.
    Shape last = Shape::of(*src.initial_snapshot);
    src.initial_snapshot.reset();
    ui.emit_event(status_event, initial, src.session_id, src.device_id);
    // A plain borrow leaves the seen mark alone. A snapshot change made since Sources::of
    // therefore still wakes the loop, where it is sent only if its shape differs from this one.
    if (initial.is(SessionStatus::Kind::Ready)) {
        auto snap = src.snapshot.borrow();
        last = Shape::of(*snap);
        ui.emit_event(snapshot_event, *snap);
    }
    // A session already ended when the forwarder starts gets its final status and nothing more.
    if (initial.is_ended()) {
        co_return;
    }
    bool snapshot_open = true;
    // The status the page was last sent. A snapshot change is judged against it, not against
    // the session's current status: that one may already be a later "lost" not yet sent, and a
    // snapshot taken during the handshake must not reach the page ahead of it.
    bool page_in_handshake = initial.is(SessionStatus::Kind::Handshaking);
    for (;;) {
        // Rebuilt on each pass because the select consumes it. It stays empty once the snapshot
        // channel has reported closing.
        std::optional<rt::watch::Receiver<SharedSnapshot>::ChangedSource> snapshot_source;
        if (snapshot_open) {
            snapshot_source.emplace(src.snapshot.changed_source());
        }
        // Arguments are in priority order: a status change is taken before a pending update or
        // snapshot change. A snapshot therefore cannot overtake the status that explains it.
        auto ev = co_await rt::select(rt::biased, src.status.changed_source(),
                                      src.updates.recv_source(), std::move(snapshot_source));
        if (ev.index() == 0) {
            if (!std::get<0>(ev)) {
                co_return;  // the session dropped its status sender
            }
            // borrow_and_update marks this status seen, so the same change does not wake the loop
            // again.
            const SessionStatus status = src.status.borrow_and_update();
            ui.emit_event(status_event, status, src.session_id, src.device_id);
            page_in_handshake = status.is(SessionStatus::Kind::Handshaking);
            // On ready, the whole snapshot goes out right after the status and resets the
            // baseline. borrow_and_update also consumes any pending snapshot change, so it is not
            // judged a second time.
            if (status.is(SessionStatus::Kind::Ready)) {
                auto snap = src.snapshot.borrow_and_update();
                last = Shape::of(*snap);
                ui.emit_event(snapshot_event, *snap);
            }
            if (status.is_ended()) {
                co_return;
            }
        } else if (ev.index() == 1) {
            auto& item = std::get<1>(ev);
            if (item) {
                ui.emit_event(update_event, *item);
            } else if (item.error().is_lagged()) {
                lagged(item.error().missed);
                auto snap = src.snapshot.borrow_and_update();
                last = Shape::of(*snap);
                ui.emit_event(snapshot_event, *snap);
            } else {
                co_return;  // the session dropped its update sender
            }
        } else {
            // The snapshot sender is gone, but status and updates keep flowing. Watching stops so
            // a closed source does not wake the loop on every pass.
            if (!std::get<2>(ev)) {
                snapshot_open = false;
                continue;
            }
            // The change is marked seen even when it is skipped. Otherwise the same change would
            // wake the select again at once.
            auto snap = src.snapshot.borrow_and_update();
            if (page_in_handshake) {
                continue;  // the ready status that ends the handshake brings the whole snapshot
            }
            const Shape now = Shape::of(*snap);
            // For example, if live_polling goes from false to true with the same model and gate,
            // the snapshot is sent and becomes the new baseline. A change that leaves all three
            // fields equal sends nothing.
            if (!same_shape(now, last)) {
                last = now;
                ui.emit_event(snapshot_event, *snap);
            }
        }
    }
}

Sources Sources::of(const SessionHandle& handle) {
    Sources src;
    src.session_id = handle.id;
    src.device_id = handle.device_id;
    // The subscription comes before the status is read, so any update published after the initial
    // status is also received.
    src.updates = handle.updates.subscribe();
    src.status = handle.status;
    src.snapshot = handle.snapshot;
    // Both receivers mark their current value seen here, so run() starts from these values and
    // wakes only on later changes.
    src.initial = src.status.borrow_and_update();
    src.initial_snapshot = src.snapshot.borrow_and_update();
    return src;
}

rt::JoinHandle<void> spawn_forwarder(tovra::shell::AppHandle& app, const SessionHandle& handle) {
    // Sources::of is evaluated before spawn, on the caller's thread, so the initial status and
    // snapshot are the ones current at this call.
    return app.runtime().spawn(run(UiEmitter(app), Sources::of(handle)));
}

}  // namespace tovra_app_lib::session::forward
