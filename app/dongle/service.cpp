/*
 * Runs the dongle service: it builds it, answers queries about attached dongles, hands out control
 * handles and counts open tunnels. It also builds the process's service from the shell app.
 * Attached state sits under state_mutex_ and live records under shared_->live_mutex. A tunnel's
 * count lives in a mutex and map held by shared pointers, so each TunnelGuard keeps them alive and
 * can lower the count after the link closes. Every entry point that reaches a dongle (control,
 * open_tunnel, selected_peer) first refuses while an update is running, so the update keeps the
 * dongle to itself.
 */
#include "dongle/service.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "diagnostics/build_info.hpp"
#include "dongle/firmware_source.hpp"
#include "dongle/service_shared.hpp"
#include "dongle/tunnel_book.hpp"
#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::dongle {

namespace {
constexpr std::string_view service_log = "tovra_app_lib::dongle::service";
}

// Lowers the open-tunnel count of id. At 1 or below the entry is erased, so tunnel_open finds no
// entry; a missing entry is ignored. Example: two tunnels give a count of 2, the first guard
// leaves 1 and the second erases the entry.
TunnelGuard::~TunnelGuard() {
    std::lock_guard lock(*mutex_);
    auto it = counts_->find(id_);
    if (it == counts_->end()) return;
    if (it->second <= 1) {
        counts_->erase(it);
    } else {
        --it->second;
    }
}

// Closes the link before releasing the guard, so tunnel_open keeps answering true until the link
// itself is gone.
TrackedLink::~TrackedLink() {
    link_.reset();
    guard_.reset();
}

// Has no runtime, sink or firmware service and uses NoHidBackend, so book_ stays empty and no
// dongle is found.
DongleService::DongleService()
    : DongleService(nullptr, std::make_shared<NoHidBackend>(), nullptr, nullptr, {}) {}

DongleService::DongleService(tovra::rt::Runtime& runtime, std::shared_ptr<DongleBackend> backend,
                             std::shared_ptr<EventSink> sink,
                             std::shared_ptr<const FirmwareService> firmware,
                             ServiceOptions options)
    : DongleService(&runtime, std::move(backend), std::move(sink), std::move(firmware),
                    std::move(options)) {}

DongleService::DongleService(tovra::rt::Runtime* runtime, std::shared_ptr<DongleBackend> backend,
                             std::shared_ptr<EventSink> sink,
                             std::shared_ptr<const FirmwareService> firmware,
                             ServiceOptions options)
    : runtime_(runtime),
      firmware_(std::move(firmware)),
      options_(std::move(options)),
      backend_(std::move(backend)),
      sink_(std::move(sink)),
      shared_(std::make_shared<Shared>()),
      tunnel_mutex_(std::make_shared<std::mutex>()),
      tunnel_counts_(std::make_shared<TunnelCounts>()) {
    // Copies the sink into the shared block so code holding only shared_ can emit events.
    shared_->sink = sink_;
    // The TunnelBook needs a runtime, so it exists only when one was given.
    if (runtime_) book_ = std::make_shared<TunnelBook>(*runtime_);
}

DongleService::~DongleService() = default;

DongleService::StateLock DongleService::lock() const {
    // The const_cast lets const callers get a writable State while the returned lock is held.
    return StateLock{std::unique_lock(state_mutex_), const_cast<State*>(&state_)};
}

bool DongleService::running() const {
    std::lock_guard lock(state_mutex_);
    return state_.running.has_value();
}

ipc::DongleSummary DongleService::summary(const DeviceId& id, const Attached& attached,
                                          std::optional<live::DongleLive> live) {
    ipc::DongleSummary s;
    s.device_id = id.to_string();
    s.product = attached.product;
    // Without a reported firmware, version stays none, which the page reads as Unknown.
    if (attached.firmware) {
        s.firmware.version =
            ipc::FirmwareState::Version{attached.firmware->major, attached.firmware->minor};
    }
    s.control = attached.control;
    s.tunnel = attached.tunnel;
    s.live = std::move(live);
    return s;
}

