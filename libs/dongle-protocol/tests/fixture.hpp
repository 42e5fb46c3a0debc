/*
 * Chained setters write into a zero-filled vector at given offsets, so a test can start from a
 * valid record and change one field. Every write goes through vector::at, which throws
 * std::out_of_range when an offset falls outside the buffer.
 */
#pragma once
// Byte fixtures for the codec tests: a buffer with little-endian fields set by offset.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace tovra::dongle_protocol::fixture {

struct Buf {
    std::vector<std::uint8_t> b;

    explicit Buf(std::size_t n) : b(n, 0) {}
    Buf& u8(std::size_t at, std::uint8_t v) {
        b.at(at) = v;
        return *this;
    }
    // Writes the low width bytes of v, least significant first, e.g. u16(16, 1024) stores 0x00 at
    // 16 and 0x04 at 17.
    Buf& le(std::size_t at, std::uint64_t v, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
        }
        return *this;
    }
    Buf& u16(std::size_t at, std::uint16_t v) { return le(at, v, 2); }
    Buf& u32(std::size_t at, std::uint32_t v) { return le(at, v, 4); }
    Buf& u64(std::size_t at, std::uint64_t v) { return le(at, v, 8); }
    Buf& put(std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        for (auto x : bytes) {
            b.at(at++) = x;
        }
        return *this;
    }
    Buf& resize(std::size_t n) {
        b.resize(n, 0);
        return *this;
    }
    // Implicit conversions let a Buf be passed where a byte vector or a byte span is expected.
    operator const std::vector<std::uint8_t>&() const { return b; }  // NOLINT
    operator std::span<const std::uint8_t>() const { return b; }     // NOLINT
};

}  // namespace tovra::dongle_protocol::fixture
