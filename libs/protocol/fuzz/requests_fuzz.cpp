// Builds requests from arbitrary arguments and checks that each can be read back: the frame
// through the stream reader, and the payload field by field against the arguments.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"

using namespace tovra::protocol;

namespace {

// Aborting makes the fuzzer record the input as a crash whenever a property fails.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Frames the request, reads it back through the reader in two pieces, and checks its key.
void round_trip(const GaiaPacket& p) {
    // Every request built here must be a V3 command packet before it is framed.
    check(p.vendor_id == VENDOR_V3 && v3_type(p.command_id) == PacketType::command);
    // Both frame forms, without and with a checksum, must read back.
    for (bool checksum : {false, true}) {
        const auto frame = encode_bredr(p, checksum);
        GaiaReader reader;
        // The first half alone must yield no packet, so the reader holds a partial frame rather
        // than returning it.
        const std::size_t half = frame.size() / 2;
        reader.push(std::span(frame).first(half));
        auto early = reader.next();
        check(!early);
        reader.push(std::span(frame).subspan(half));
        auto back = reader.next();
        // The second half must complete exactly one packet equal to `p`, leaving nothing more and
        // nothing buffered.
        check(back && *back == p && !reader.next() && reader.buffered() == 0);
    }
    // Setting 0x0100 in the command id gives the reply form. Only that form counts as a reply, yet
    // its `PacketKey` must equal the request's.
    GaiaPacket reply{{}, p.vendor_id, static_cast<std::uint16_t>(p.command_id | 0x0100)};
    check(is_reply(reply) && !is_reply(p));
    check(PacketKey::of_packet(reply) == PacketKey::of_packet(p));
}

// A cursor over the fuzz bytes. Reads past the end give zero instead of failing, so every case
// runs on input of any length.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    // Big-endian: bytes 01 02 03 04 give 0x01020304. With only AB CD left, the missing bytes read
    // as zero and give 0xABCD0000.
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | byte();
        }
        return v;
    }
    // Takes every unread byte and moves the cursor to the end, so later reads give zero.
    std::span<const std::uint8_t> rest() {
        auto s = std::span(data + at, size - at);
        at = size;
        return s;
    }
};