std::vector<ipc::DongleSummary> DongleService::list_dongles() const {
    std::vector<ipc::DongleSummary> out;
    {
        // Takes the state lock, then the live lock; any other path that needs both must take them
        // in the same order.
        std::lock_guard state(state_mutex_);
        std::lock_guard live(shared_->live_mutex);
        for (const auto& [id, attached] : state_.attached) {
            std::optional<live::DongleLive> record;
            if (auto it = shared_->live.find(id); it != shared_->live.end()) record = it->second;
            out.push_back(summary(id, attached, std::move(record)));
        }
    }
    // Sorts by device id text, so the page's order does not follow the map's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
    return out;
}

std::optional<live::DongleLive> DongleService::live_of(const DeviceId& id) const {
    std::lock_guard lock(shared_->live_mutex);
    if (auto it = shared_->live.find(id); it != shared_->live.end()) return it->second;
    return std::nullopt;
}

std::expected<std::shared_ptr<control::ControlHandle>, ApiError> DongleService::control(
    std::string_view command, const DeviceId& id) const {
    if (running()) return std::unexpected(ApiError::make(command, "upgrade_running"));
    {
        std::lock_guard lock(controls_mutex_);
        // Only a handle that has not ended is returned; an ended one answers dongle_no_control.
        if (auto it = controls_.find(id); it != controls_.end() && !it->second->ended()) {
            return it->second;
        }
    }
    // An ended handle stays stored: the watcher replaces it.
    return std::unexpected(ApiError::with(command, "dongle_no_control", id.to_string()));
}

std::vector<HeadsetRoute> DongleService::headset_routes() const {
    std::vector<HeadsetRoute> routes;
    {
        std::lock_guard lock(shared_->live_mutex);
        for (const auto& [id, record] : shared_->live) {
            // Records without a headset route or a peer give no route; a peer without a name gives
            // an empty name.
            if (!record.headset_route || !record.peer) continue;
            HeadsetRoute r;
            r.route = *record.headset_route;
            r.name = record.peer->name.value_or("");
            // The control target's address wins over the peer's own address when both are known.
            if (record.control_target && record.control_target->address) {
                r.address = record.control_target->address;
            } else {
                r.address = record.peer->address;
            }
            routes.push_back(std::move(r));
        }
    }
    std::stable_sort(routes.begin(), routes.end(),
                     [](const auto& a, const auto& b) { return a.route < b.route; });
    return routes;
}

bool DongleService::tunnel_open(const DeviceId& id) const {
    std::lock_guard lock(*tunnel_mutex_);
    auto it = tunnel_counts_->find(id);
    return it != tunnel_counts_->end() && it->second != 0;
}

bool DongleService::upgrade_active() const {
    return running();
}

