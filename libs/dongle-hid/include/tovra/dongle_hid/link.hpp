#pragma once
// Blocking links to a dongle's collections: report links to the control and tunnel collections
// (for the pumps) and the update collection's link with its opener (for the update engine).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tovra/dongle_dfu/link.hpp"
#include "tovra/dongle_hid/hid.hpp"

namespace tovra::dongle_hid {

using dongle_dfu::LinkError;

// Control and tunnel reports are 63 bytes, the report id included.
inline constexpr std::size_t REPORT_LEN = 63;
inline constexpr std::uint8_t CONTROL_INPUT_ID = 0x22;
inline constexpr std::uint8_t TUNNEL_INPUT_ID = 0x24;
// Input report 6 of the update collection: id and 12 data bytes.
inline constexpr std::size_t UPDATE_INPUT_LEN = 13;
inline constexpr std::uint8_t UPDATE_INPUT_ID = 6;

using Report = std::vector<std::uint8_t>;

// A control or tunnel collection in use. Owned by one thread at a time; closed when dropped.
class ReportLink {
  public:
    virtual ~ReportLink() = default;
    // One output report, report id first.
    virtual std::expected<void, LinkError> write(std::span<const std::uint8_t> report) = 0;
    // The first input report of the collection's id within the timeout (others are dropped),
    // none when the time passes.
    virtual std::expected<std::optional<Report>, LinkError> read(
        std::chrono::milliseconds timeout) = 0;
};

// Library failures as link failures: a write of zero bytes, an incomplete write and a failure to
// set the blocking mode are local (Io); everything else means the device failed (Disconnected).
LinkError map_hid_error(const HidError& error);

class HidReportLink final : public ReportLink {
  public:
    HidReportLink(std::unique_ptr<HidDevice> device, std::uint8_t input_id)
        : device_(std::move(device)), input_id_(input_id) {}

    std::expected<void, LinkError> write(std::span<const std::uint8_t> report) override;
    std::expected<std::optional<Report>, LinkError> read(
        std::chrono::milliseconds timeout) override;

  private:
    std::unique_ptr<HidDevice> device_;
    std::uint8_t input_id_;
};

class HidUpgradeLink final : public dongle_dfu::UpgradeLink {
  public:
    explicit HidUpgradeLink(std::unique_ptr<HidDevice> device) : device_(std::move(device)) {}

    std::expected<void, LinkError> send_command(std::span<const std::uint8_t> frame) override;
    std::expected<void, LinkError> send_data(std::span<const std::uint8_t> frame) override;
    std::expected<std::optional<dongle_dfu::Report>, LinkError> recv(
        std::chrono::milliseconds timeout) override;

  private:
    std::unique_ptr<HidDevice> device_;
};

// Opens the collections of attached dongles, one open at a time, over a context of its own.
// Shared between the backend and every update engine.
class HidOpener final : public dongle_dfu::LinkOpener {
  public:
    static std::expected<std::shared_ptr<HidOpener>, HidError> create(HidLibrary& library);

    std::expected<std::unique_ptr<dongle_dfu::UpgradeLink>, LinkError> open(
        const dongle_dfu::DeviceId& id) override;
    // The control collection (tunnel false) or the tunnel collection.
    std::expected<std::unique_ptr<ReportLink>, LinkError> open_reports(
        const dongle_dfu::DeviceId& id, bool tunnel);

    explicit HidOpener(std::unique_ptr<HidApi> api) : api_(std::move(api)) {}

  private:
    template <class F>
    auto locked(F&& body) -> decltype(body());

    std::mutex mutex_;
    // Set when an exception left an open while it held the lock: the context may be half-way
    // through a refresh, so nothing opens through it again.
    std::atomic<bool> poisoned_{false};
    std::unique_ptr<HidApi> api_;
};

}  // namespace tovra::dongle_hid
