#pragma once
// The connection and upgrade record shared by the connection and update commands: an async mutex
// over AppStateInner. A task that also needs the SessionManager lock takes this one first; a task
// that needs the confirmation slot's lock as well takes it inside this one, never the other way.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tovra/protocol/upgrade.hpp"
#include "tovra/runtime/mpsc.hpp"
#include "tovra/runtime/sync.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::rt {
class Runtime;
}

namespace tovra_app_lib {

// The user's answer to a question the update driver asked.
struct DfuConfirm {
    tovra::protocol::vmu::ConfirmKind kind = tovra::protocol::vmu::ConfirmKind::TransferComplete;
    bool proceed = false;
};

// What reaches the update driver's task from outside it.
using DfuEvent = std::variant<DfuConfirm>;

// The bound of the driver's event queue.
inline constexpr std::size_t dfu_event_capacity = 64;

// The running (or last) headset update as seen from outside its task. Dropping it leaves the task
// running; only the sender and the share of the notification go.
struct DfuHandle {
    tovra::rt::mpsc::Sender<DfuEvent>
        events;                // the driver's event queue; closed once the driver ended
    tovra::rt::Notify cancel;  // wakes the driver's wait, or its next one
    tovra::rt::JoinHandle<void> task;

    // True once the update task has ended (a finished handle counts as no update).
    bool is_finished() const { return task.is_finished(); }

    // Wakes `cancel` once, then waits for the task within `limit`; past it the task is aborted and
    // the answer is true. Any end of the task, a failure included, counts as stopped.
    static tovra::rt::Task<bool> cancel_and_join(DfuHandle handle, tovra::rt::Duration limit);
};

// The headset remembered as connected, as the firmware update needs it.
struct DeviceInfo {
    std::string id;
    std::string name;
    std::string model;  // the firmware model slug ("hqz703", "hqz40") or empty
    std::string firmware;
    std::uint8_t battery = 0;
    bool operator==(const DeviceInfo&) const = default;
};

// The confirmation the interface was last asked for during a headset update.
using ConfirmSlot = tovra::rt::AsyncMutex<std::optional<tovra::protocol::vmu::ConfirmKind>>;

using StagedFirmware = std::shared_ptr<const std::vector<std::uint8_t>>;

struct AppStateInner {
    std::optional<DeviceInfo>
        device;  // the connected headset, from its connect to the next disconnect
    std::shared_ptr<ConfirmSlot> confirm_slot = std::make_shared<ConfirmSlot>();
    std::optional<DfuHandle> upgrade;  // the running or last headset update
    StagedFirmware staged_firmware;    // the file stage_firmware_file kept; replaced, not cleared
    bool preparing = false;            // start_upgrade is preparing an update
    bool cancel_requested = false;     // the preparation is to stop
    std::uint64_t preparation = 0;     // counts preparations, so a late guard knows its own
    std::uint64_t disconnects = 0;     // counts disconnects, for a connect setting up its session
    std::set<std::string> discovered_ids;  // normalised ids of the last discovery

    // True while a headset update is being prepared or its task has not finished.
    bool upgrade_running() const { return preparing || (upgrade && !upgrade->is_finished()); }

    // Starts a preparation on the locked record: the last handle goes (its task keeps running), and
    // so does any question an earlier update left in the slot, or a later abort would answer it.
    // Answers the preparation's number for its PreparingGuard.
    tovra::rt::Task<std::uint64_t> begin_preparing();
};

using AppState = tovra::rt::AsyncMutex<AppStateInner>;

// Ends a preparation that installed no handle, whichever way the update command leaves. Made right
// after begin_preparing with the number it answered.
class PreparingGuard {
  public:
    PreparingGuard(AppState& state, tovra::rt::Runtime& runtime, std::uint64_t preparation)
        : state_(&state), runtime_(&runtime), preparation_(preparation) {}
    PreparingGuard(const PreparingGuard&) = delete;
    PreparingGuard& operator=(const PreparingGuard&) = delete;
    ~PreparingGuard();

  private:
    AppState* state_;
    tovra::rt::Runtime* runtime_;
    std::uint64_t preparation_;
};

// Waits for the lock and answers whether an abort arrived during the preparation.
tovra::rt::Task<bool> cancel_requested(AppState& state);

// True while a headset update may be running: AppState is held by another task at this instant,
// or, with the lock tried and taken, an update is being prepared or its task has not finished.
// Never waits.
bool headset_upgrade_active_now(AppState& state);

}  // namespace tovra_app_lib
