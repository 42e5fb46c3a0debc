#include "dongle/service.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "diagnostics/build_info.hpp"
#include "dongle/backend.hpp"
#include "dongle/firmware_source.hpp"
#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::dongle {

void DongleService::set_other_upgrade(std::function<bool()> probe) {
    std::lock_guard lock(probe_mutex_);
    if (!other_upgrade_) other_upgrade_ = std::move(probe);
}

bool DongleService::other_upgrade_active() const {
    std::function<bool()> probe;
    {
        std::lock_guard lock(probe_mutex_);
        probe = other_upgrade_;
    }
    return probe && probe();
}

bool DongleService::upgrade_active_now() const {
    std::unique_lock lock(inner_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    return inner_.updates_running > 0;
}

bool DongleService::upgrade_active() const {
    std::lock_guard lock(inner_mutex_);
    return inner_.updates_running > 0;
}

void DongleService::set_updating(bool running) {
    std::lock_guard lock(inner_mutex_);
    inner_.updates_running = std::max(0, inner_.updates_running + (running ? 1 : -1));
}

tovra::rt::Task<void> DongleService::run_watcher() {
    tovra::log::debug("tovra_app_lib::dongle",
                      "dongle watcher: no dongle backend, nothing to watch");
    co_return;
}

std::vector<HeadsetRoute> DongleService::headset_routes() const {
    std::lock_guard lock(inner_mutex_);
    auto routes = inner_.routes;
    std::sort(routes.begin(), routes.end(),
              [](const auto& a, const auto& b) { return a.route < b.route; });
    return routes;
}

nlohmann::json DongleService::list_dongles() const {
    return nlohmann::json::array();
}

namespace {

std::mutex host_mutex;
std::optional<FirmwareHostSettings> installed_host;

}  // namespace

void install_firmware_host(const FirmwareHostSettings& host) {
    std::lock_guard lock(host_mutex);
    installed_host = host;
}

std::shared_ptr<DongleService> build(tovra::shell::AppHandle& app) {
    std::shared_ptr<DongleService> service;
    auto hid = HidBackend::create();
    if (hid) {
        service = std::make_shared<DongleService>(std::move(*hid));
    } else {
        tovra::log::error("tovra_app_lib::dongle", "HID not available: no dongle can be found",
                          {{"error", hid.error()}});
        service = std::make_shared<DongleService>(std::make_shared<NoHidBackend>());
    }
    FirmwareHostSettings host;
    {
        std::lock_guard lock(host_mutex);
        if (installed_host) host = *installed_host;
    }
    service->set_firmware(build_firmware_service(app, build_info::version, std::move(host)));
    return service;
}

}  // namespace tovra_app_lib::dongle
