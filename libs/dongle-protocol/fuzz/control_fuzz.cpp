// Arbitrary bytes as an inbound control report and as the payload of every record, with checks
// of what a decoded value promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tovra/dongle_protocol/v2.hpp"

using namespace tovra::dongle_protocol;

namespace {

// Aborting makes the fuzzer record the input as a crash whenever a checked promise does not hold.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Reads the sequence length from the lead byte, then requires each following byte to match
// 10xxxxxx; for example, 0xE2 >> 4 == 14 gives a 3-byte sequence.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80         ? 1
                              : (c >> 5) == 6  ? 2
                              : (c >> 4) == 14 ? 3
                              : (c >> 3) == 30 ? 4
                                               : 0;
        if (n == 0 || i + n > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

// Feeds the same bytes to every record decoder, checking what each decoded value guarantees.
void records(std::span<const std::uint8_t> p) {
    if (auto info = v2::decode_info(p)) {
        // A decoded info record must have had at least INFO_MIN bytes and the expected major
        // version.
        check(p.size() >= v2::INFO_MIN && info->major == v2::MAJOR);
        for (auto c : info->codecs()) {
            check(c != v2::Codec::None && c != v2::Codec::Unknown);
        }
    } else {
        check(!info.error().message().empty());
    }
    if (auto status = v2::decode_status(p)) {
        // A present radio rate is never 0xFFFFFFFF, and a present remembered count is never
        // 0xFFFF.
        check(!status->radio_rate() || *status->radio_rate() != 0xFFFFFFFF);
        check(!status->remembered() || *status->remembered() != 0xFFFF);
    }
    if (auto peer = v2::decode_peer(p)) {
        check(peer->transport <= v2::PEER_TRANSPORT_UNKNOWN);
        // At most 40 bytes, each growing to at most the 3 bytes of U+FFFD.
        check(!peer->name ||
              (peer->name->size() <= 3 * v2::PEER_NAME_MAX && valid_utf8(*peer->name)));
    }
    (void)v2::decode_completion(p);
    if (auto mute = v2::decode_local_mic_mute(p)) {
        // A decoded mute record means byte 0 was 1 and byte 1 was 0 or 1.
        check(p[0] == 1 && p[1] <= 1);
    }
    // read_address is only given spans of at least 6 bytes, the length of an Address.
    if (p.size() >= 6) {
        (void)v2::read_address(p);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto in = v2::decode_inbound(input)) {
        // The payload length must equal the byte at index 7 and must not exceed MAX_PAYLOAD.
        check(in->payload.size() == input[7] && in->payload.size() <= v2::MAX_PAYLOAD);
        check(in->kind == v2::KIND_RESPONSE || in->kind == v2::KIND_EVENT);
        records(in->payload);
    } else {
        check(!in.error().message().empty());
    }
    // The whole input is also tried as a bare record payload.
    records(input);

    if (size >= 2) {
        // Little-endian: bytes 0x34 0x12 give the id 0x1234.
        const auto id = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
        // data[2] is passed as the first argument, or 0 when there is no third byte; the payload
        // is everything from byte 2 on.
        const auto req = v2::encode_request(size > 2 ? data[2] : 0, id, input.subspan(2));
        // Encoding must succeed exactly when the id is nonzero and the payload fits within
        // MAX_PAYLOAD.
        check(req.has_value() == (id != 0 && size - 2 <= v2::MAX_PAYLOAD));
    }
    return 0;
}
