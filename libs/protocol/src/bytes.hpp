/*
 * Bytes are read most significant first: 0x12 0x34 at `at` gives 0x1234; put_be16 appends the high
 * byte, then the low byte.
 */
#pragma once
// Big-endian field access for the decoders. Callers check lengths first.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovra::protocol {

using Bytes = std::span<const std::uint8_t>;

inline std::uint16_t be16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

inline std::uint32_t be24(Bytes b, std::size_t at) {
    return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
}

// Widening each byte to uint32_t before shifting keeps the shift by 24 out of signed int
// arithmetic for bytes of 0x80 and above.
inline std::uint32_t be32(Bytes b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

inline void put_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace tovra::protocol
