#pragma once
// Dongle firmware version numbers: the text form of manifests ("2.3.1", "2.3.0-dev.7"), their
// order and the short label shown to the user.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::dongle_firmware {

struct FirmwareVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;                 // always 0 for a development build
    std::optional<std::uint32_t> dev_build;  // 1..=255, only for a development build

    // A release "1.2.3" or a development build "1.2.0-dev.7"; none for anything else.
    static std::optional<FirmwareVersion> parse(std::string_view text);

    // "1.2-7" for a development build, "1.2.3" when patch is not 0, else "1.2". Display only:
    // labels do not parse back.
    std::string label() const;

    friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
    // By major, minor and patch; then a release above its development builds, and those by
    // build number.
    friend std::strong_ordering operator<=>(const FirmwareVersion& a, const FirmwareVersion& b);
};

// A decimal number of ASCII digits only, without a leading zero unless it is "0", at most
// 4294967295; none otherwise. Manifests' "from" entries follow the same rule.
std::optional<std::uint32_t> num(std::string_view text);

}  // namespace tovra::dongle_firmware
