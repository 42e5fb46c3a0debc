#pragma once
// The application's one dongle service: which dongles are attached and what firmware they run,
// their control sessions and live records, the tunnel's target views and open tunnel links, the
// dongle update's plan and running state, and the firmware catalogue. Its watcher lists the
// dongles once a pass and keeps all of that current. Every blocking lock here is short and never
// held across a wait; only list_dongles nests two (state, then live), and the dongle update's
// start asks tunnel_open under the state lock (state, then tunnel counts).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/api_error.hpp"
#include "dongle/backend.hpp"
#include "dongle/control/session.hpp"
#include "dongle/decide.hpp"
#include "dongle/records.hpp"
#include "link/transport.hpp"
#include "tovra/dongle_dfu/driver.hpp"
#include "tovra/runtime/cancel.hpp"
#include "tovra/runtime/sync.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib::dongle {

namespace tunnel {
struct LinkTimings;
}

// A headset reachable through an attached dongle.
struct HeadsetRoute {
    std::string route;                   // "dongle:" followed by the dongle id
    std::string name;                    // empty when the dongle does not know it
    std::optional<std::string> address;  // the headset's address, when known

    friend bool operator==(const HeadsetRoute&, const HeadsetRoute&) = default;
};

struct FirmwareService;
class TunnelBook;

// One attached dongle.
struct Attached {
    std::optional<std::string> product;
    std::optional<DongleVersion> firmware;  // none: the version query failed
    std::uint64_t generation = 0;
    bool reattach = false;  // the next pass attaches it anew (after a dongle update)
    bool control = false;   // its control collection was found
    bool tunnel = false;    // its tunnel collection was found
};

struct Running {
    tovra::rt::CancellationToken token;
    DeviceId device_id;
};

struct State {
    std::map<DeviceId, Attached> attached;
    std::map<DeviceId, PlannedUpdate> planned;
    std::optional<Running> running;
    std::uint64_t attach_counter = 0;  // incremented before each value handed out
};

using TunnelCounts = std::map<DeviceId, std::uint32_t>;

// Decrements its dongle's open tunnel count when dropped.
class TunnelGuard {
  public:
    TunnelGuard(std::shared_ptr<std::mutex> mutex, std::shared_ptr<TunnelCounts> counts,
                DeviceId id)
        : mutex_(std::move(mutex)), counts_(std::move(counts)), id_(id) {}
    TunnelGuard(const TunnelGuard&) = delete;
    TunnelGuard& operator=(const TunnelGuard&) = delete;
    ~TunnelGuard();

  private:
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<TunnelCounts> counts_;
    DeviceId id_;
};

// A counted tunnel link: reads and writes go to the owned link; dropping it closes the link
// first, then gives the count back.
class TrackedLink final : public tovra::dongle_hid::ReportLink {
  public:
    TrackedLink(std::unique_ptr<tovra::dongle_hid::ReportLink> link,
                std::unique_ptr<TunnelGuard> guard)
        : link_(std::move(link)), guard_(std::move(guard)) {}
    ~TrackedLink() override;

    std::expected<void, LinkError> write(std::span<const std::uint8_t> report) override {
        return link_->write(report);
    }
    std::expected<std::optional<tovra::dongle_hid::Report>, LinkError> read(
        std::chrono::milliseconds timeout) override {
        return link_->read(timeout);
    }

  private:
    std::unique_ptr<tovra::dongle_hid::ReportLink> link_;
    std::unique_ptr<TunnelGuard> guard_;
};

// Opening a dongle's tunnel collection for a headset connection. Blocking.
class TunnelOpener {
  public:
    virtual ~TunnelOpener() = default;
    virtual std::expected<std::unique_ptr<tovra::dongle_hid::ReportLink>, LinkError> open_tunnel(
        const DeviceId& id) = 0;
};

// The address of the headset a dongle is connected to.
class PeerSource {
  public:
    virtual ~PeerSource() = default;
    virtual tovra::rt::Task<transport::Result<Address>> selected_peer(DeviceId id) = 0;
};

// Every duration of the service; tests shrink them.
struct ServiceOptions {
    control::ControlTimings timings{};
    control::SessionOptions session{};
    // Between two watcher passes.
    std::chrono::steady_clock::duration pause = std::chrono::seconds(1);
    // The least time between two control-session start attempts of a dongle.
    std::chrono::steady_clock::duration restart_after = std::chrono::seconds(5);
    tovra::dongle_dfu::Timings query = tovra::dongle_dfu::Timings::for_query();
    // The temporary tunnel link of a target probe.
    std::shared_ptr<const tunnel::LinkTimings> link;  // none: the link's own
};

