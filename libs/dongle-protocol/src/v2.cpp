/*
 * Encodes request reports and decodes inbound reports for the version-2 framing, then decodes the
 * records carried in their payloads: info, status, peer, completion and local mic mute.
 * encode_request and decode_inbound handle the fixed header: report id, major, kind, opcode,
 * little-endian request id at bytes 4–5, status at byte 6 and payload length at byte 7, with the
 * payload starting at HEADER_LEN. Each record decoder checks a minimum length first and then reads
 * fields at fixed offsets with le16 and le32, so callers hand it the Inbound payload directly.
 * Failures come back as FrameError or RecordError values whose message() renders the kind with the
 * offending number.
 */
#include "tovra/dongle_protocol/v2.hpp"

#include <algorithm>
#include <string_view>

#include "bytes.hpp"

namespace tovra::dongle_protocol::v2 {

using detail::Bytes;
using detail::le16;
using detail::le32;

namespace {

// Renders a name with a number in parentheses, e.g. "Truncated" and 5 give "Truncated(5)".
std::string named_value(std::string_view name, std::size_t value) {
    std::string s(name);
    s += '(';
    detail::append_decimal(s, value);
    s += ')';
    return s;
}

// Records both how many bytes the record needed and how many it got, since message() prints both.
RecordError too_short(std::size_t need, std::size_t got) {
    RecordError e;
    e.kind = RecordError::Kind::TooShort;
    e.need = need;
    e.got = got;
    return e;
}

// Used for record errors that carry the one offending byte: major, schema or value.
RecordError with_byte(RecordError::Kind kind, std::uint8_t byte) {
    RecordError e;
    e.kind = kind;
    e.byte = byte;
    return e;
}

FrameError frame_error(FrameError::Kind kind, std::size_t value) {
    return FrameError{kind, value};
}

// Writes one, two or three bytes depending on the code point; U+FFFD takes the three-byte path and
// comes out as EF BF BD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-8 with each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(Bytes b) {
    std::string out;
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t lead = b[i];
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The lead byte picks the sequence width and the allowed range for the first continuation
        // byte only; the narrowed ranges after E0, ED, F0 and F4 reject overlong forms, surrogates
        // and code points above U+10FFFF. Leads 0x80–0xC1 and 0xF5–0xFF leave width at 0 and fail
        // at once.
        std::size_t width = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            width = 2;
        } else if (lead == 0xE0) {
            width = 3;
            lo = 0xA0;
        } else if (lead == 0xED) {
            width = 3;
            hi = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            width = 3;
        } else if (lead == 0xF0) {
            width = 4;
            lo = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            width = 4;
        } else if (lead == 0xF4) {
            width = 4;
            hi = 0x8F;
        }
        // j stops on the first bad byte without consuming it, so one U+FFFD covers the lead plus
        // the valid continuations before it, and the bad byte is examined again as a new lead.
        // Example: E2 82 41 gives U+FFFD then "A". A sequence cut off by the end of the input
        // stops j at the end.
        std::size_t j = i + 1;
        bool ok = width != 0;
        for (std::size_t k = 1; ok && k < width; ++k, ++j) {
            const std::uint8_t lower = k == 1 ? lo : 0x80;
            const std::uint8_t upper = k == 1 ? hi : 0xBF;
            ok = j < b.size() && b[j] >= lower && b[j] <= upper;
            if (!ok) {
                break;
            }
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(b.data() + i), j - i);
        } else {
            append_utf8(out, U'\uFFFD');
        }
        i = j;
    }
    return out;
}

}  // namespace

// Kinds that carry a number print it in parentheses. The return after the switch handles a kind
// value outside the listed enumerators.
std::string FrameError::message() const {
    switch (kind) {
        case Kind::ZeroRequestId:
            return "ZeroRequestId";
        case Kind::PayloadTooLong:
            return named_value("PayloadTooLong", value);
        case Kind::Truncated:
            return named_value("Truncated", value);
        case Kind::WrongReportId:
            return named_value("WrongReportId", value);
        case Kind::UnsupportedMajor:
            return named_value("UnsupportedMajor", value);
        case Kind::WrongKind:
            return named_value("WrongKind", value);
        case Kind::BadLength:
            return named_value("BadLength", value);
    }
    return "FrameError";
}

