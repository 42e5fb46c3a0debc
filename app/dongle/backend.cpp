/*
 * Picks the HID library, either an installed one or the system one, and wraps it in a backend that
 * lists dongles; NoHidOpener refuses every open.
 */
#include "dongle/backend.hpp"

#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::dongle {

namespace hid = tovra::dongle_hid;

namespace {

std::mutex installed_mutex;
std::shared_ptr<hid::HidLibrary> installed;

}  // namespace

std::shared_ptr<hid::HidLibrary> hid_library() {
    std::lock_guard lock(installed_mutex);
    // An installed library wins; installing null falls back to the system library.
    return installed ? installed : hid::system_library();
}

void install_hid_library(std::shared_ptr<hid::HidLibrary> library) {
    std::lock_guard lock(installed_mutex);
    installed = std::move(library);
}

std::expected<std::shared_ptr<HidBackend>, std::string> HidBackend::create(
    std::shared_ptr<hid::HidLibrary> library) {
    // The listing API is made first and the opener second; the first failure is returned as its
    // message.
    auto listing = hid::new_hid_api(*library);
    if (!listing) {
        return std::unexpected(listing.error().message());
    }
    auto opener = hid::HidOpener::create(*library);
    if (!opener) {
        return std::unexpected(opener.error().message());
    }
    return std::make_shared<HidBackend>(std::move(*opener), std::move(*listing));
}

std::vector<DongleSummaryRaw> HidBackend::enumerate() {
    // The mutex keeps refresh and enumeration on the shared listing from running in two threads at
    // once.
    std::lock_guard lock(listing_mutex_);
    if (auto r = listing_->refresh(); !r) {
        tovra::log::warn("tovra_app_lib::dongle::backend", "HID device refresh failed",
                         {{"error", r.error().message()}});
        // A failed refresh is logged and gives an empty list rather than an error.
        return {};
    }
    std::vector<DongleSummaryRaw> out;
    for (auto& info : hid::enumerate(*listing_)) {
        // Each summary keeps only whether the control and tunnel paths exist, not the paths.
        out.push_back({std::move(info.product), info.device_id, info.control_path.has_value(),
                       info.tunnel_path.has_value()});
    }
    return out;
}

std::expected<std::unique_ptr<tovra::dongle_dfu::UpgradeLink>, LinkError> NoHidOpener::open(
    const DeviceId&) {
    return std::unexpected(LinkError::io("HID is not available"));
}

}  // namespace tovra_app_lib::dongle
