/*
 * Gives googletest PrintTo overloads so that a failed comparison prints packets, actions and
 * reasons as readable text instead of raw object bytes.
 */
#pragma once
// Readable test failure messages for events and actions.

#include <ostream>

#include "tovra/dongle_dfu/machine.hpp"

namespace tovra::dongle_dfu {

inline void PrintTo(const VmuPacket& p, std::ostream* os) {
    *os << "op 0x" << std::hex << int{p.opcode} << std::dec << " [" << p.data.size() << " bytes";
    // Prints at most the first eight payload bytes in decimal, the first after a colon and the
    // rest space-separated.
    for (std::size_t i = 0; i < p.data.size() && i < 8; ++i) {
        *os << (i ? ' ' : ':') << int{p.data[i]};
    }
    *os << "]";
}

inline void PrintTo(const Action& a, std::ostream* os) {
    // Indexed by Action::Kind's integer value, so this list must follow the enum's declaration
    // order.
    static const char* names[] = {"Connect", "Close",    "Send",   "ReadChunk",
                                  "Delay",   "Progress", "Phase",  "AwaitReboot",
                                  "Done",    "Fail",     "Version"};
    *os << names[static_cast<int>(a.kind)];
    switch (a.kind) {
        case Action::Kind::Send:
            *os << "(";
            PrintTo(a.packet, os);
            *os << ")";
            break;
        case Action::Kind::ReadChunk:
        case Action::Kind::Progress:
            *os << "(" << a.offset << ", " << a.length << ")";
            break;
        case Action::Kind::Delay:
            *os << "(" << a.length << ")";
            break;
        case Action::Kind::Phase:
            *os << "(" << debug_name(a.phase) << ")";
            break;
        case Action::Kind::Fail:
            *os << "(" << a.reason.debug() << ")";
            break;
        default:
            break;
    }
}

inline void PrintTo(const FailReason& r, std::ostream* os) {
    *os << r.debug();
}

}  // namespace tovra::dongle_dfu