// TooShort prints both counts, e.g. need 48 and got 10 give "TooShort { need: 48, got: 10 }"; the
// other kinds with a byte print it in decimal.
std::string RecordError::message() const {
    switch (kind) {
        case Kind::TooShort: {
            std::string s = "TooShort { need: ";
            detail::append_decimal(s, need);
            s += ", got: ";
            detail::append_decimal(s, got);
            s += " }";
            return s;
        }
        case Kind::BadMagic:
            return "BadMagic";
        case Kind::UnsupportedMajor:
            return named_value("UnsupportedMajor", byte);
        case Kind::UnsupportedSchema:
            return named_value("UnsupportedSchema", byte);
        case Kind::BadValue:
            return named_value("BadValue", byte);
    }
    return "RecordError";
}

// Request id 0 and payloads longer than MAX_PAYLOAD are refused before anything is written. The
// report is zero-initialised, so bytes past the payload stay 0, and the request id is stored low
// byte first, e.g. 0x1234 puts 0x34 at byte 4 and 0x12 at byte 5.
std::expected<ReportBytes, FrameError> encode_request(std::uint8_t opcode, std::uint16_t request_id,
                                                      std::span<const std::uint8_t> payload) {
    if (request_id == 0) {
        return std::unexpected(frame_error(FrameError::Kind::ZeroRequestId, 0));
    }
    if (payload.size() > MAX_PAYLOAD) {
        return std::unexpected(frame_error(FrameError::Kind::PayloadTooLong, payload.size()));
    }
    ReportBytes r{};
    r[0] = REQUEST_REPORT_ID;
    r[1] = MAJOR;
    r[2] = KIND_REQUEST;
    r[3] = opcode;
    r[4] = static_cast<std::uint8_t>(request_id);
    r[5] = static_cast<std::uint8_t>(request_id >> 8);
    r[6] = 0;
    r[7] = static_cast<std::uint8_t>(payload.size());
    std::ranges::copy(payload, r.begin() + HEADER_LEN);
    return r;
}

// Checks run in a fixed order: length, report id, major, kind, then payload length. The first
// failure is returned with the value it saw, so header bytes of a short report are never read.
// Only response and event kinds pass, so a request report fed back in fails as WrongKind.
std::expected<Inbound, FrameError> decode_inbound(std::span<const std::uint8_t> report) {
    using K = FrameError::Kind;
    if (report.size() < HEADER_LEN) {
        return std::unexpected(frame_error(K::Truncated, report.size()));
    }
    if (report[0] != INBOUND_REPORT_ID) {
        return std::unexpected(frame_error(K::WrongReportId, report[0]));
    }
    if (report[1] != MAJOR) {
        return std::unexpected(frame_error(K::UnsupportedMajor, report[1]));
    }
    if (report[2] != KIND_RESPONSE && report[2] != KIND_EVENT) {
        return std::unexpected(frame_error(K::WrongKind, report[2]));
    }
    // The declared length must be within MAX_PAYLOAD and within the bytes actually present. Bytes
    // beyond HEADER_LEN + len are ignored.
    const std::size_t len = report[7];
    if (len > MAX_PAYLOAD || HEADER_LEN + len > report.size()) {
        return std::unexpected(frame_error(K::BadLength, len));
    }
    Inbound in;
    in.payload.assign(report.begin() + HEADER_LEN, report.begin() + HEADER_LEN + len);
    in.request_id = le16(report, 4);
    in.kind = report[2];
    in.opcode = report[3];
    in.status = report[6];
    return in;
}