// Space plus 0x09 to 0x0D: tab, line feed, vertical tab, form feed and carriage return.
bool ascii_space(std::uint8_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    // The first byte picks one of eight cases, and 7 falls into the default.
    switch (in.byte() % 8) {
        case 0: {  // EQ gains: each gain reads back as round(gain × 60)
            const std::uint8_t first = in.byte();
            std::vector<float> gains;
            // Only whole four-byte groups become gains, at most 300. Each is read as the float
            // with those bits, so NaN, infinities and huge values all occur.
            while (in.size - in.at >= 4 && gains.size() < 300) {
                const std::uint32_t bits = in.u32();
                float g;
                std::memcpy(&g, &bits, 4);
                gains.push_back(g);
            }
            const auto r = set_user_set_gains_req(first, gains);
            if (!r) {
                const auto& e = r.error();
                // A refusal is right only for its cause: no gains, bands past 255, or a gain out
                // of range. For example, first band 250 with 7 gains reaches band 256, since 250 +
                // 7 > 256.
                const bool right =
                    (gains.empty() && e.kind == EncodeError::Kind::NoGains) ||
                    (first + gains.size() > 256 && e.kind == EncodeError::Kind::BandRange) ||
                    e.kind == EncodeError::Kind::GainOutOfRange;
                check(right && !e.message().empty());
                if (e.kind == EncodeError::Kind::GainOutOfRange) {
                    check(!std::isfinite(e.gain) ||
                          std::fabs(std::round(e.gain * 60.0f)) > 32767.0f);
                }
                break;
            }
            const auto& b = r->payload;
            check(r->command_id == command::SET_USER_SET_GAINS);
            // The payload is the first band, the last band, then each gain as two big-endian
            // bytes. Three gains from band 10 give 8 bytes with b[1] = 12.
            check(b.size() == 2 + 2 * gains.size() && b[0] == first &&
                  b[1] == first + gains.size() - 1);
            for (std::size_t i = 0; i < gains.size(); ++i) {
                // Read back as signed so negative gains compare correctly. A gain of 0.5 must come
                // back as 30.
                const auto raw = static_cast<std::int16_t>((b[2 + 2 * i] << 8) | b[3 + 2 * i]);
                check(static_cast<float>(raw) == std::round(gains[i] * 60.0f));
            }
            round_trip(*r);
            break;
        }
        case 1: {  // join: every field back from its place
            AuracastSource s;
            // Shifting by 0 to 8 bits makes ids below 0x1000000 common, so both the accepted and
            // the refused outcomes are reached.
            s.broadcast_id = in.u32() >> (in.byte() % 9);
            s.adv_sid = in.byte();
            s.address_type = in.byte();
            for (auto& a : s.address) {
                a = in.byte();
            }
            std::optional<BroadcastCode> code;
            if (in.byte() & 1) {
                code.emplace();
                for (auto& c : code->bytes) {
                    c = in.byte();
                }
            }
            const auto r = broadcast_join_req(s, code);
            check(r.has_value() == (s.broadcast_id < 0x1000000));
            if (!r) {
                break;
            }
            const auto& b = r->payload;
            // 11 bytes: a 3-byte big-endian id, adv_sid, address type and a 6-byte address. A code
            // adds 16 bytes from offset 11.
            check(b.size() == (code ? 27u : 11u));
            check(((b[0] << 16) | (b[1] << 8) | b[2]) == static_cast<int>(s.broadcast_id));
            check(b[3] == s.adv_sid && b[4] == s.address_type);
            check(std::memcmp(b.data() + 5, s.address.data(), 6) == 0);
            check(!code || std::memcmp(b.data() + 11, code->bytes.data(), 16) == 0);
            round_trip(*r);
            break;
        }
        case 2: {  // name prefix: the payload is the text without surrounding white space
            // The limit comes from one byte, so it ranges over 0 to 255.
            const std::size_t max = in.byte();
            const auto rest = in.rest();
            const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
            const auto r = set_name_req(text, max);
            if (!r) {
                // On refusal the reported length must exceed the limit but not the input's length.
                check(r.error().kind == EncodeError::Kind::NamePrefixTooLong &&
                      r.error().length > max && r.error().length <= text.size());
                break;
            }
            const auto& b = r->payload;
            check(b.size() <= max && b.size() <= text.size());
            // The payload must appear as a contiguous piece of the input text and must have no
            // ASCII white space at either end.
            check(text.find(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) !=
                  std::string_view::npos);
            check(b.empty() || (!ascii_space(b.front()) && !ascii_space(b.back())));
            round_trip(*r);
            break;
        }
        case 3: {  // broadcast code: the text then zeros
            const auto rest = in.rest();
            const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
            const auto code = BroadcastCode::from_text(text);
            // A code takes 1 to 16 bytes of text, padded with zeros to 16: "ab" gives 'a', 'b' and
            // fourteen zero bytes.
            check(code.has_value() == (!text.empty() && text.size() <= 16));
            if (!code) {
                break;
            }
            for (std::size_t i = 0; i < 16; ++i) {
                check(code->bytes[i] == (i < text.size() ? rest[i] : 0));
            }
            round_trip(broadcast_set_code_req(*code));
            break;
        }
        case 4: {  // transport parameter: read back by the transport-information parser
            const std::uint8_t key = in.byte();
            const std::uint32_t value = in.u32();
            const auto p = set_transport_parameter_req(key, value);
            // The set request's payload must have the layout `TransportInfo::parse` reads, giving
            // back the same key and 32-bit value.
            const auto info = TransportInfo::parse(p.payload);
            check(info && info->key == key && info->value == value);
            round_trip(p);
            break;
        }
        case 5: {  // statistics page request
            // Only the low 16 bits of the u32 become the category. The payload is the category
            // big-endian, then `last`.
            const std::uint16_t category = static_cast<std::uint16_t>(in.u32());
            const std::uint8_t last = in.byte();
            const auto p = get_all_statistics_in_category_req(category, last);
            check(p.payload.size() == 3 && ((p.payload[0] << 8) | p.payload[1]) == category &&
                  p.payload[2] == last);
            round_trip(p);
            break;
        }
        case 6: {  // one- and two-byte requests
            const std::uint8_t a = in.byte();
            const std::uint8_t b = in.byte();
            const GaiaPacket packets[] = {
                register_notification_req(a),
                get_transport_info_req(a),
                set_eq_set_req(a),
                set_multipoint_req(a & 1),
                get_ac_state_req(a),
                set_mode_req(a),
                set_leakthrough_gain_step_req(a),
                broadcast_scan_start_req(a),
                set_ac_state_req(a, b),
                get_user_set_configuration_req(a, b),
                set_prompt_volume_req(static_cast<std::int8_t>(a), b & 1),
            };
            for (const auto& p : packets) {
                // Each builder's first payload byte must be `a`, except SET_MULTIPOINT, which
                // carries `a & 1`. No payload may be longer than two bytes.
                check(!p.payload.empty() && p.payload.size() <= 2 &&
                      p.payload[0] == (p.command_id == command::SET_MULTIPOINT ? (a & 1) : a));
                round_trip(p);
            }
            const auto rest = in.rest();
            // The battery request takes any number of bytes, none included, and is checked only by
            // the round trip.
            round_trip(get_battery_levels_req(rest));
            break;
        }
        default: {  // version text: the result is a digits.digits.digits span of the text
            const auto rest = in.rest();
            const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
            const auto v = extract_semver(text);
            if (!v) {
                break;
            }
            // The result must point into `text` itself, not into a copy.
            check(v->data() >= text.data() && v->data() + v->size() <= text.data() + text.size());
            int dots = 0;
            // `prev` starts as '.', so a leading dot fails, and no two dots may touch. The span
            // then needs exactly two dots and no trailing one: "1.22.3" passes, while "1..2" and
            // "1.2." fail.
            char prev = '.';
            for (char c : *v) {
                if (c == '.') {
                    check(prev != '.');
                    ++dots;
                } else {
                    check(c >= '0' && c <= '9');
                }
                prev = c;
            }
            check(dots == 2 && prev != '.');
            break;
        }
    }
    return 0;
}
