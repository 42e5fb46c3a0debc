/*
 * Implements the blocking HID links and their opener. For every open, HidOpener refreshes its own
 * device list and enumerates under its mutex, then picks the dongle by device id. Control and
 * tunnel nodes become HidReportLink, which keeps one input report id. The update node becomes
 * HidUpgradeLink after its report lengths pass. Both link types read through read_report and map
 * library failures with map_hid_error. An exception escaping an open poisons the opener, so every
 * later open fails.
 */
#include "tovra/dongle_hid/link.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>

#include "tovra/dongle_hid/enumerate.hpp"

namespace tovra::dongle_hid {

namespace {

using Clock = std::chrono::steady_clock;

// Reads until a report of `input_id` arrives or the deadline passes; reports of other ids are
// dropped (one node may carry several collections).
std::expected<std::optional<Report>, LinkError> read_report(HidDevice& device,
                                                            std::size_t buffer_len,
                                                            std::uint8_t input_id,
                                                            std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // A negative timeout waits zero, which makes the read a single poll. The int cap keeps long
    // timeouts within what read_timeout accepts.
    auto wait = std::max(timeout, std::chrono::milliseconds(0));
    while (true) {
        const auto ms =
            std::min<std::chrono::milliseconds::rep>(wait.count(), std::numeric_limits<int>::max());
        Report buffer(buffer_len, 0);
        auto n = device.read_timeout(buffer, static_cast<int>(ms));
        if (!n) {
            return std::unexpected(map_hid_error(n.error()));
        }
        // A zero count is the library's timeout, so the wait ends with none even if time remains.
        if (*n == 0) {
            return std::nullopt;
        }
        buffer.resize(std::min(*n, buffer_len));
        // The first byte is the report id. Example: with a 100 ms timeout, a report of another id
        // arrives after 30 ms, so the next wait is the remaining 70 ms.
        if (buffer[0] == input_id) {
            return buffer;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    }
}

// Holds the opener's lock; an exception leaving the scope marks the lock broken.
class PoisonGuard {
  public:
    // lock_ is the first member, so the mutex is taken in the constructor. The destructor body
    // runs before lock_ is destroyed, so the flag is set while the lock is still held. Counting
    // uncaught exceptions at construction lets a guard built during unwinding tell a new exception
    // from an old one.
    PoisonGuard(std::mutex& mutex, std::atomic<bool>& poisoned)
        : lock_(mutex), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonGuard() {
        if (std::uncaught_exceptions() > exceptions_) {
            poisoned_.store(true);
        }
    }
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;

  private:
    std::lock_guard<std::mutex> lock_;
    std::atomic<bool>& poisoned_;
    int exceptions_;
};

LinkError poisoned_error() {
    return LinkError::io("HID API lock poisoned");
}

// Refreshes the list and finds the dongle; the caller holds the lock.
std::expected<DongleInfo, LinkError> find(HidApi& api, const dongle_dfu::DeviceId& id) {
    // A failed refresh is a local Io error. With no dongle of that id the result is not_found, and
    // when ids repeat the first listed dongle wins.
    if (auto r = api.refresh(); !r) {
        return std::unexpected(LinkError::io(r.error().message()));
    }
    for (auto& info : enumerate(api)) {
        if (info.device_id == id) {
            return std::move(info);
        }
    }
    return std::unexpected(LinkError::not_found());
}

}  // namespace

LinkError map_hid_error(const HidError& error) {
    switch (error.kind) {
        case HidError::Kind::ZeroSizeData:
        case HidError::Kind::IncompleteSend:
        case HidError::Kind::SetBlockingMode:
            return LinkError::io(error.message());
        case HidError::Kind::Api:
        case HidError::Kind::Init:
        case HidError::Kind::Open:
        case HidError::Kind::WideChar:
        case HidError::Kind::Os:
            return LinkError::disconnected();
    }
    // A kind outside the switch counts as a disconnect.
    return LinkError::disconnected();
}

std::expected<void, LinkError> HidReportLink::write(std::span<const std::uint8_t> report) {
    auto n = device_->write(report);
    if (!n) {
        return std::unexpected(map_hid_error(n.error()));
    }
    // A short count is an Io error naming both sizes, such as short HID write: 40 of 63.
    if (*n < report.size()) {
        return std::unexpected(LinkError::io("short HID write: " + std::to_string(*n) + " of " +
                                             std::to_string(report.size())));
    }
    return {};
}

std::expected<std::optional<Report>, LinkError> HidReportLink::read(
    std::chrono::milliseconds timeout) {
    return read_report(*device_, REPORT_LEN, input_id_, timeout);
}

// Commands go out as feature reports, while send_data sends frames as output reports.
std::expected<void, LinkError> HidUpgradeLink::send_command(std::span<const std::uint8_t> frame) {
    if (auto n = device_->send_feature_report(frame); !n) {
        return std::unexpected(map_hid_error(n.error()));
    }
    return {};
}

std::expected<void, LinkError> HidUpgradeLink::send_data(std::span<const std::uint8_t> frame) {
    if (auto n = device_->write(frame); !n) {
        return std::unexpected(map_hid_error(n.error()));
    }
    return {};
}

std::expected<std::optional<dongle_dfu::Report>, LinkError> HidUpgradeLink::recv(
    std::chrono::milliseconds timeout) {
    return read_report(*device_, UPDATE_INPUT_LEN, UPDATE_INPUT_ID, timeout);
}

// Each opener gets a context of its own, and a creation error is passed through unchanged.
std::expected<std::shared_ptr<HidOpener>, HidError> HidOpener::create(HidLibrary& library) {
    auto api = new_hid_api(library);
    if (!api) {
        return std::unexpected(api.error());
    }
    return std::make_shared<HidOpener>(std::move(*api));
}

template <class F>
auto HidOpener::locked(F&& body) -> decltype(body()) {
    PoisonGuard guard(mutex_, poisoned_);
    // Checked after the lock is taken, so an open that waited behind a failing one sees the flag.
    // Nothing clears it, so every later open fails with the poisoned error. The unexpected value
    // converts to the body's expected type.
    if (poisoned_.load()) {
        return std::unexpected(poisoned_error());
    }
    return body();
}

std::expected<std::unique_ptr<ReportLink>, LinkError> HidOpener::open_reports(
    const dongle_dfu::DeviceId& id, bool tunnel) {
    return locked([&]() -> std::expected<std::unique_ptr<ReportLink>, LinkError> {
        auto info = find(*api_, id);
        if (!info) {
            return std::unexpected(info.error());
        }
        // A dongle without that sibling has no path, which gives not_found rather than an I/O
        // failure.
        const auto& path = tunnel ? info->tunnel_path : info->control_path;
        if (!path) {
            return std::unexpected(LinkError::not_found());
        }
        auto device = api_->open_path(*path);
        if (!device) {
            // A failed open is Io here, while read and write failures on the link go through
            // map_hid_error.
            return std::unexpected(LinkError::io(device.error().message()));
        }
        // The input id makes reads skip reports of the other collection when one node carries them
        // all.
        return std::make_unique<HidReportLink>(std::move(*device),
                                               tunnel ? TUNNEL_INPUT_ID : CONTROL_INPUT_ID);
    });
}

std::expected<std::unique_ptr<dongle_dfu::UpgradeLink>, LinkError> HidOpener::open(
    const dongle_dfu::DeviceId& id) {
    return locked([&]() -> std::expected<std::unique_ptr<dongle_dfu::UpgradeLink>, LinkError> {
        auto info = find(*api_, id);
        if (!info) {
            return std::unexpected(info.error());
        }
        auto device = api_->open_path(info->update_path);
        if (!device) {
            return std::unexpected(LinkError::io(device.error().message()));
        }
        const auto descriptor = read_descriptor(**device);
        if (!descriptor) {
            return std::unexpected(LinkError::io("cannot read report descriptor"));
        }
        // Enumeration only checked that the update reports exist, so their exact lengths are
        // checked here before any frame is sent.
        if (!check_layout(*descriptor)) {
            return std::unexpected(LinkError::io("unexpected report layout"));
        }
        return std::make_unique<HidUpgradeLink>(std::move(*device));
    });
}

}  // namespace tovra::dongle_hid
