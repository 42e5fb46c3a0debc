/*
 * Trims, counts, validates, quotes and compares UTF-8 text. Every scanning function steps through
 * the input with decode, which consumes a single byte for each malformed sequence. As a result
 * invalid bytes are never silently dropped: trim keeps them as content, count_chars counts each as
 * one character, and debug_quoted writes each as an escaped replacement character.
 */
#include "tovra/device/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace tovra::device::text {
namespace {

// Decodes one scalar at s[i]; answers its value and length, or a length of 1 and
// 0xFFFFFFFF for an invalid sequence.
struct Decoded {
    std::uint32_t cp;
    std::size_t len;
};
constexpr std::uint32_t invalid = 0xFFFFFFFF;

// The lead byte picks the length and supplies the top bits, and each continuation byte adds six
// more. Overlong forms, values above U+10FFFF and surrogates are rejected after assembly. For
// example, C0 80 assembles 0, which is below the two-byte minimum 0x80, so it is invalid.
Decoded decode(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    if (c < 0x80) return {c, 1};
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return {invalid, 1};
    }
    // A sequence cut off by the end of the view is invalid, so decode never reads past the end.
    if (i + len > s.size()) return {invalid, 1};
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {invalid, 1};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {invalid, 1};
    return {cp, len};
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Characters a reader cannot see: controls and the invisible formatting characters.
bool needs_escape(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
           (cp >= 0xE0000 && cp <= 0xE007F);
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const auto d = decode(s, start);
        // Stopping at an invalid byte keeps a malformed lead as content rather than trimming it.
        if (d.cp == invalid || !is_white_space(d.cp)) break;
        start += d.len;
    }
    // Walk forward to find where the trailing white-space run begins.
    std::size_t end = start;
    std::size_t i = start;
    while (i < s.size()) {
        const auto d = decode(s, i);
        i += d.len;
        if (d.cp == invalid || !is_white_space(d.cp)) end = i;
    }
    return s.substr(start, end - start);
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).len;
    return n;
}

std::string debug_quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode(s, i);
        if (d.cp == invalid) {
            out += "\\u{fffd}";
        } else if (d.cp == '"') {
            out += "\\\"";
        } else if (d.cp == '\\') {
            out += "\\\\";
        } else if (d.cp == '\n') {
            out += "\\n";
        } else if (d.cp == '\r') {
            out += "\\r";
        } else if (d.cp == '\t') {
            out += "\\t";
        } else if (d.cp == 0) {
            out += "\\0";
        } else if (needs_escape(d.cp)) {
            out += fmt::format("\\u{{{:x}}}", d.cp);
        } else {
            out.append(s.substr(i, d.len));
        }
        i += d.len;
    }
    out.push_back('"');
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode(s, i);
        if (d.cp == invalid) return false;
        i += d.len;
    }
    return true;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only ASCII letters are folded and other bytes compare exactly, so the comparison is
        // bytewise and the lengths must match.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace tovra::device::text
