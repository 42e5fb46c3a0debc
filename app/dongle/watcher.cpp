// The dongle service's watcher and what it is built from: the listing, the attach and detach
// pass, control sessions started, stopped and restarted, target views kept current, and the
// version query of a newly attached dongle.
#include <set>

#include "dongle/firmware_source.hpp"
#include "dongle/service.hpp"
#include "dongle/service_shared.hpp"
#include "dongle/tunnel/link.hpp"
#include "dongle/tunnel_book.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::dongle {

namespace {

// Log target shared by every record of the watcher, so its messages sort with the rest of the
// dongle service.
constexpr std::string_view watcher_log = "tovra_app_lib::dongle::service";
using Clock = std::chrono::steady_clock;

// Spelled-out booleans for the structured log fields of set_target.
std::string yes_no(bool b) {
    return b ? "true" : "false";
}

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    // Walks the bytes once; each step either copies one whole valid sequence or emits U+FFFD and
    // advances a single byte, so the loop always makes progress and ends at bytes.size().
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        std::size_t n = 0;  // continuation bytes
        std::uint32_t min = 0;
        // ASCII is copied as is and needs no checks.
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // The lead byte fixes how many continuation bytes follow and the smallest code point that
        // length may encode; lone continuation bytes and leads 0xF8..0xFF leave n at 0 and fail
        // below.
        if ((b & 0xE0) == 0xC0) {
            n = 1;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 2;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 3;
            min = 0x10000;
        }
        // The whole sequence must fit: its last continuation byte sits at i + n, which must be a
        // valid index.
        bool ok = n > 0 && i + n < bytes.size();
        // Keeps the payload bits of the lead byte: 0x1F for two-byte, 0x0F for three-byte, 0x07
        // for four-byte sequences. Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        std::uint32_t cp = b & (0x3Fu >> n);
        for (std::size_t k = 1; ok && k <= n; ++k) {
            // A byte that is not 10xxxxxx ends the check; the loop condition stops at the next
            // step, and the partly built cp no longer matters.
            if ((bytes[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (bytes[i + k] & 0x3Fu);
        }
        // Rejects overlong forms (below min), values past U+10FFFF and UTF-16 surrogates, so the
        // output is always valid UTF-8.
        ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (ok) {
            out.append(reinterpret_cast<const char*>(&bytes[i]), n + 1);
            i += n + 1;
        } else {
            // Only the bad lead byte is replaced; its would-be continuations are rescanned.
            // Example: E2 82 41 yields U+FFFD, U+FFFD (the lone 82), then "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// An unknown version still yields text: a FirmwareState with no version, rendered by ipc::debug.
std::string firmware_text(const std::optional<DongleVersion>& v) {
    ipc::FirmwareState state;
    if (v) state.version = ipc::FirmwareState::Version{v->major, v->minor};
    return ipc::debug(state);
}

// Two views that both report no target are equal when their capability bits agree.
bool same_view(const tunnel::TargetView& a, const tunnel::TargetView& b) {
    // A view counts as having no target when the target is absent or not offered.
    const bool none_a = !a.target || !a.target->offered;
    const bool none_b = !b.target || !b.target->offered;
    // Without a target, differences in the other target fields do not count, so set_target neither
    // logs nor republishes for them.
    if (none_a && none_b) return a.caps == b.caps;
    return a == b;
}

}  // namespace

// Without a runtime nothing can be spawned or slept on, so the watcher ends at once.
tovra::rt::Task<void> DongleService::run_watcher() {
    if (!runtime_) {
        tovra::log::debug(watcher_log, "dongle watcher: no runtime, nothing to watch");
        co_return;
    }
    // The watcher shares the service for as long as it runs.
    const auto keep = weak_from_this().lock();
    // The loop has no exit of its own; the pass order matters: attach and detach first, then
    // restart ended control sessions of what is attached, then re-read targets marked stale.
    for (;;) {
        co_await poll_once();
        co_await revive_controls();
        co_await refresh_targets();
        co_await tovra::rt::sleep(options_.pause);
    }
}

tovra::rt::Task<std::vector<DongleSummaryRaw>> DongleService::enumerate() {
    // Named before the await: g++ 12 destroys a capturing temporary twice.
    auto job = [backend = backend_] { return backend->enumerate(); };
    try {
        // The listing is a blocking backend call, run on the blocking pool; the lambda holds its
        // own copy of the backend pointer.
        co_return co_await runtime_->spawn_blocking(std::move(job));
    } catch (const std::exception&) {
        // A failed listing lists nothing.
    }
    co_return std::vector<DongleSummaryRaw>{};
}

// Runs entirely under the state lock. Entries missing from the listing are removed together with
// their plan and reported gone; listed entries that are new or flagged for reattach are reported
// fresh.
DongleService::Diff DongleService::diff(const std::vector<DongleSummaryRaw>& raws) {
    std::set<DeviceId> seen;
    for (const auto& r : raws) seen.insert(r.device_id);
    Diff out;
    std::lock_guard lock(state_mutex_);
    for (auto it = state_.attached.begin(); it != state_.attached.end();) {
        if (seen.contains(it->first)) {
            ++it;
            continue;
        }
        out.gone.push_back(it->first);
        state_.planned.erase(it->first);
        it = state_.attached.erase(it);
    }
    for (const auto& r : raws) {
        auto it = state_.attached.find(r.device_id);
        // A reattach entry is reported fresh again, so poll_once queries its version anew and
        // replaces its record.
        if (it == state_.attached.end() || it->second.reattach) out.fresh.push_back(r);
    }
    return out;
}

tovra::rt::Task<void> DongleService::poll_once() {
    // Checked before and after taking the gate: an update can start while this pass waits for it,
    // and the pass then leaves the dongles alone.
    if (running()) co_return;
    // The gate stays held for the whole pass, so a firmware check that needs a version query waits
    // until attach and detach are done.
    auto gate = co_await watch_gate_.lock();
    if (running()) co_return;
    auto raws = co_await enumerate();
    const Diff changes = diff(raws);
    for (const auto& id : changes.gone) {
        tovra::log::info(watcher_log, "dongle detached", {{"device_id", id.to_string()}});
        // The control session and its live, target and stale entries are gone before listeners
        // hear of the detach.
        co_await stop_control(id);
        shared_->emit(ipc::Detached{id.to_string()});
    }
    for (const auto& entry : changes.fresh) {
        const DeviceId id = entry.device_id;
        // The version is asked before the lock is taken; a failed query stores no firmware, and a
        // later check has to ask again.
        auto version = co_await query(id);
        ipc::DongleSummary summary_now;
        {
            std::lock_guard lock(state_mutex_);
            Attached a;
            a.product = entry.product;
            a.firmware = version;
            // Each attach takes a new generation from the counter, so a re-attached dongle differs
            // from its earlier record even with the same id.
            a.generation = ++state_.attach_counter;
            a.control = entry.control;
            a.tunnel = entry.tunnel;
            summary_now = summary(id, a, std::nullopt);
            // Replaces any earlier record, which clears its reattach flag; the erase below drops a
            // plan made against the earlier attach.
            state_.attached[id] = std::move(a);
            state_.planned.erase(id);
        }
        tovra::log::info(watcher_log, "dongle attached",
                         {{"device_id", id.to_string()},
                          {"product", entry.product.value_or("")},
                          {"firmware", firmware_text(version)}});
        shared_->emit(ipc::Attached{std::move(summary_now)});
        // Only dongles listed with a control collection get a session.
        if (entry.control) co_await start_control(id, entry.tunnel);
    }
}

tovra::rt::Task<void> DongleService::revive_controls() {
    if (running()) co_return;
    // Candidates are copied out under the state lock so that no lock is held across the awaits
    // below.
    std::vector<std::pair<DeviceId, bool>> candidates;
    {
        std::lock_guard lock(state_mutex_);
        for (const auto& [id, a] : state_.attached) {
            if (a.control) candidates.emplace_back(id, a.tunnel);
        }
    }
    for (const auto& candidate : candidates) {
        const DeviceId id = candidate.first;
        const bool tunnel = candidate.second;
        bool needs = true;
        {
            std::lock_guard lock(controls_mutex_);
            // A session is needed when there is none or when its handle reports it ended.
            if (auto it = controls_.find(id); it != controls_.end()) needs = it->second->ended();
        }
        if (!needs) continue;
        const auto last = control_started(id);
        // Restarts are spaced by restart_after from the last attempt, failed ones included, since
        // start_control records the time before opening. With 300 ms, a dongle whose open keeps
        // failing is retried at most about every 300 ms.
        if (last && Clock::now() - *last < options_.restart_after) continue;
        tovra::log::info(watcher_log, "restarting the dongle control session",
                         {{"device_id", id.to_string()}});
        co_await start_control(id, tunnel);
    }
}

tovra::rt::Task<void> DongleService::start_control(DeviceId id, bool tunnel) {
    // Any earlier session of the id is stopped and joined first, so at most one session per id
    // exists.
    co_await stop_control(id);
    {
        std::lock_guard lock(started_mutex_);
        // Stamped before the running check and the open, so every attempt counts for
        // revive_controls' spacing.
        control_started_[id] = Clock::now();
    }
    if (running()) co_return;
    auto job = [backend = backend_, id] { return backend->open_reports(id, false); };
    std::expected<std::unique_ptr<tovra::dongle_hid::ReportLink>, LinkError> opened =
        std::unexpected(LinkError::not_found());
    try {
        // The open is blocking and runs on the pool; an exception there ends the attempt with a
        // warning and no session.
        opened = co_await runtime_->spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        tovra::log::warn(watcher_log, "dongle control open task failed",
                         {{"device_id", id.to_string()}, {"error", e.what()}});
        co_return;
    }
    if (!opened) {
        tovra::log::warn(watcher_log, "dongle control collection did not open",
                         {{"device_id", id.to_string()}, {"error", opened.error().debug()}});
        co_return;
    }
    // Checked again after the blocking open, because an update may have started meanwhile; the
    // opened link is simply dropped.
    if (running()) {
        tovra::log::info(watcher_log, "dongle update started; control session not started",
                         {{"device_id", id.to_string()}});
        co_return;  // the link closes as it goes
    }
    auto shared = shared_;
    // Captures the shared state rather than the service. Each live record is rendered with the
    // current target view, stored as the latest live entry and emitted; tunnel dongles are also
    // marked stale so the next refresh_targets pass re-reads their target. Each mutex is taken
    // alone, never nested.
    control::OnLive on_live = [shared, id, tunnel](const control::Live& record) {
        std::optional<tunnel::TargetView> view;
        {
            std::lock_guard lock(shared->targets_mutex);
            if (auto it = shared->targets.find(id); it != shared->targets.end()) view = it->second;
        }
        auto dto = live::to_dto_with(record, id, tunnel, view ? &*view : nullptr);
        {
            std::lock_guard lock(shared->live_mutex);
            shared->live[id] = dto;
        }
        shared->emit(ipc::LiveEvent{std::move(dto)});
        if (tunnel) {
            std::lock_guard lock(shared->stale_mutex);
            shared->stale.insert(id);
        }
    };
    auto handle = control::ControlHandle::spawn(*runtime_, std::move(*opened), options_.timings,
                                                std::move(on_live), options_.session);
    if (!handle) {
        tovra::log::warn(watcher_log, "dongle control thread did not start",
                         {{"device_id", id.to_string()}, {"error", handle.error()}});
        co_return;
    }
    tovra::log::info(watcher_log, "dongle control session started",
                     {{"device_id", id.to_string()}});
    std::lock_guard lock(controls_mutex_);
    // The handle is stored last, only after the session really started; a failed start leaves no
    // entry, so revive_controls tries again.
    controls_[id] = std::move(*handle);
}

tovra::rt::Task<void> DongleService::stop_control(DeviceId id) {
    std::shared_ptr<control::ControlHandle> handle;
    {
        std::lock_guard lock(controls_mutex_);
        if (auto it = controls_.find(id); it != controls_.end()) {
            // The handle is taken out under the lock, and the cancel and join happen after
            // releasing it, so other callers are not blocked on the join.
            handle = std::move(it->second);
            controls_.erase(it);
        }
    }
    if (handle) {
        // Cancels the session, then waits for its task to end, if the handle still has one to
        // give.
        handle->cancel().cancel();
        if (auto task = handle->take_task()) (void)co_await task->join();
    }
    {
        // The per-id live, target, stale and deferred entries are cleared even when there was no
        // session, so nothing published outlives the dongle.
        std::lock_guard lock(shared_->live_mutex);
        shared_->live.erase(id);
    }
    {
        std::lock_guard lock(shared_->targets_mutex);
        shared_->targets.erase(id);
    }
    {
        std::lock_guard lock(shared_->stale_mutex);
        shared_->stale.erase(id);
    }
    std::lock_guard lock(deferred_mutex_);
    deferred_targets_.erase(id);
}

void DongleService::set_target(const DeviceId& id, const tunnel::TargetView& view) {
    std::optional<tunnel::TargetView> old;
    {
        std::lock_guard lock(shared_->targets_mutex);
        // Inserts the first view of an id, else swaps in the new one and keeps the old for
        // comparison.
        auto [it, fresh] = shared_->targets.try_emplace(id, view);
        if (!fresh) {
            old = std::exchange(it->second, view);
        }
    }
    // An unchanged view, as same_view judges it, is neither logged nor republished.
    if (old && same_view(*old, view)) return;
    if (view.target && view.target->offered) {
        const auto& t = *view.target;
        tovra::log::info(watcher_log, "dongle control target",
                         {{"device_id", id.to_string()},
                          {"valid", yes_no(t.offered)},
                          {"route", std::to_string(t.route)},
                          {"can_attempt", yes_no(t.ready)},
                          {"reason", std::to_string(t.reason)},
                          {"upgrade", yes_no(t.upgrade)}});
    }
    // The latest record the control session published, if there is a session.
    std::optional<control::Live> published;
    {
        std::lock_guard lock(controls_mutex_);
        if (auto it = controls_.find(id); it != controls_.end())
            published = it->second->live().borrow();
    }
    bool tunnel = false;
    {
        std::lock_guard lock(state_mutex_);
        if (auto it = state_.attached.find(id); it != state_.attached.end())
            tunnel = it->second.tunnel;
    }
    // With no session there is nothing to redraw; the stored target is used by the session's next
    // live record.
    if (!published) return;
    auto dto = live::to_dto_with(*published, id, tunnel, &view);
    {
        std::lock_guard lock(shared_->live_mutex);
        shared_->live[id] = dto;
    }
    shared_->emit(ipc::LiveEvent{std::move(dto)});
}

// Re-reads the targets of stale dongles. A dongle with an open tunnel is deferred until its tunnel
// count drops to zero and then refreshed once.
tovra::rt::Task<void> DongleService::refresh_targets() {
    if (running()) co_return;
    std::set<DeviceId> dirty;
    {
        std::lock_guard lock(shared_->stale_mutex);
        // Swapping takes every stale mark and leaves the shared set empty; marks set during this
        // pass wait for the next one.
        dirty.swap(shared_->stale);
    }
    std::set<DeviceId> busy;
    {
        std::lock_guard lock(*tunnel_mutex_);
        for (const auto& [id, n] : *tunnel_counts_) {
            if (n > 0) busy.insert(id);
        }
    }
    {
        // Ids deferred in an earlier pass are refreshed now if no longer busy. Example: count 1 in
        // this pass puts the id in the deferred set; count 0 in the next pass moves it into dirty
        // and out of that set.
        std::lock_guard lock(deferred_mutex_);
        for (const auto& id : deferred_targets_) {
            if (!busy.contains(id)) dirty.insert(id);
        }
        deferred_targets_ = busy;
    }
    for (const auto& id : dirty) {
        auto record = live_of(id);
        // Only dongles whose live record says tunnel are read.
        if (!record || !record->tunnel) continue;
        std::optional<tunnel::TargetView> view;
        if (tunnel_open(id)) {
            // While a lease is active the book's stored view is used and the link is not asked;
            // otherwise the book reads it again.
            if (book_->lease_active(id)) {
                view = book_->opened_target(id);
            } else {
                view = co_await book_->refresh_opened_target(id);
            }
        } else {
            // No tunnel open: a short-lived link of its own reads the target.
            view = co_await probe_target(id);
        }
        if (view) set_target(id, *view);
    }
}

tovra::rt::Task<std::optional<tunnel::TargetView>> DongleService::probe_target(DeviceId id) {
    // The per-id gate serializes this probe with the book's own use of the dongle.
    auto gate = book_->gate(id);
    auto held = co_await gate->lock();
    std::string failure;
    // An already open link is reused rather than opening a second one.
    if (auto link = book_->open_link(id)) {
        auto viewed = co_await link->view();
        if (viewed) co_return viewed->view;
        failure = viewed.error().message();
    } else if (running()) {
        failure = "dongle update running";
    } else {
        auto job = [backend = backend_, id] { return backend->open_reports(id, true); };
        std::optional<std::expected<std::unique_ptr<tovra::dongle_hid::ReportLink>, LinkError>>
            opened;
        try {
            auto got = co_await runtime_->spawn_blocking(std::move(job));
            opened.emplace(std::move(got));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (opened && !*opened) failure = opened->error().debug();
        // The probe's short-lived link is not counted as an open tunnel: that count means a
        // headset connection through the dongle, which refuses a dongle update. Counted, the read
        // that follows every tunnel's close refused an update started right after a disconnect
        // ("headphones are connected through this dongle"). An update that started while the
        // link opened keeps the dongle to itself, as it does for a headset's tunnel.
        if (opened && *opened && running()) {
            opened->value().reset();
            failure = "dongle update running";
        } else if (opened && *opened) {
            // Starts a link over the opened reports, with the configured link options when there
            // are any.
            auto reports = std::move(**opened);
            auto started = options_.link
                               ? tunnel::Link::start(*runtime_, std::move(reports), *options_.link)
                               : tunnel::Link::start(*runtime_, std::move(reports));
            if (!started) {
                failure = started.error().message();
            } else {
                auto viewed = co_await (*started)->view();
                // The probe link is shut whether or not the view was read.
                co_await (*started)->shut();
                if (viewed) co_return viewed->view;
                failure = viewed.error().message();
            }
        }
    }
    // Every failed path ends here with its reason at debug level and no view, so set_target is not
    // called.
    tovra::log::debug(watcher_log, "dongle target not read",
                      {{"device_id", id.to_string()}, {"error", failure}});
    co_return std::nullopt;
}

tovra::rt::Task<std::optional<DongleVersion>> DongleService::query(DeviceId id) {
    auto opener = backend_->opener();
    auto result =
        co_await tovra::dongle_dfu::query_version(*runtime_, std::move(opener), id, options_.query);
    if (!result) {
        tovra::log::warn(watcher_log, "dongle version query failed",
                         {{"device_id", id.to_string()}, {"error", result.error().debug()}});
        // A failed query is logged and yields no version; the attach goes ahead without firmware.
        co_return std::nullopt;
    }
    const auto& v = *result;
    tovra::log::info(watcher_log, "dongle firmware version",
                     {{"device_id", id.to_string()},
                      {"major", std::to_string(v.major)},
                      {"minor", std::to_string(v.minor)},
                      {"ps_config", std::to_string(v.ps_config)},
                      {"variant", lossy_utf8(v.variant)}});
    co_return v;
}

}  // namespace tovra_app_lib::dongle
