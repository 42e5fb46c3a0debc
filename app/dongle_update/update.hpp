#pragma once
// The dongle firmware check and update over the dongle service: the check that plans an update,
// the start that consumes the plan and spawns the update task, the abort, the manifest and image
// steps, and the sink that turns the driver's reports into page events.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/api_error.hpp"
#include "dongle/decide.hpp"
#include "dongle/power.hpp"
#include "dongle/records.hpp"
#include "tovra/dongle_dfu/driver.hpp"
#include "tovra/dongle_firmware/verify.hpp"
#include "tovra/runtime/cancel.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::rt {
class Runtime;
}

namespace tovra_app_lib::dongle {
class DongleService;
struct FirmwareService;
}  // namespace tovra_app_lib::dongle

namespace tovra_app_lib::dongle_update {

using dongle::DeviceId;
using dongle::DongleService;
using dongle::DongleVersion;
using dongle::FirmwareService;
using dongle::PlannedUpdate;
using dongle::ResolvedManifest;

// Every duration of the check and the update; tests shrink them.
struct UpdateOptions {
    std::chrono::steady_clock::duration manifest_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration readback_deadline = std::chrono::seconds(20);
    std::chrono::steady_clock::duration readback_pause = std::chrono::seconds(1);
    tovra::dongle_dfu::Timings driver{};
    dongle::KeepAwakeOptions keep_awake{};
};

// The options the commands use; test programs install shrunk ones before they call.
UpdateOptions installed_options();
void install_options(UpdateOptions options);

// The newer of the host's and the built-in manifest, each verified; none without a key or when
// neither is good.
tovra::rt::Task<std::optional<ResolvedManifest>> resolve(
    tovra::rt::Runtime& runtime, std::shared_ptr<const FirmwareService> firmware,
    std::chrono::steady_clock::duration limit);

// The planned package's image, downloaded or built in, verified; else the reason code.
tovra::rt::Task<std::expected<tovra::dongle_firmware::VerifiedImage, std::string>> load_image(
    tovra::rt::Runtime& runtime, std::shared_ptr<const FirmwareService> firmware,
    PlannedUpdate plan);

tovra::rt::Task<std::expected<dongle::ipc::FirmwareCheck, ApiError>> check_firmware(
    tovra::rt::Runtime& runtime, std::shared_ptr<DongleService> service, std::string device_id,
    UpdateOptions options);

// Refuses or accepts at once; an accepted update runs in a task of its own.
std::expected<void, ApiError> start_upgrade(tovra::rt::Runtime& runtime,
                                            std::shared_ptr<DongleService> service,
                                            std::string_view device_id, UpdateOptions options);

std::expected<void, ApiError> abort_upgrade(DongleService& service);

// The update body alone (what the update task runs in a task of its own): success or the reason
// code.
tovra::rt::Task<std::expected<void, std::string>> upgrade_task(
    tovra::rt::Runtime& runtime, std::shared_ptr<DongleService> service, DeviceId id,
    PlannedUpdate plan, tovra::rt::CancellationToken token, UpdateOptions options);

// Phases and progress of a running update as page events; progress at most once per whole
// percent.
class Forwarder final : public tovra::dongle_dfu::UpgradeSink {
  public:
    explicit Forwarder(std::shared_ptr<dongle::EventSink> sink) : sink_(std::move(sink)) {}
    void progress(std::uint32_t sent, std::uint32_t total) override;
    void phase(tovra::dongle_dfu::UpgradePhase phase) override;

  private:
    std::shared_ptr<dongle::EventSink> sink_;
    std::mutex last_percent_mutex_;
    std::optional<std::uint64_t> last_percent_;
};

}  // namespace tovra_app_lib::dongle_update
