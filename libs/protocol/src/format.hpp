#pragma once
// Small text helpers for the fixed error texts.

#include <charconv>
#include <cstdint>
#include <string>

namespace tovra::protocol {

inline void append_decimal(std::string& s, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
}

// 0x and two lower-case hexadecimal digits.
inline void append_hex_byte(std::string& s, std::uint8_t b) {
    static constexpr char digits[] = "0123456789abcdef";
    s += "0x";
    s += digits[b >> 4];
    s += digits[b & 0x0F];
}

}  // namespace tovra::protocol
