/*
 * Implements the UTF-8 helpers on top of decode_one, which reads one scalar value and reports
 * either its length or the length of the bad prefix to skip. utf8_lossy walks forward with it,
 * copying good sequences and replacing bad ones. trim_unicode_space decodes forward over leading
 * space and probes back up to four bytes at a time for trailing space.
 */
#include "text.hpp"

#include <cstdint>
#include <optional>

namespace tovra::protocol {

namespace {

struct Utf8Scalar {
    // Holds 0xFFFD whenever valid is false.
    char32_t cp;
    std::size_t len;  // bytes of a valid sequence, or of the maximal invalid prefix (at least 1)
    bool valid;
};

// One scalar value at `at`, following the well-formed byte sequences of UTF-8.
Utf8Scalar decode_one(const std::uint8_t* p, std::size_t n) {
    // n must be at least 1; both callers pass only the bytes that remain.
    const std::uint8_t b0 = p[0];
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    char32_t cp = 0;
    // Lead bytes C0, C1 and F5 upward are never legal, and neither are bare continuation bytes;
    // these fall to the final else as a one-byte error.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // Narrowed second-byte ranges exclude overlong forms (after E0 and F0), surrogates (after
        // ED) and values above U+10FFFF (after F4).
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // On failure, len is i: the lead plus the good continuation bytes. The byte that failed is
        // therefore examined again as a new start. A three-byte lead, one good continuation byte,
        // then a letter gives len 2, one replacement, then the letter.
        if (i >= n) {
            return {0xFFFD, i, false};
        }
        const std::uint8_t b = p[i];
        const std::uint8_t l = i == 1 ? lo : 0x80;
        const std::uint8_t h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            return {0xFFFD, i, false};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

// Matches exactly the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

const std::uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Scalar d = decode_one(bytes.data() + i, bytes.size() - i);
        if (d.valid) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), d.len);
        } else {
            // Each rejected prefix becomes one three-byte replacement, so the output can be longer
            // than the input.
            out += "\xEF\xBF\xBD";
        }
        i += d.len;
    }
    return out;
}

// Returns a view into text, which stays usable only as long as the storage behind text does.
std::string_view trim_unicode_space(std::string_view text) {
    // Leading: decode forwards while the scalar values are white space.
    std::size_t start = 0;
    while (start < text.size()) {
        const Utf8Scalar d = decode_one(bytes_of(text) + start, text.size() - start);
        if (!d.valid || !is_unicode_space(d.cp)) {
            break;
        }
        start += d.len;
    }
    // Trailing: find the start of the last sequence (at most 4 bytes back) and test it.
    std::size_t end = text.size();
    while (end > start) {
        std::optional<std::size_t> begin;
        // Tries the shortest ending sequence first and takes the first one that decodes exactly up
        // to end. If none does, the end holds invalid bytes and trimming stops there. The loop
        // never crosses start, so the leading and trailing trims cannot overlap.
        for (std::size_t back = 1; back <= 4 && back <= end - start; ++back) {
            const std::size_t at = end - back;
            const Utf8Scalar d = decode_one(bytes_of(text) + at, end - at);
            if (d.valid && d.len == back) {
                begin = at;
                if (!is_unicode_space(d.cp)) {
                    return text.substr(start, end - start);
                }
                break;
            }
        }
        if (!begin) {
            break;
        }
        end = *begin;
    }
    return text.substr(start, end - start);
}

}  // namespace tovra::protocol
