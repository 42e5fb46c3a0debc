/*
 * Turns protocol decode errors and encode errors into one-line text, and compares encode errors.
 * Error::message and EncodeError::message each switch on the kind and read only the fields that
 * kind fills, using the decimal and hex helpers from format.hpp. format_float prints the gain of a
 * GainOutOfRange error in plain decimal with the shortest digits that read back as the same float.
 * operator== keeps to the same per-kind field sets as the messages.
 */
#include "tovra/protocol/error.hpp"

#include <charconv>
#include <cmath>

#include "format.hpp"

namespace tovra::protocol {

// Example: a Checksum error with expected 0x3a and got 0x05 gives "checksum mismatch: expected
// 0x3a, got 0x05"; hex bytes are always two lower-case digits.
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
            // The id is printed in lower-case hex with no zero padding, so 0x1000000 gives
            // "broadcast id 0x1000000 does not fit in 24 bits"; sixteen characters hold any 64-bit
            // value in hex.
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

// Kinds are compared first, and then only the fields that kind's message prints, so values left in
// unused fields never make two errors differ.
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
            // Two NaN gains count as equal here, although NaN == NaN is false, so an error
            // compares equal to a copy of itself.
            return (std::isnan(a.gain) && std::isnan(b.gain)) || a.gain == b.gain;
    }
    // Reached only when kind holds a value outside the listed enumerators.
    return false;
}

std::string format_float(float value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // The shortest digits come from the scientific form ("5.462e+02"); they are then laid out
    // without an exponent, padded with zeros ("546.2", "100000000000000000000").
    char buf[32];
    // With no precision given, to_chars writes the shortest digits that round-trip; the sign and
    // the point are dropped, so digits holds only the significant figures.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e_at = sci.find('e');
    std::string digits;
    bool negative = false;
    for (char c : sci.substr(0, e_at)) {
        if (c == '-') {
            negative = true;
        } else if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    const auto exp_text = sci.substr(e_at + 1);
    // from_chars does not accept a leading '+', so it is skipped; a '-' exponent sign is parsed as
    // usual.
    std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0),
                    exp_text.data() + exp_text.size(), exponent);
    // The value is 0.d1d2d3… × 10^(exponent + 1).
    const int point = exponent + 1;
    std::string out = negative ? "-" : "";
    const int n = static_cast<int>(digits.size());
    // Example: 0.05f is "5e-02", so the digits are "5" and point is -1, giving "0." plus one zero
    // plus "5", which is "0.05".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        // Example: 546.2f gives the digits "5462" and point 3, so the point goes after the third
        // digit: "546.2".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace tovra::protocol
