// Drives one upgrade machine with arbitrary events and checks its promises: nothing follows a
// failure in the same answer, a finished run answers only a new start, data requests stay inside
// the image and reads never exceed the chunk size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovra/protocol/upgrade.hpp"

using namespace tovra::protocol;
using namespace tovra::protocol::vmu;

namespace {

// Aborts so that the fuzzer records any broken promise as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// A cursor over the fuzz bytes. Past the end, byte gives 0 and bytes gives a shorter vector, so an
// event can still be built when the input runs out partway.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> out;
        while (n-- && at < size) out.push_back(data[at++]);
        return out;
    }
};

// The first byte picks the kind by kind % 9. For 8, bit 0x10 picks between a user abort and a
// 0x0A80 packet of up to three bytes: kind 17 gives 17 % 9 = 8 and 17 & 0x10 set, so UserAbort.
UpgradeEvent next_event(Input& in) {
    const std::uint8_t kind = in.byte();
    switch (kind % 9) {
        case 0:
            return UpgradeEvent::Start{};
        case 1: {  // a start-sequence reply
            // The command word is 0x0007 or 0x0C00 ORed with 0x0100 or 0x0180; bytes 1 then 1 give
            // 0x0187.
            const std::uint16_t cmd = (in.byte() & 1) ? 0x0007 : 0x0C00;
            return UpgradeEvent::Packet{GaiaPacket{
                {}, 0x001D, static_cast<std::uint16_t>(cmd | ((in.byte() & 1) ? 0x0100 : 0x0180))}};
        }
        case 2:
        case 3: {  // a headset VMU packet
            // A braced list evaluates left to right, so the opcode byte (below 0x28) is read
            // before the length byte (payload of 0–11 bytes).
            VmuPacket v{static_cast<std::uint8_t>(in.byte() % 0x28), in.bytes(in.byte() % 12)};
            return UpgradeEvent::Packet{GaiaPacket{v.encode(), 0x001D, 0x0C80}};
        }
        case 4:
            // The chunk is zero-filled, 0–255 bytes long. The flag byte is read before the length
            // byte.
            return UpgradeEvent::Chunk{(in.byte() & 1) != 0, std::vector<std::uint8_t>(in.byte())};
        case 5:
            return UpgradeEvent::Timer{static_cast<std::uint8_t>(in.byte() & 1)};
        case 6:
            return UpgradeEvent::Confirm{static_cast<ConfirmKind>(in.byte() % 5),
                                         (in.byte() & 1) != 0};
        case 7:
            return UpgradeEvent::DataDelivered{};
        default:
            return (kind & 0x10) ? UpgradeEvent(UpgradeEvent::UserAbort{})
                                 : UpgradeEvent(UpgradeEvent::Packet{
                                       GaiaPacket{in.bytes(3), 0x001D, 0x0A80}});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    // The second argument is 1–256; empty input gives 1. The total length is the next byte times
    // 37, so byte 2 gives 74.
    UpgradeMachine m(0x01020304, 1 + in.byte());
    m.set_total_len(in.byte() * 37u);
    while (!in.empty()) {
        const auto event = next_event(in);
        const bool is_start = std::holds_alternative<UpgradeEvent::Start>(event.value);
        // Taken before handle, so any actions answering a non-Start event to a finished machine
        // abort.
        const bool was_done = m.state() == UpgradeState::Done;
        const auto actions = m.handle(event);
        if (was_done && !is_start) check(actions.empty());
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const auto& a = actions[i].value;
            if (std::holds_alternative<Action::Fail>(a))
                check(i + 1 == actions.size() && m.state() == UpgradeState::Done);
            if (const auto* r = std::get_if<Action::DataRequested>(&a))
                check(r->length > 0 && std::uint64_t{r->offset} + r->length <= m.total_len());
            if (const auto* r = std::get_if<Action::ReadChunk>(&a))
                check(r->length > 0 && r->length <= m.max_chunk());
        }
        check(m.start_retries() <= MAX_START_RETRIES && m.busy_restarts() <= MAX_BUSY_RESTARTS);
    }
    return 0;
}
