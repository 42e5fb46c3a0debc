// Feeds arbitrary packets through the inbound decoder into one device state, and checks what the
// reducer promises after every event: bands sorted and unique, sources strongest first, the
// battery percent rule, follow-up requests on the V3 vendor, and records that always write.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovra/device/records.hpp"
#include "tovra/device/state.hpp"

using namespace tovra::device;
using tovra::protocol::GaiaPacket;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_state(const DeviceState& s) {
    const auto& bands = s.eq.bands;
    for (std::size_t i = 1; i < bands.size(); ++i) check(bands[i - 1].index < bands[i].index);
    const auto& src = s.auracast.sources;
    for (std::size_t i = 1; i < src.size(); ++i) check(src[i - 1].rssi >= src[i].rssi);
    if (s.battery.percent) check(*s.battery.percent != 0xFF);
    check(diff(s, s).empty());
    (void)to_json(s).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DeviceState state;
    std::size_t at = 0;
    // Each packet: payload length, vendor selector, command id (2 bytes), payload.
    while (at + 4 <= size) {
        const std::size_t len = data[at];
        GaiaPacket p;
        p.vendor_id = (data[at + 1] & 1) ? 0x001D : (data[at + 1] & 2) ? 0x000A : data[at + 1];
        p.command_id = static_cast<std::uint16_t>((data[at + 2] << 8) | data[at + 3]);
        at += 4;
        const std::size_t n = std::min(len, size - at);
        p.payload.assign(data + at, data + at + n);
        at += n;
        if (p.vendor_id == 0x001D && (p.command_id & 0x3F) == 0x0E)
            state.name_change_pending = true;
        for (auto& event : tovra::protocol::decode_inbound(p)) {
            const auto result = state.apply(std::move(event));
            for (const auto& u : result.updates) (void)to_json(u).dump();
            for (const auto& a : result.actions) check(a.to_packet().vendor_id == 0x001D);
            check_state(state);
        }
    }
    return 0;
}
