// Feeds arbitrary bytes through the stream reader and the inbound decoder, and decodes the input
// itself as one packet so every feature decoder sees arbitrary payloads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovra/protocol/events.hpp"
#include "tovra/protocol/frame.hpp"

using namespace tovra::protocol;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void decode_all(const GaiaPacket& p) {
    const auto events = decode_inbound(p);
    check(!events.empty() && events.size() <= 2);
    // Framing the packet again gives the same packet back.
    const auto frame = encode_bredr(p, p.command_id & 1);
    const auto back = decode_bredr(frame);
    check(back && back->packet == p && back->consumed == frame.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    if (size >= 4) {
        GaiaPacket direct;
        direct.vendor_id = (data[0] & 1) ? VENDOR_V3 : static_cast<std::uint16_t>(data[0] >> 1);
        direct.command_id = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
        direct.payload.assign(data + 3, data + size);
        decode_all(direct);
    }

    // The whole input as a stream, cut into chunks whose sizes come from the input itself.
    GaiaReader reader;
    std::size_t at = 0;
    std::size_t step = size == 0 ? 1 : (data[0] % 61) + 1;
    while (at < size) {
        const std::size_t n = std::min(step, size - at);
        reader.push(input.subspan(at, n));
        at += n;
        while (auto p = reader.next()) {
            decode_all(*p);
        }
        check(reader.buffered() <= MAX_FRAME_BYTES);
        step = (step * 7 + 3) % 97 + 1;
    }
    return 0;
}