// Fewer than 6 bytes is a contract failure, not an error value. Six 0xFF bytes mean no address.
std::optional<Address> read_address(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 6) {
        detail::contract_failure("read_address needs 6 bytes");
    }
    const auto wire = bytes.first<6>();
    if (detail::all_equal(wire, 0xFF)) {
        return std::nullopt;
    }
    // NAP (u16 LE), UAP, LAP (u24 LE) → NAP high, NAP low, UAP, LAP high, middle, low.
    return Address{wire[1], wire[0], wire[2], wire[5], wire[4], wire[3]};
}

// Ids at or above the numeric value of Codec::Unknown collapse to Unknown, and every lower id is
// cast straight to the enumerator with that value.
Codec codec_from_byte(std::uint8_t id) {
    return id >= static_cast<std::uint8_t>(Codec::Unknown) ? Codec::Unknown
                                                           : static_cast<Codec>(id);
}

// Bit n of codec_bits set means codec id n is listed. Only bits 1 to 10 are examined, so bit 0 and
// higher bits never appear. Example: 0x6 yields ids 1 and 2.
std::vector<Codec> Info::codecs() const {
    std::vector<Codec> out;
    for (std::uint8_t id = 1; id <= 10; ++id) {
        if ((codec_bits >> id) & 1U) {
            out.push_back(static_cast<Codec>(id));
        }
    }
    return out;
}

// An optional status field is present only when is_valid accepts its index (7 here, 8 for bitrate,
// 10 for remembered) and its raw value is not the all-ones sentinel.
std::optional<std::uint32_t> Status::radio_rate() const {
    if (!is_valid(7) || radio_rate_raw == 0xFFFFFFFF) {
        return std::nullopt;
    }
    return radio_rate_raw;
}

std::optional<std::uint32_t> Status::bitrate() const {
    if (!is_valid(8) || bitrate_raw == 0xFFFFFFFF) {
        return std::nullopt;
    }
    return bitrate_raw;
}

std::optional<std::uint16_t> Status::remembered() const {
    if (!is_valid(10) || remembered_raw == 0xFFFF) {
        return std::nullopt;
    }
    return remembered_raw;
}

// After the length, the "TOVR" magic and the major are checked, fields are read at fixed offsets
// up to offset 43, so INFO_MIN has to cover 44 bytes. Firmware bytes that are all 0xFF, and 0xFFFF
// at offset 12, leave those optional fields empty. Byte 17 is skipped.
std::expected<Info, RecordError> decode_info(std::span<const std::uint8_t> p) {
    if (p.size() < INFO_MIN) {
        return std::unexpected(too_short(INFO_MIN, p.size()));
    }
    if (p[0] != 'T' || p[1] != 'O' || p[2] != 'V' || p[3] != 'R') {
        return std::unexpected(RecordError{RecordError::Kind::BadMagic});
    }
    if (p[4] != MAJOR) {
        return std::unexpected(with_byte(RecordError::Kind::UnsupportedMajor, p[4]));
    }
    Info info;
    info.major = p[4];
    info.opaque5 = p[5];
    if (!(p[6] == 0xFF && p[7] == 0xFF && p[8] == 0xFF)) {
        info.firmware = FirmwareBytes{p[6], p[7], p[8]};
    }
    info.variant = p[9];
    info.channel = p[10];
    info.trust = p[11];
    if (const auto v = le16(p, 12); v != 0xFFFF) {
        info.opaque12 = v;
    }
    info.opaque14 = le16(p, 14);
    info.opaque16 = p[16];
    info.build = le32(p, 18);
    info.address = read_address(p.subspan(22, 6));
    info.commands = le32(p, 28);
    info.codec_bits = le32(p, 32);
    info.opaque36 = le32(p, 36);
    info.capabilities = le32(p, 40);
    return info;
}

