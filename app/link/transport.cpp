/*
 * Builds the text of transport errors and converts device addresses between text and bytes.
 * message prefixes the carried text according to the kind. code maps each kind to a fixed word,
 * except refusals, which answer the code they were made with. parse_addr and BdAddr::to_string are
 * the two directions of the address conversion.
 */
#include "link/transport.hpp"

#include <array>
#include <cstdio>

namespace tovra_app_lib::transport {

std::string TransportError::message() const {
    switch (kind_) {
        case Kind::ConnectFailed:
            return "connect failed: " + text_;
        case Kind::DeviceUnreachable:
            return "device unreachable: " + text_;
        case Kind::SendFailed:
            return "send failed: " + text_;
        case Kind::Disconnected:
            return "disconnected: " + text_;
        case Kind::Bluetooth:
            return "transport error: " + text_;
        case Kind::Refused:
            return "refused: " + text_;
    }
    // Reached only for a kind outside the enumerators; the bare text is returned.
    return text_;
}

std::string_view TransportError::code() const {
    switch (kind_) {
        case Kind::ConnectFailed:
            return "connect_failed";
        case Kind::DeviceUnreachable:
            return "device_unreachable";
        case Kind::SendFailed:
            return "send_failed";
        case Kind::Disconnected:
            return "link_lost";
        case Kind::Bluetooth:
            return "transport_error";
        case Kind::Refused:
            return code_;
    }
    // Same fallback for a kind outside the enumerators.
    return "transport_error";
}

std::string BdAddr::to_string() const {
    // Holds 17 characters plus the terminator, two upper-case hex digits per byte; a first byte of
    // 0x0a prints as "0A".
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    return buf;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Result<BdAddr> parse_addr(std::string_view device_id) {
    std::array<int, 12> digits{};
    std::size_t count = 0;
    // Non-hex characters are skipped, so "aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF" and
    // "aabbccddeeff" all parse alike. A thirteenth digit fails at once.
    for (char c : device_id) {
        int v = hex_value(c);
        if (v < 0) continue;
        if (count == digits.size())
            return std::unexpected(
                TransportError::connect_failed("bad device address: " + std::string(device_id)));
        digits[count++] = v;
    }
    if (count != digits.size())
        return std::unexpected(
            TransportError::connect_failed("bad device address: " + std::string(device_id)));
    BdAddr addr;
    for (std::size_t i = 0; i < 6; ++i)
        addr.bytes[i] = static_cast<std::uint8_t>(digits[2 * i] * 16 + digits[2 * i + 1]);
    return addr;
}

}  // namespace tovra_app_lib::transport