bool DongleService::upgrade_active_now() const {
    // Does not wait: if the state mutex is held elsewhere, it answers true, treating the busy lock
    // as a running update.
    std::unique_lock lock(state_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    return state_.running.has_value();
}

void DongleService::set_other_upgrade(std::function<bool()> probe) {
    std::lock_guard lock(probe_mutex_);
    // Only the first probe is kept; later calls change nothing.
    if (!other_upgrade_) other_upgrade_ = std::move(probe);
}

bool DongleService::other_upgrade_active() const {
    std::function<bool()> probe;
    {
        std::lock_guard lock(probe_mutex_);
        // Copies the probe under the lock and calls it outside the lock, so the probe may take its
        // own locks or run for a while without blocking set_other_upgrade.
        probe = other_upgrade_;
    }
    return probe && probe();
}

std::unique_ptr<tovra::dongle_hid::ReportLink> DongleService::track_tunnel(
    const DeviceId& id, std::unique_ptr<tovra::dongle_hid::ReportLink> link) {
    {
        std::lock_guard lock(*tunnel_mutex_);
        // The count rises before the link is wrapped; the TunnelGuard in the TrackedLink lowers it
        // again when the link is destroyed.
        ++(*tunnel_counts_)[id];
    }
    return std::make_unique<TrackedLink>(
        std::move(link), std::make_unique<TunnelGuard>(tunnel_mutex_, tunnel_counts_, id));
}

std::expected<std::unique_ptr<tovra::dongle_hid::ReportLink>, LinkError> DongleService::open_tunnel(
    const DeviceId& id) {
    // Checked before opening to save the open, and checked again below, because an update can
    // start during open_reports.
    if (running()) return std::unexpected(LinkError::io("dongle update running"));
    auto opened = backend_->open_reports(id, true);
    if (!opened) return std::unexpected(opened.error());
    auto tracked = track_tunnel(id, std::move(*opened));
    // An update that started while the link opened keeps the dongle to itself.
    if (running()) {
        tracked.reset();
        return std::unexpected(LinkError::io("dongle update running"));
    }
    return tracked;
}

tovra::rt::Task<transport::Result<Address>> DongleService::selected_peer(DeviceId id) {
    using transport::TransportError;
    // A missing or ended control handle, or a running update, ends here as device_unreachable with
    // the ApiError code.
    auto handle = control("tunnel_open", id);
    if (!handle) {
        co_return std::unexpected(
            TransportError::device_unreachable("dongle control: " + handle.error().code));
    }
    auto peer = co_await (*handle)->get_peer();
    if (!peer) {
        co_return std::unexpected(TransportError::connect_failed("GET_PEER: " + peer.error().code +
                                                                 " " + peer.error().detail));
    }
    // A peer without an address, or one that is not connected, counts as no headset.
    if (!peer->address || !peer->connected) {
        co_return std::unexpected(TransportError::device_unreachable("no headset on the dongle"));
    }
    // Only transports 1 and 4 are taken, which the error text calls a Classic link.
    if (peer->transport != 1 && peer->transport != 4) {
        co_return std::unexpected(
            TransportError::device_unreachable("the dongle's headset is not on a Classic link"));
    }
    co_return *peer->address;
}

std::optional<std::chrono::steady_clock::time_point> DongleService::control_started(
    const DeviceId& id) const {
    std::lock_guard lock(started_mutex_);
    if (auto it = control_started_.find(id); it != control_started_.end()) return it->second;
    return std::nullopt;
}

bool DongleService::has_target(const DeviceId& id) const {
    std::lock_guard lock(shared_->targets_mutex);
    return shared_->targets.contains(id);
}

bool DongleService::is_stale(const DeviceId& id) const {
    std::lock_guard lock(shared_->stale_mutex);
    return shared_->stale.contains(id);
}

bool DongleService::is_deferred(const DeviceId& id) const {
    std::lock_guard lock(deferred_mutex_);
    return deferred_targets_.contains(id);
}

namespace {

// Process-wide firmware host settings: install_firmware_host must run before build to take effect.
// Without it, build uses a default FirmwareHostSettings.
std::mutex host_mutex;
std::optional<FirmwareHostSettings> installed_host;

}  // namespace

void install_firmware_host(const FirmwareHostSettings& host) {
    std::lock_guard lock(host_mutex);
    installed_host = host;
}

std::shared_ptr<DongleService> build(tovra::shell::AppHandle& app) {
    std::shared_ptr<DongleBackend> backend;
    // When HID cannot start, the error is logged and NoHidBackend is used, so the service is still
    // built but finds no dongle.
    auto hid = HidBackend::create();
    if (hid) {
        backend = std::move(*hid);
    } else {
        tovra::log::error("tovra_app_lib::dongle", "HID not available: no dongle can be found",
                          {{"error", hid.error()}});
        backend = std::make_shared<NoHidBackend>();
    }
    FirmwareHostSettings host;
    {
        std::lock_guard lock(host_mutex);
        if (installed_host) host = *installed_host;
    }
    // The key is copied out before host is moved into the call; with a key, the overload that
    // takes it is used.
    const auto key = host.key_der;
    auto firmware = key ? build_firmware_service(app, build_info::version, std::move(host), *key)
                        : build_firmware_service(app, build_info::version, std::move(host));
    return std::make_shared<DongleService>(app.runtime(), std::move(backend),
                                           std::make_shared<ShellEventSink>(app),
                                           std::move(firmware));
}

}  // namespace tovra_app_lib::dongle