// Only the length is checked. Every field through offset 47 is copied raw, and whether a field
// counts is left to the valid mask and the accessors above.
std::expected<Status, RecordError> decode_status(std::span<const std::uint8_t> p) {
    if (p.size() < STATUS_MIN) {
        return std::unexpected(too_short(STATUS_MIN, p.size()));
    }
    Status s;
    s.sequence = le32(p, 0);
    s.valid = le32(p, 4);
    s.mode = p[8];
    s.transport_policy = p[9];
    s.requested_mode = p[10];
    s.requested_transport_policy = p[11];
    s.opaque12 = p[12];
    s.connection = p[13];
    s.active_transport = p[14];
    s.codec = p[15];
    s.state = le16(p, 16);
    s.opaque18 = le16(p, 18);
    s.opaque20 = le32(p, 20);
    s.radio_rate_raw = le32(p, 24);
    s.bitrate_raw = le32(p, 28);
    s.opaque32 = le32(p, 32);
    s.remembered_raw = le16(p, 36);
    s.opaque38 = p[38];
    s.pending = p[39];
    s.pending_id = le16(p, 40);
    s.done_id = le16(p, 42);
    s.done_opcode = p[44];
    s.done_result = p[45];
    s.done_scope = p[46];
    s.done_reason = p[47];
    return s;
}

// Flag bit 0 sets connected. Bit 1 gates the address at bytes 2–7, and bit 2 gates the name, whose
// length is at byte 8 and whose text starts at byte 9. Transport values above
// PEER_TRANSPORT_UNKNOWN clamp to it. The name length is capped at PEER_NAME_MAX, and invalid
// UTF-8 in the name is replaced, not rejected.
std::expected<Peer, RecordError> decode_peer(std::span<const std::uint8_t> p) {
    if (p.size() < PEER_MIN) {
        return std::unexpected(too_short(PEER_MIN, p.size()));
    }
    const std::uint8_t flags = p[0];
    Peer peer;
    peer.connected = (flags & 0x01) != 0;
    peer.transport = std::min<std::uint8_t>(p[1], PEER_TRANSPORT_UNKNOWN);
    if (flags & 0x02) {
        peer.address = read_address(p.subspan(2, 6));
    }
    if (flags & 0x04) {
        const std::size_t len = std::min<std::size_t>(p[8], PEER_NAME_MAX);
        peer.name = utf8_lossy(p.subspan(9, len));
    }
    return peer;
}

// Four single bytes and then a little-endian u32 at offset 4, in the order of Completion's
// members.
std::expected<Completion, RecordError> decode_completion(std::span<const std::uint8_t> p) {
    if (p.size() < COMPLETION_MIN) {
        return std::unexpected(too_short(COMPLETION_MIN, p.size()));
    }
    return Completion{p[0], p[1], p[2], p[3], le32(p, 4)};
}

// Byte 0 is a schema number that must be 1, and byte 1 (enabled) must be 0 or 1. No other byte is
// rejected. host_hid and headset_hfp map 0 and 1 to false and true, and anything above 1 to empty.
// uac and local_gate are true only for exactly 1. Byte 6 is copied as is.
std::expected<LocalMicMute, RecordError> decode_local_mic_mute(std::span<const std::uint8_t> p) {
    if (p.size() < LOCAL_MIC_MUTE_MIN) {
        return std::unexpected(too_short(LOCAL_MIC_MUTE_MIN, p.size()));
    }
    if (p[0] != 1) {
        return std::unexpected(with_byte(RecordError::Kind::UnsupportedSchema, p[0]));
    }
    if (p[1] > 1) {
        return std::unexpected(with_byte(RecordError::Kind::BadValue, p[1]));
    }
    const auto tri = [](std::uint8_t b) -> std::optional<bool> {
        if (b > 1) {
            return std::nullopt;
        }
        return b == 1;
    };
    LocalMicMute m;
    m.enabled = p[1] == 1;
    m.host_hid = tri(p[2]);
    m.uac = p[3] == 1;
    m.headset_hfp = tri(p[4]);
    m.local_gate = p[5] == 1;
    m.paths = p[6];
    return m;
}

}  // namespace tovra::dongle_protocol::v2
