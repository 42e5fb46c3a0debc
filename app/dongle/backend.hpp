#pragma once
// The dongle service's way to the dongles: listing attached ones and opening their collections,
// over HID or, where HID cannot be started, as a stand-by with no dongles.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovra/dongle_dfu/link.hpp"
#include "tovra/dongle_hid/hid.hpp"
#include "tovra/dongle_hid/link.hpp"

namespace tovra_app_lib::dongle {

using tovra::dongle_dfu::DeviceId;
using tovra::dongle_dfu::LinkError;

struct DongleSummaryRaw {
    std::optional<std::string> product;
    DeviceId device_id;
    bool control = false;  // a control collection was found
    bool tunnel = false;   // a tunnel collection was found

    friend bool operator==(const DongleSummaryRaw&, const DongleSummaryRaw&) = default;
};

// Blocking; shared between threads. Run on the blocking pool, never on the runtime's workers.
class DongleBackend {
  public:
    virtual ~DongleBackend() = default;
    // The attached dongles, in the HID library's order. Never fails.
    virtual std::vector<DongleSummaryRaw> enumerate() = 0;
    // The opener of update collections, for the update engine.
    virtual std::shared_ptr<tovra::dongle_dfu::LinkOpener> opener() = 0;
    // The control collection (tunnel false) or the tunnel collection of an attached dongle.
    virtual std::expected<std::unique_ptr<tovra::dongle_hid::ReportLink>, LinkError> open_reports(
        const DeviceId& id, bool tunnel) = 0;
};

// The HID library the backend runs over: the system's hidapi unless a test program installed
// another (the dongle simulator) before start-up.
std::shared_ptr<tovra::dongle_hid::HidLibrary> hid_library();
void install_hid_library(std::shared_ptr<tovra::dongle_hid::HidLibrary> library);

// Over the HID library: one context for listing, and the opener with a context of its own, so
// listing and opening never wait for each other.
class HidBackend final : public DongleBackend {
  public:
    // The error's text when the library cannot be started.
    static std::expected<std::shared_ptr<HidBackend>, std::string> create(
        std::shared_ptr<tovra::dongle_hid::HidLibrary> library = hid_library());

    HidBackend(std::shared_ptr<tovra::dongle_hid::HidOpener> opener,
               std::unique_ptr<tovra::dongle_hid::HidApi> listing)
        : opener_(std::move(opener)), listing_(std::move(listing)) {}

    std::vector<DongleSummaryRaw> enumerate() override;
    std::shared_ptr<tovra::dongle_dfu::LinkOpener> opener() override { return opener_; }
    std::expected<std::unique_ptr<tovra::dongle_hid::ReportLink>, LinkError> open_reports(
        const DeviceId& id, bool tunnel) override {
        return opener_->open_reports(id, tunnel);
    }

  private:
    std::shared_ptr<tovra::dongle_hid::HidOpener> opener_;
    std::mutex listing_mutex_;
    std::unique_ptr<tovra::dongle_hid::HidApi> listing_;
};

class NoHidOpener final : public tovra::dongle_dfu::LinkOpener {
  public:
    std::expected<std::unique_ptr<tovra::dongle_dfu::UpgradeLink>, LinkError> open(
        const DeviceId& id) override;
};

class NoHidBackend final : public DongleBackend {
  public:
    std::vector<DongleSummaryRaw> enumerate() override { return {}; }
    std::shared_ptr<tovra::dongle_dfu::LinkOpener> opener() override {
        return std::make_shared<NoHidOpener>();
    }
    std::expected<std::unique_ptr<tovra::dongle_hid::ReportLink>, LinkError> open_reports(
        const DeviceId&, bool) override {
        return std::unexpected(LinkError::not_found());
    }
};

}  // namespace tovra_app_lib::dongle
