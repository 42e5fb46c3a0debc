#pragma once
// The upgrade sync id the headset uses to tell one image from another.

#include <array>
#include <cstdint>
#include <span>

namespace tovra::firmware {

// MD5 (RFC 1321) of the bytes.
std::array<std::uint8_t, 16> md5_digest(std::span<const std::uint8_t> bytes);

// The last four bytes of the image's MD5 digest as a little-endian number: "abc" gives 0x727FE128.
std::uint32_t md5_sync_id(std::span<const std::uint8_t> image);

}  // namespace tovra::firmware
