#pragma once
// The firmware check's verdict for one dongle: its reported version and a verified manifest give
// the answer the page shows and, for an update, the release and package to install. Pure.

#include <optional>
#include <utility>

#include "dongle/records.hpp"
#include "tovra/dongle_dfu/machine.hpp"
#include "tovra/dongle_firmware/manifest.hpp"
#include "tovra/dongle_firmware/verify.hpp"
#include "tovra/dongle_firmware/version.hpp"

namespace tovra_app_lib::dongle {

using tovra::dongle_dfu::DongleVersion;

// A verified manifest and where it came from.
struct ResolvedManifest {
    tovra::dongle_firmware::Verified<tovra::dongle_firmware::Manifest> manifest;
    ipc::FirmwareSource source = ipc::FirmwareSource::Bundled;
};

// What a firmware check chose to install.
struct PlannedUpdate {
    tovra::dongle_firmware::Release release;
    tovra::dongle_firmware::Package package;
    ipc::FirmwareSource source = ipc::FirmwareSource::Bundled;
};

// `current` is the dongle's full version when the caller knows it.
std::pair<ipc::FirmwareCheck, std::optional<PlannedUpdate>> decide(
    const DongleVersion& version,
    const std::optional<tovra::dongle_firmware::FirmwareVersion>& current,
    std::optional<ResolvedManifest> manifest);

}  // namespace tovra_app_lib::dongle
