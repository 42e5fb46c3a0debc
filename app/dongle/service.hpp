#pragma once
// The dongle service as start-up, the exit guard and the connection commands need it: its update
// flags, the probe for a running headset update, the watcher of attached dongles and the headset
// routes through them. This service runs over a backend that finds no dongle.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tovra/runtime/task.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib::dongle {

// A headset reachable through an attached dongle.
struct HeadsetRoute {
    std::string route;                   // "dongle:" followed by the dongle id
    std::string name;                    // empty when the dongle does not know it
    std::optional<std::string> address;  // the headset's address, when known
};

class DongleBackend;
class FirmwareService;

class DongleService {
  public:
    DongleService() = default;
    explicit DongleService(std::shared_ptr<DongleBackend> backend) : backend_(std::move(backend)) {}

    // The HID backend the service lists and opens dongles through (none in bare tests).
    const std::shared_ptr<DongleBackend>& backend() const { return backend_; }
    // Where dongle firmware comes from: the host and the built-in folder (none in bare tests).
    const std::shared_ptr<const FirmwareService>& firmware() const { return firmware_; }
    void set_firmware(std::shared_ptr<const FirmwareService> firmware) {
        firmware_ = std::move(firmware);
    }

    // Keeps the first test for a running headset update; later ones are dropped.
    void set_other_upgrade(std::function<bool()> probe);
    // Whether a headset update runs, by the probe given to set_other_upgrade (false without one).
    bool other_upgrade_active() const;

    // Never waits: true while the service's state lock is held elsewhere at this instant, else
    // whether a dongle firmware update runs.
    bool upgrade_active_now() const;
    // Takes the state lock for a moment: whether a dongle firmware update runs.
    bool upgrade_active() const;

    // The watcher of attached dongles; with no dongle backend there is nothing to watch.
    tovra::rt::Task<void> run_watcher();

    // The headsets reachable through attached dongles, sorted by route text.
    std::vector<HeadsetRoute> headset_routes() const;
    // The attached dongles (command list_dongles), sorted by device id.
    nlohmann::json list_dongles() const;

    // For the update flow: marks a dongle update as running or ended.
    void set_updating(bool running);

  private:
    std::shared_ptr<DongleBackend> backend_;
    std::shared_ptr<const FirmwareService> firmware_;
    struct Inner {
        int updates_running = 0;
        std::vector<HeadsetRoute> routes;
    };
    mutable std::mutex inner_mutex_;
    Inner inner_;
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
