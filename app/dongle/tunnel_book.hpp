#pragma once
// What must outlive one tunnel link or session, per dongle: the gate that lets one task at a time
// open the tunnel or read its target again, the current tunnel link, and the headset update's
// lease on the tunnel with its heartbeat. Lock order: the book lock, then a link's own locks;
// no lock is held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dongle/records.hpp"
#include "dongle/tunnel/link.hpp"
#include "tovra/runtime/sync.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra_app_lib::dongle {

// The failure of taking a lease: the link's, or the dongle's refusal with its code.
class LeaseError {
  public:
    static LeaseError transport(tunnel::TransportError e) { return LeaseError(std::move(e)); }
    static LeaseError refused(std::uint8_t code) { return LeaseError(code); }

    bool is_refused() const { return !transport_.has_value(); }
    std::uint8_t code() const { return code_; }
    // Only when !is_refused().
    const tunnel::TransportError& transport_error() const { return *transport_; }
    // The transport error's own text, or "BEGIN refused (0x19)".
    std::string message() const;

    bool operator==(const LeaseError&) const = default;

  private:
    explicit LeaseError(tunnel::TransportError e) : transport_(std::move(e)) {}
    explicit LeaseError(std::uint8_t code) : code_(code) {}
    std::optional<tunnel::TransportError> transport_;
    std::uint8_t code_ = 0;
};

struct LeaseTimings {
    std::chrono::steady_clock::duration heartbeat_every = std::chrono::seconds(5);
    // How long BEGIN's CONTROL_COMPLETE is awaited before the lease page decides.
    std::chrono::steady_clock::duration completion_wait = std::chrono::seconds(20);
};

struct UpgradeLease {
    std::shared_ptr<tunnel::Link> link;
    std::shared_ptr<std::atomic<bool>> alive;  // the heartbeat runs while it is set
    std::uint32_t lease_id = 0;
    std::uint8_t route = 1;  // 1 classic, 2 LE, from the link's stored target view

    static UpgradeLease make(std::shared_ptr<tunnel::Link> link, std::uint32_t lease_id);
};

// Takes a lease on the link for its current session: the lease id, or why not.
tovra::rt::Task<std::expected<std::uint32_t, LeaseError>> begin_lease(
    std::shared_ptr<tunnel::Link> link, LeaseTimings timings = {});

// The lease's heartbeat, a task that ends at the first tick that finds the lease stopped, the
// link gone or closed.
tovra::rt::Task<void> lease_heartbeat(std::weak_ptr<tunnel::Link> link,
                                      std::shared_ptr<std::atomic<bool>> alive,
                                      std::uint32_t lease_id, tovra::rt::Duration every);

using Gate = tovra::rt::AsyncMutex<std::monostate>;

class TunnelBook : public std::enable_shared_from_this<TunnelBook> {
  public:
    explicit TunnelBook(tovra::rt::Runtime& runtime, LeaseTimings timings = {})
        : runtime_(&runtime), timings_(timings) {}

    std::shared_ptr<Gate> gate(const DeviceId& id);
    void register_link(const DeviceId& id, const std::shared_ptr<tunnel::Link>& link);
    std::shared_ptr<tunnel::Link> open_link(const DeviceId& id);
    std::optional<tunnel::TargetView> opened_target(const DeviceId& id);
    bool lease_active(const DeviceId& id);
    bool lease_lost(const DeviceId& id);
    // A copy of the entry's lease, none without one.
    std::optional<UpgradeLease> lease(const DeviceId& id);
    // Stores the lease (replacing one held before) and starts its heartbeat.
    void store_lease(const DeviceId& id, UpgradeLease lease);

    tovra::rt::Task<std::optional<tunnel::TargetView>> refresh_opened_target(DeviceId id);
    tovra::rt::Task<std::expected<void, LeaseError>> relet_lease(
        DeviceId id, std::shared_ptr<tunnel::Link> link);
    tovra::rt::Task<void> end_lease(DeviceId id);

    // Takes the lease out of the book and stops its heartbeat, without waiting.
    std::optional<UpgradeLease> take_lease(const DeviceId& id);

    tovra::rt::Runtime& runtime() const { return *runtime_; }
    const LeaseTimings& timings() const { return timings_; }

  private:
    struct Entry {
        std::weak_ptr<tunnel::Link> link;
        std::shared_ptr<Gate> gate = std::make_shared<Gate>();
        std::optional<UpgradeLease> lease;
    };
    Entry& entry(const DeviceId& id);  // under mutex_
    void spawn_heartbeat(const UpgradeLease& lease);

    tovra::rt::Runtime* runtime_;
    LeaseTimings timings_;
    std::mutex mutex_;
    std::map<DeviceId, Entry> entries_;
};

// Sends END for a lease already out of the book and logs how it went.
tovra::rt::Task<void> send_end(UpgradeLease lease);

// Ends the lease when dropped without end(): the lease leaves the book at once and END follows
// from a task when a runtime is at hand; otherwise the dongle's time-to-live ends it.
class LeaseGuard {
  public:
    LeaseGuard(std::shared_ptr<TunnelBook> book, DeviceId device_id)
        : book_(std::move(book)), device_id_(device_id) {}
    LeaseGuard(LeaseGuard&& other) noexcept
        : book_(std::move(other.book_)), device_id_(other.device_id_), ended_(other.ended_) {
        other.ended_ = true;
    }
    LeaseGuard& operator=(LeaseGuard&&) = delete;
    LeaseGuard(const LeaseGuard&) = delete;
    ~LeaseGuard();

    tovra::rt::Task<void> end() &&;

  private:
    std::shared_ptr<TunnelBook> book_;
    DeviceId device_id_;
    bool ended_ = false;
};

}  // namespace tovra_app_lib::dongle
