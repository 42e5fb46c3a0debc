/*
 * Little-endian readers and a byte-appending Writer that the protocol codecs use to parse and
 * build reports, plus a decimal formatter and the abort hook for broken caller promises. The
 * readers do no bounds checks, so callers must check the length before reading at an offset.
 */
#pragma once
// Little-endian field access and building. Readers check lengths before calling these.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tovra::dongle_protocol::detail {

using Bytes = std::span<const std::uint8_t>;

inline std::uint16_t le16(Bytes b, std::size_t at) {
    // Both bytes are promoted to int before the shift, so b[at + 1] << 8 cannot lose bits before
    // the cast back to 16 bits.
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t le32(Bytes b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
           (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

inline std::uint64_t le64(Bytes b, std::size_t at) {
    return std::uint64_t{le32(b, at)} | (std::uint64_t{le32(b, at + 4)} << 32);
}

// An empty span gives true, so an empty field counts as all zero and as all 0xFF.
inline bool all_equal(Bytes b, std::uint8_t v) {
    for (auto x : b) {
        if (x != v) {
            return false;
        }
    }
    return true;
}

class Writer {
  public:
    explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
    Writer& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    Writer& u16(std::uint16_t v) { return put(v, 2); }
    Writer& u32(std::uint32_t v) { return put(v, 4); }
    Writer& u64(std::uint64_t v) { return put(v, 8); }
    Writer& bytes(Bytes b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    // Emits the low byte first, e.g. u16(0x1234) appends 0x34 then 0x12; the bits above width
    // bytes are dropped.
    Writer& put(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    std::vector<std::uint8_t> out_;
};

inline void append_decimal(std::string& s, std::uint64_t v) {
    // A u64 has at most 20 decimal digits, so 24 chars always fit and to_chars cannot fail here.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
}

// A broken caller promise: report it and stop. Device input never reaches one.
[[noreturn]] void contract_failure(const char* what);

}  // namespace tovra::dongle_protocol::detail
