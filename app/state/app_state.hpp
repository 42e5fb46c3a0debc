#pragma once
// The connection and upgrade record shared by the connection and update commands: an async mutex
// over AppStateInner. A task that also needs the SessionManager lock takes this one first.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tovra/protocol/upgrade.hpp"
#include "tovra/runtime/sync.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra_app_lib {

// The running (or last) headset update as the commands see it. The update subsystem adds its
// event sender and cancel notification; what every reader needs is the task's handle.
struct DfuHandle {
    tovra::rt::JoinHandle<void> task;

    // True once the update task has ended (a finished handle counts as no update).
    bool is_finished() const { return task.is_finished(); }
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

struct AppStateInner {
    std::optional<DeviceInfo>
        device;  // the connected headset, from its connect to the next disconnect
    std::shared_ptr<ConfirmSlot> confirm_slot = std::make_shared<ConfirmSlot>();
    std::optional<DfuHandle> upgrade;      // the running or last headset update
    bool preparing = false;                // start_upgrade is preparing an update
    bool cancel_requested = false;         // the preparation is to stop
    std::set<std::string> discovered_ids;  // normalised ids of the last discovery

    // True while a headset update is being prepared or its task has not finished.
    bool upgrade_running() const { return preparing || (upgrade && !upgrade->is_finished()); }
};

using AppState = tovra::rt::AsyncMutex<AppStateInner>;

// True while a headset update may be running: AppState is held by another task at this instant,
// or, with the lock tried and taken, an update is being prepared or its task has not finished.
// Never waits.
bool headset_upgrade_active_now(AppState& state);

}  // namespace tovra_app_lib
