/*
 * Parses firmware versions written as major.minor.patch with an optional "-dev.N" suffix, formats
 * them as short labels and orders them. parse cuts off the suffix, reads exactly three
 * dot-separated parts through num, then allows a build number only with patch 0 and only in
 * 1..255. The ordering compares the three numbers and then ranks a release above the development
 * builds with the same numbers.
 */
#include "tovra/dongle_firmware/version.hpp"

#include <limits>

namespace tovra::dongle_firmware {

std::optional<std::uint32_t> num(std::string_view text) {
    // Empty text and leading zeros are refused: "0" parses, "07" does not.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit total cannot overflow; "4294967295" passes and
        // "4294967296" is refused.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<FirmwareVersion> FirmwareVersion::parse(std::string_view text) {
    constexpr std::string_view dev_marker = "-dev.";
    std::string_view core = text;
    std::optional<std::uint32_t> build;
    // Text after the first "-dev." is the build number, so "1.2.0-dev.3" gives core "1.2.0" and
    // build 3.
    if (const auto at = text.find(dev_marker); at != std::string_view::npos) {
        core = text.substr(0, at);
        build = num(text.substr(at + dev_marker.size()));
        if (!build) return std::nullopt;
    }

    std::uint32_t parts[3];
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = core.find('.', start);
        const auto piece = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == 3) return std::nullopt;
        const auto value = num(piece);
        if (!value) return std::nullopt;
        parts[count++] = *value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Fewer than three parts, such as "1.2", are refused.
    if (count != 3) return std::nullopt;

    FirmwareVersion v{parts[0], parts[1], parts[2], std::nullopt};
    if (build) {
        // "1.2.1-dev.3", "1.2.0-dev.0" and "1.2.0-dev.256" are all refused.
        if (v.patch != 0 || *build < 1 || *build > 255) return std::nullopt;
        v.dev_build = build;
    }
    return v;
}

std::string FirmwareVersion::label() const {
    // Examples: 1.4.0 gives "1.4", 1.4.2 gives "1.4.2", and 1.5.0-dev.2 gives "1.5-2".
    std::string s = std::to_string(major) + '.' + std::to_string(minor);
    if (dev_build) return s + '-' + std::to_string(*dev_build);
    if (patch != 0) return s + '.' + std::to_string(patch);
    return s;
}

std::strong_ordering operator<=>(const FirmwareVersion& a, const FirmwareVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Two development builds of the same numbers rank by build number, so dev.3 is below dev.4.
    if (a.dev_build && b.dev_build) return *a.dev_build <=> *b.dev_build;
    // A release ranks above the development builds that lead to it.
    return b.dev_build.has_value() <=> a.dev_build.has_value();
}

}  // namespace tovra::dongle_firmware
