#pragma once
// The thin seam over the HID library: contexts with a device list, devices opened by path, and the
// four calls the dongle needs. system_library() is hidapi (hidraw backend); tests put the dongle
// simulator in its place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovra::dongle_hid {

struct HidError {
    enum class Kind : std::uint8_t {
        Api,              // the library reported a failure, with or without a message
        Init,             // the library could not be initialised
        Open,             // a device could not be opened
        WideChar,         // a library string could not be converted
        Os,               // an operating-system I/O failure
        ZeroSizeData,     // a write of zero bytes
        IncompleteSend,   // a write that sent fewer bytes than given
        SetBlockingMode,  // the blocking mode could not be set
    };

    Kind kind = Kind::Api;
    std::string text;

    // The library's text for the error, or a fixed one where it gives none.
    std::string message() const;
};

// One entry of the device list: one top-level collection. Under hidraw several entries may share
// one path, when one node holds several top-level collections.
struct DeviceInfo {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial;   // UTF-8; none when absent or not convertible
    std::optional<std::string> product;  // UTF-8; none when absent or not convertible
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
};

// An open device node. Closed when dropped. One caller at a time.
class HidDevice {
  public:
    virtual ~HidDevice() = default;
    // One output report, report id first; the count the library says it wrote.
    virtual std::expected<std::size_t, HidError> write(std::span<const std::uint8_t> report) = 0;
    // One input report into `buffer` (truncated to its size), waiting up to `milliseconds`
    // (negative: without limit); 0 when the time passed.
    virtual std::expected<std::size_t, HidError> read_timeout(std::span<std::uint8_t> buffer,
                                                              int milliseconds) = 0;
    // One feature report, report id first; the count the library says it sent.
    virtual std::expected<std::size_t, HidError> send_feature_report(
        std::span<const std::uint8_t> report) = 0;
    // The node's report descriptor copied into `buffer` (up to its size); the bytes copied.
    virtual std::expected<std::size_t, HidError> report_descriptor(
        std::span<std::uint8_t> buffer) = 0;
};

// A HID library context: a device list, replaced whole by refresh, and opening by path.
class HidApi {
  public:
    virtual ~HidApi() = default;
    virtual std::expected<void, HidError> refresh() = 0;
    // The list of the last refresh, in the library's order (empty before the first).
    virtual const std::vector<DeviceInfo>& devices() const = 0;
    virtual std::expected<std::unique_ptr<HidDevice>, HidError> open_path(
        const std::string& path) = 0;
};

class HidLibrary {
  public:
    virtual ~HidLibrary() = default;
    virtual std::expected<std::unique_ptr<HidApi>, HidError> new_context() = 0;
};

// hidapi. It has one process-wide state: every context shares it, and the calls that report
// through its global error text are serialised.
std::shared_ptr<HidLibrary> system_library();

}  // namespace tovra::dongle_hid
