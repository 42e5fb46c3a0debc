#pragma once
// The blocking link to a dongle's update collection, as the update engine sees it. The HID layer
// implements LinkOpener and UpgradeLink; the engine only moves them between threads and calls
// them on the blocking pool, one call at a time.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovra::dongle_dfu {

// A dongle's 48-bit id, byte 0 first.
struct DeviceId {
    std::array<std::uint8_t, 6> bytes{};

    // "0A:1B:2C:3D:4E:5F": upper-case hexadecimal, byte 0 first.
    std::string to_string() const;

    friend bool operator==(const DeviceId&, const DeviceId&) = default;
    friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
};

struct LinkError {
    enum class Kind : std::uint8_t { NotFound, Disconnected, Io, Timeout };

    Kind kind = Kind::NotFound;
    std::string text;  // Io only

    static LinkError not_found() { return {Kind::NotFound, {}}; }
    static LinkError disconnected() { return {Kind::Disconnected, {}}; }
    static LinkError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static LinkError timeout() { return {Kind::Timeout, {}}; }

    // "NotFound", "Disconnected", "Io(\"text\")", "Timeout".
    std::string debug() const;

    friend bool operator==(const LinkError&, const LinkError&) = default;
};

// One input report 6, report id first (up to 13 bytes).
using Report = std::vector<std::uint8_t>;

// An opened update collection. Owned by one holder at a time; closing is dropping it.
class UpgradeLink {
  public:
    virtual ~UpgradeLink() = default;

    // A 63-byte feature report, report id 3 first.
    virtual std::expected<void, LinkError> send_command(std::span<const std::uint8_t> frame) = 0;
    // A 255-byte output report, report id 5 first.
    virtual std::expected<void, LinkError> send_data(std::span<const std::uint8_t> frame) = 0;
    // The first input report 6 within the timeout (reports of other ids are dropped), none when
    // the time passes; a zero timeout makes one read that does not wait.
    virtual std::expected<std::optional<Report>, LinkError> recv(
        std::chrono::milliseconds timeout) = 0;
};

// Opens the update collection of the attached dongle with that id; may be called again at any
// time, also after the dongle went away and came back. Blocking; shared between tasks.
class LinkOpener {
  public:
    virtual ~LinkOpener() = default;
    virtual std::expected<std::unique_ptr<UpgradeLink>, LinkError> open(const DeviceId& id) = 0;
};

}  // namespace tovra::dongle_dfu

template <>
struct std::hash<tovra::dongle_dfu::DeviceId> {
    std::size_t operator()(const tovra::dongle_dfu::DeviceId& id) const noexcept {
        std::uint64_t v = 0;
        for (auto b : id.bytes) {
            v = (v << 8) | b;
        }
        return std::hash<std::uint64_t>{}(v);
    }
};
