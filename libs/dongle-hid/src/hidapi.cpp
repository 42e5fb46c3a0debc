// The seam over hidapi 0.13 (hidraw backend). That version has no descriptor call, so the
// descriptor comes from the node's sysfs entry.

#include <hidapi/hidapi.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>

#include "tovra/dongle_hid/hid.hpp"
#include "wide.hpp"

namespace tovra::dongle_hid {

namespace {

// hidapi keeps one process-wide state and reports failures of init, enumeration and opening
// through one global error text; those calls go one at a time.
std::mutex& global_mutex() {
    // A function-local static, so the one mutex exists before the first call from any context.
    static std::mutex m;
    return m;
}

// Callers hold global_mutex here, so another init, enumeration or open cannot replace the text
// first. An absent or unconvertible text gives an empty string.
std::string global_error_text() {
    return wide_to_utf8(hid_error(nullptr)).value_or("");
}

// Owns one open handle and closes it on destruction; copying is deleted so the handle is never
// closed twice. The path is kept for the sysfs descriptor lookup.
class SystemDevice final : public HidDevice {
  public:
    SystemDevice(hid_device* device, std::string path) : device_(device), path_(std::move(path)) {}
    ~SystemDevice() override { hid_close(device_); }
    SystemDevice(const SystemDevice&) = delete;
    SystemDevice& operator=(const SystemDevice&) = delete;

    // An empty report is refused before the library is called, as ZeroSizeData, which
    // map_hid_error treats as a local Io failure.
    std::expected<std::size_t, HidError> write(std::span<const std::uint8_t> report) override {
        if (report.empty()) {
            return std::unexpected(HidError{HidError::Kind::ZeroSizeData, {}});
        }
        return count(hid_write(device_, report.data(), report.size()));
    }

    std::expected<std::size_t, HidError> read_timeout(std::span<std::uint8_t> buffer,
                                                      int milliseconds) override {
        // A zero count means the timeout passed with no report, which read_report returns as none.
        return count(hid_read_timeout(device_, buffer.data(), buffer.size(), milliseconds));
    }

    std::expected<std::size_t, HidError> send_feature_report(
        std::span<const std::uint8_t> report) override {
        if (report.empty()) {
            return std::unexpected(HidError{HidError::Kind::ZeroSizeData, {}});
        }
        return count(hid_send_feature_report(device_, report.data(), report.size()));
    }

    std::expected<std::size_t, HidError> report_descriptor(
        std::span<std::uint8_t> buffer) override {
        // hidapi's path is the node, /dev/hidrawN; sysfs has its descriptor by the same name.
        const auto slash = path_.rfind('/');
        // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is taken as
        // the name.
        const std::string_view name = std::string_view(path_).substr(slash + 1);
        const std::string_view prefix = "hidraw";
        // The name must be hidraw followed by at least one digit and nothing else: hidraw3 passes,
        // while hidraw and hidraw3a fail.
        bool valid = name.size() > prefix.size() && name.starts_with(prefix);
        for (char c : name.substr(std::min(prefix.size(), name.size()))) {
            valid = valid && c >= '0' && c <= '9';
        }
        if (!valid) {
            return std::unexpected(HidError{HidError::Kind::Os, "not a hidraw node: " + path_});
        }
        // Example: /dev/hidraw3 maps to /sys/class/hidraw/hidraw3/device/report_descriptor.
        const std::string sysfs =
            "/sys/class/hidraw/" + std::string(name) + "/device/report_descriptor";
        std::ifstream in(sysfs, std::ios::binary);
        if (!in) {
            return std::unexpected(
                HidError{HidError::Kind::Os, sysfs + ": " + std::strerror(errno)});
        }
        // A file shorter than the buffer sets eof and fail but not bad, so the count from gcount
        // is still returned. A longer file is cut at the buffer size.
        in.read(reinterpret_cast<char*>(buffer.data()),
                static_cast<std::streamsize>(buffer.size()));
        if (in.bad()) {
            return std::unexpected(HidError{HidError::Kind::Os, sysfs + ": read failed"});
        }
        return static_cast<std::size_t>(in.gcount());
    }

  private:
    // A negative library result becomes an Api error carrying this device's error text; any other
    // value is the byte count.
    std::expected<std::size_t, HidError> count(int result) {
        if (result < 0) {
            return std::unexpected(
                HidError{HidError::Kind::Api, wide_to_utf8(hid_error(device_)).value_or("")});
        }
        return static_cast<std::size_t>(result);
    }

    hid_device* device_;
    std::string path_;
};

class SystemApi final : public HidApi {
  public:
    // The new list is built under the lock and swapped in afterwards, so devices() keeps the old
    // list until enumeration finishes. This method always returns success.
    std::expected<void, HidError> refresh() override {
        std::vector<DeviceInfo> list;
        {
            std::lock_guard lock(global_mutex());
            // A null list is an empty one: hidapi gives no other sign of a failed enumeration.
            hid_device_info* head = hid_enumerate(0, 0);
            for (auto* d = head; d != nullptr; d = d->next) {
                DeviceInfo info;
                info.path = d->path != nullptr ? d->path : "";
                info.vendor_id = d->vendor_id;
                info.product_id = d->product_id;
                // A missing or unconvertible serial becomes none, which enumerate skips as
                // NoSerial.
                info.serial = wide_to_utf8(d->serial_number);
                info.product = wide_to_utf8(d->product_string);
                info.usage_page = d->usage_page;
                info.usage = d->usage;
                list.push_back(std::move(info));
            }
            hid_free_enumeration(head);
        }
        devices_ = std::move(list);
        return {};
    }

    const std::vector<DeviceInfo>& devices() const override { return devices_; }

    std::expected<std::unique_ptr<HidDevice>, HidError> open_path(
        const std::string& path) override {
        // The lock is held across the open and the reading of the global error text, so the text
        // belongs to this failure.
        std::lock_guard lock(global_mutex());
        hid_device* device = hid_open_path(path.c_str());
        if (device == nullptr) {
            return std::unexpected(HidError{HidError::Kind::Open, global_error_text()});
        }
        return std::make_unique<SystemDevice>(device, path);
    }

  private:
    std::vector<DeviceInfo> devices_;
};

class SystemLibrary final : public HidLibrary {
  public:
    // Each context calls hid_init under the shared lock, and a failure carries the library's
    // global error text.
    std::expected<std::unique_ptr<HidApi>, HidError> new_context() override {
        std::lock_guard lock(global_mutex());
        // Initialising again is harmless; the library is never torn down while the process runs,
        // since other contexts share it.
        if (hid_init() != 0) {
            return std::unexpected(HidError{HidError::Kind::Init, global_error_text()});
        }
        return std::make_unique<SystemApi>();
    }
};

}  // namespace

// One library object per process, created on the first call and shared by every caller.
std::shared_ptr<HidLibrary> system_library() {
    static const auto library = std::make_shared<SystemLibrary>();
    return library;
}

}  // namespace tovra::dongle_hid
