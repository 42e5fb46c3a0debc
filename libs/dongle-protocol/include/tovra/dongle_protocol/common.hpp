#pragma once
// Types shared by the dongle's control, tunnel and stream codecs.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovra::dongle_protocol {

// Every report on the control and tunnel collections is 63 bytes, the report id included.
inline constexpr std::size_t REPORT_LEN = 63;
using ReportBytes = std::array<std::uint8_t, REPORT_LEN>;

// A Bluetooth address in display order: the order it is printed in, most significant byte first.
using Address = std::array<std::uint8_t, 6>;

}  // namespace tovra::dongle_protocol