class DongleService final : public TunnelOpener,
                            public PeerSource,
                            public std::enable_shared_from_this<DongleService> {
  public:
    // No runtime and no dongles: only the flags and the queries work (rigs of other parts).
    DongleService();
    DongleService(tovra::rt::Runtime& runtime, std::shared_ptr<DongleBackend> backend,
                  std::shared_ptr<EventSink> sink, std::shared_ptr<const FirmwareService> firmware,
                  ServiceOptions options = {});
    ~DongleService() override;

    const std::shared_ptr<DongleBackend>& backend() const { return backend_; }
    const std::shared_ptr<const FirmwareService>& firmware() const { return firmware_; }
    const std::shared_ptr<EventSink>& sink() const { return sink_; }
    // None for a service without a runtime.
    const std::shared_ptr<TunnelBook>& book() const { return book_; }
    const ServiceOptions& options() const { return options_; }
    // Held by the watcher's attach and detach step and by a running dongle update.
    tovra::rt::AsyncMutex<std::monostate>& watch_gate() { return watch_gate_; }

    struct StateLock {
        std::unique_lock<std::mutex> lock;
        State* state;
        State* operator->() const { return state; }
        State& operator*() const { return *state; }
    };
    StateLock lock() const;

    std::vector<ipc::DongleSummary> list_dongles() const;
    std::optional<live::DongleLive> live_of(const DeviceId& id) const;
    // The dongle's running session, or "upgrade_running" / "dongle_no_control".
    std::expected<std::shared_ptr<control::ControlHandle>, ApiError> control(
        std::string_view command, const DeviceId& id) const;
    std::vector<HeadsetRoute> headset_routes() const;
    bool tunnel_open(const DeviceId& id) const;
    bool upgrade_active() const;
    // Never waits: true while the state lock is held elsewhere, else whether an update runs.
    bool upgrade_active_now() const;

    // Keeps the first test for a running headset update; later ones are dropped.
    void set_other_upgrade(std::function<bool()> probe);
    // The probe's answer; false without one.
    bool other_upgrade_active() const;

    std::unique_ptr<tovra::dongle_hid::ReportLink> track_tunnel(
        const DeviceId& id, std::unique_ptr<tovra::dongle_hid::ReportLink> link);
    static ipc::DongleSummary summary(const DeviceId& id, const Attached& attached,
                                      std::optional<live::DongleLive> live);

    std::expected<std::unique_ptr<tovra::dongle_hid::ReportLink>, LinkError> open_tunnel(
        const DeviceId& id) override;
    tovra::rt::Task<transport::Result<Address>> selected_peer(DeviceId id) override;

    // The watcher: passes forever, one pause apart. Spawned once at start-up.
    tovra::rt::Task<void> run_watcher();
    // Attach and detach: one listing, the gone dongles stopped and announced, the new ones
    // queried, announced and started.
    tovra::rt::Task<void> poll_once();
    // Restarts ended or failed sessions at most once per restart interval.
    tovra::rt::Task<void> revive_controls();
    // Reads the target views of the dongles marked stale, and of those whose tunnel closed.
    tovra::rt::Task<void> refresh_targets();
    struct Diff {
        std::vector<DeviceId> gone;
        std::vector<DongleSummaryRaw> fresh;
    };
    Diff diff(const std::vector<DongleSummaryRaw>& raws);
    void set_target(const DeviceId& id, const tunnel::TargetView& view);
    tovra::rt::Task<void> start_control(DeviceId id, bool tunnel);
    tovra::rt::Task<void> stop_control(DeviceId id);
    // The attached dongles; empty when the listing fails.
    tovra::rt::Task<std::vector<DongleSummaryRaw>> enumerate();

    // The dongle's firmware version over its update collection; none after a logged failure.
    tovra::rt::Task<std::optional<DongleVersion>> query(DeviceId id);

    // For tests and start-up: the time of the last control start attempt of a dongle.
    std::optional<std::chrono::steady_clock::time_point> control_started(const DeviceId& id) const;
    // Whether the dongle has an entry in the target views / stale / deferred sets.
    bool has_target(const DeviceId& id) const;
    bool is_stale(const DeviceId& id) const;
    bool is_deferred(const DeviceId& id) const;

    // What the live callback shares with the service.
    struct Shared;

  private:
    DongleService(tovra::rt::Runtime* runtime, std::shared_ptr<DongleBackend> backend,
                  std::shared_ptr<EventSink> sink, std::shared_ptr<const FirmwareService> firmware,
                  ServiceOptions options);
    tovra::rt::Task<std::optional<tunnel::TargetView>> probe_target(DeviceId id);
    bool running() const;

    tovra::rt::Runtime* runtime_ = nullptr;
    std::shared_ptr<const FirmwareService> firmware_;
    ServiceOptions options_;
    std::shared_ptr<DongleBackend> backend_;
    std::shared_ptr<EventSink> sink_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::mutex> tunnel_mutex_;
    std::shared_ptr<TunnelCounts> tunnel_counts_;
    std::shared_ptr<TunnelBook> book_;
    mutable std::mutex state_mutex_;
    State state_;
    tovra::rt::AsyncMutex<std::monostate> watch_gate_;
    mutable std::mutex controls_mutex_;
    std::map<DeviceId, std::shared_ptr<control::ControlHandle>> controls_;
    mutable std::mutex started_mutex_;
    std::map<DeviceId, std::chrono::steady_clock::time_point> control_started_;
    mutable std::mutex deferred_mutex_;
    std::set<DeviceId> deferred_targets_;
    mutable std::mutex probe_mutex_;
    std::function<bool()> other_upgrade_;
};

// Assembles the dongle subsystem over the HID backend, or without dongles when HID cannot be
// started; answers the shared service.
std::shared_ptr<DongleService> build(tovra::shell::AppHandle& app);

struct FirmwareHostSettings;
// For test programs only: the dongle firmware host (base address, CA file) that later builds use
// instead of the build setting. The shipped application never calls it.
void install_firmware_host(const FirmwareHostSettings& host);

}  // namespace tovra_app_lib::dongle
