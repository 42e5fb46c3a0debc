#pragma once
// Errors of the protocol library: the decode error shared by every decoder, and the error of the
// request builders. Both are plain values with fixed English texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::protocol {

// The fixed texts a decoder puts into a Malformed error.
namespace malformed {
inline constexpr std::string_view eq_state_unknown = "eq state: unknown value";
inline constexpr std::string_view end_band_before_start =
    "user set configuration: end band before start";
inline constexpr std::string_view battery_levels_odd = "battery levels payload not even-length";
inline constexpr std::string_view multipoint_unknown = "multipoint: unknown type";
inline constexpr std::string_view dangling_feature_id = "supported features: dangling feature id";
inline constexpr std::string_view statistics_categories_odd = "statistics categories: odd length";
}  // namespace malformed

// A payload or frame that could not be read.
struct Error {
    enum class Kind : std::uint8_t {
        TooShort,   // need, have
        BadStart,   // byte
        Checksum,   // expected (computed), got (found in the frame)
        Malformed,  // text (one of the static texts above)
    };

    Kind kind = Kind::TooShort;
    std::size_t need = 0;
    std::size_t have = 0;
    std::uint8_t byte = 0;
    std::uint8_t expected = 0;
    std::uint8_t got = 0;
    std::string_view text;

    static constexpr Error too_short(std::size_t need, std::size_t have) {
        Error r;
        r.kind = Kind::TooShort;
        r.need = need;
        r.have = have;
        return r;
    }
    static constexpr Error bad_start(std::uint8_t byte) {
        Error r;
        r.kind = Kind::BadStart;
        r.byte = byte;
        return r;
    }
    static constexpr Error checksum(std::uint8_t expected, std::uint8_t got) {
        Error r;
        r.kind = Kind::Checksum;
        r.expected = expected;
        r.got = got;
        return r;
    }
    // `text` must outlive the error: pass one of the static texts.
    static constexpr Error malformed(std::string_view text) {
        Error r;
        r.kind = Kind::Malformed;
        r.text = text;
        return r;
    }

    // "buffer too short: need 4, have 3", "bad start-of-frame byte: 0x41",
    // "checksum mismatch: expected 0x12, got 0x34", "malformed message: ...".
    std::string message() const;

    friend bool operator==(const Error&, const Error&) = default;
};

// A request that could not be built from its arguments.
struct EncodeError {
    enum class Kind : std::uint8_t {
        EmptyBroadcastCode,
        BroadcastCodeTooLong,  // length
        BroadcastIdTooWide,    // broadcast_id
        NamePrefixTooLong,     // length, max
        NoGains,
        BandRange,       // first_band, last_band
        GainOutOfRange,  // gain
    };

    Kind kind = Kind::NoGains;
    std::size_t length = 0;
    std::size_t max = 0;
    std::uint32_t broadcast_id = 0;
    std::uint32_t first_band = 0;
    std::uint32_t last_band = 0;
    float gain = 0.0f;

    static EncodeError empty_broadcast_code() {
        EncodeError r;
        r.kind = Kind::EmptyBroadcastCode;
        return r;
    }
    static EncodeError broadcast_code_too_long(std::size_t length) {
        EncodeError r;
        r.kind = Kind::BroadcastCodeTooLong;
        r.length = length;
        return r;
    }
    static EncodeError broadcast_id_too_wide(std::uint32_t id) {
        EncodeError r;
        r.kind = Kind::BroadcastIdTooWide;
        r.broadcast_id = id;
        return r;
    }
    static EncodeError name_prefix_too_long(std::size_t length, std::size_t max) {
        EncodeError r;
        r.kind = Kind::NamePrefixTooLong;
        r.length = length;
        r.max = max;
        return r;
    }
    static EncodeError no_gains() {
        EncodeError r;
        r.kind = Kind::NoGains;
        return r;
    }
    static EncodeError band_range(std::uint32_t first, std::uint32_t last) {
        EncodeError r;
        r.kind = Kind::BandRange;
        r.first_band = first;
        r.last_band = last;
        return r;
    }
    static EncodeError gain_out_of_range(float gain) {
        EncodeError r;
        r.kind = Kind::GainOutOfRange;
        r.gain = gain;
        return r;
    }

    // The fixed English text, for example "EQ band range 250..=256 is invalid".
    std::string message() const;

    // Compares the kind and the fields of that kind (a NaN gain equals a NaN gain).
    friend bool operator==(const EncodeError& a, const EncodeError& b);
};

// A float in the shortest decimal form that reads back as the same 32-bit float, without an
// exponent and without a fraction when it is whole: "600", "12.5", "-0.1", "inf", "NaN".
std::string format_float(float value);

}  // namespace tovra::protocol
