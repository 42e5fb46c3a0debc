#include "tovra/protocol/error.hpp"

#include <charconv>
#include <cmath>

#include "format.hpp"

namespace tovra::protocol {

std::string Error::message() const {
    std::string s;
    switch (kind) {
    case Kind::TooShort:
        s = "buffer too short: need ";
        append_decimal(s, need);
        s += ", have ";
        append_decimal(s, have);
        break;
    case Kind::BadStart:
        s = "bad start-of-frame byte: ";
        append_hex_byte(s, byte);
        break;
    case Kind::Checksum:
        s = "checksum mismatch: expected ";
        append_hex_byte(s, expected);
        s += ", got ";
        append_hex_byte(s, got);
        break;
    case Kind::Malformed:
        s = "malformed message: ";
        s += text;
        break;
    }
    return s;
}

std::string EncodeError::message() const {
    std::string s;
    switch (kind) {
    case Kind::EmptyBroadcastCode:
        s = "broadcast code is empty";
        break;
    case Kind::BroadcastCodeTooLong:
        s = "broadcast code is ";
        append_decimal(s, length);
        s += " UTF-8 bytes, max 16";
        break;
    case Kind::BroadcastIdTooWide: {
        s = "broadcast id 0x";
        char buf[16];
        auto r = std::to_chars(buf, buf + sizeof buf, broadcast_id, 16);
        s.append(buf, r.ptr);
        s += " does not fit in 24 bits";
        break;
    }
    case Kind::NamePrefixTooLong:
        s = "name prefix is ";
        append_decimal(s, length);
        s += " UTF-8 bytes, max ";
        append_decimal(s, max);
        break;
    case Kind::NoGains:
        s = "no EQ gains given";
        break;
    case Kind::BandRange:
        s = "EQ band range ";
        append_decimal(s, first_band);
        s += "..=";
        append_decimal(s, last_band);
        s += " is invalid";
        break;
    case Kind::GainOutOfRange:
        s = "EQ gain ";
        s += format_float(gain);
        s += " dB is out of range";
        break;
    }
    return s;
}

bool operator==(const EncodeError& a, const EncodeError& b) {
    if (a.kind != b.kind) {
        return false;
    }
    switch (a.kind) {
    case EncodeError::Kind::EmptyBroadcastCode:
    case EncodeError::Kind::NoGains:
        return true;
    case EncodeError::Kind::BroadcastCodeTooLong:
        return a.length == b.length;
    case EncodeError::Kind::BroadcastIdTooWide:
        return a.broadcast_id == b.broadcast_id;
    case EncodeError::Kind::NamePrefixTooLong:
        return a.length == b.length && a.max == b.max;
    case EncodeError::Kind::BandRange:
        return a.first_band == b.first_band && a.last_band == b.last_band;
    case EncodeError::Kind::GainOutOfRange:
        return (std::isnan(a.gain) && std::isnan(b.gain)) || a.gain == b.gain;
    }
    return false;
}

std::string format_float(float value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Fixed notation without a precision gives the shortest digits that read back as the same
    // float; the longest (the smallest subnormal) needs 47 characters with its sign.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace tovra::protocol
