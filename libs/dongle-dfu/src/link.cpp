/*
 * Text forms of a device id and of link errors for logs and test output.
 */
#include "tovra/dongle_dfu/link.hpp"

namespace tovra::dongle_dfu {

// Each byte becomes two uppercase hex digits with colons between, so {0x0A, 0xF3} gives "0A:F3";
// 17 is the length for six bytes.
std::string DeviceId::to_string() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(17);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out.push_back(':');
        }
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

std::string LinkError::debug() const {
    switch (kind) {
        case Kind::NotFound:
            return "NotFound";
        case Kind::Disconnected:
            return "Disconnected";
        case Kind::Io:
            return "Io(\"" + text + "\")";
        case Kind::Timeout:
            return "Timeout";
    }
    return "Io";
}

}  // namespace tovra::dongle_dfu
