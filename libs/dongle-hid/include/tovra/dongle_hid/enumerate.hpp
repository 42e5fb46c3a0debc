#pragma once
// Finding attached dongles: each update collection with a readable layout and a serial number
// that carries the dongle's address gives one dongle, joined by its control and tunnel
// collections of the same serial. Blocking; the caller holds the context for the whole call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/dongle_dfu/link.hpp"
#include "tovra/dongle_hid/hid.hpp"

namespace tovra::dongle_hid {

using dongle_dfu::DeviceId;

inline constexpr std::uint16_t VENDOR_ID = 0x0A12;
inline constexpr std::uint16_t PRODUCT_ID = 0x4007;
inline constexpr std::uint16_t USAGE_PAGE = 0xFF00;
inline constexpr std::uint16_t USAGE_UPDATE = 1;
inline constexpr std::uint16_t USAGE_CONTROL = 4;
inline constexpr std::uint16_t USAGE_TUNNEL = 5;
inline constexpr std::size_t DESCRIPTOR_BUFFER = 4096;

struct DongleInfo {
    DeviceId device_id;
    std::string serial;
    std::optional<std::string> product;
    std::string update_path;
    std::optional<std::string> control_path;
    std::optional<std::string> tunnel_path;

    friend bool operator==(const DongleInfo&, const DongleInfo&) = default;
};

// Why an update collection gave no dongle.
enum class Skip : std::uint8_t {
    CannotOpen,
    NoDescriptor,
    WrongReportLayout,
    NoSerial,
    SerialWithoutAddress
};
std::string_view name(Skip skip);

// One opened control or tunnel collection under test.
struct Candidate {
    std::vector<std::uint8_t> descriptor;
    std::string path;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;

    bool is_control() const;
    bool is_tunnel() const;
};

std::expected<std::unique_ptr<HidApi>, HidError> new_hid_api(HidLibrary& library);

// One dongle per usable update collection, in the order of the context's device list (as of its
// last refresh). Never fails: a collection that cannot be used is logged at debug level and left
// out.
std::vector<DongleInfo> enumerate(HidApi& api);

// The node's report descriptor (at most DESCRIPTOR_BUFFER bytes), or none when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_descriptor(HidDevice& device);

// Exactly the update collection's reports: feature 3 of 62 bytes, output 5 of 254, input 6 of 12.
bool check_layout(std::span<const std::uint8_t> descriptor);

// The id from the last twelve characters of the serial, read backwards in pairs:
// "…0123456789AB" gives BA:98:76:54:32:10. None unless the serial is ASCII, at least twelve
// characters long and ends in twelve hexadecimal digits.
std::optional<DeviceId> device_id_from_serial(std::string_view serial);

// The path of the first collection of the dongle's serial with that usage that passes `test`.
std::optional<std::string> sibling(HidApi& api, std::string_view serial, std::uint16_t usage,
                                   bool (Candidate::*test)() const);

}  // namespace tovra::dongle_hid
