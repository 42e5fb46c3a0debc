/*
 * Frames packets for two transports. BR/EDR frames carry a start byte, a version, flags, a 1- or
 * 2-byte length, the vendor and command ids, the payload and an optional XOR checksum, while BLE
 * packets are just the two ids followed by the payload. GaiaReader collects a BR/EDR byte stream
 * through push and hands out whole packets through next, which calls decode_bredr at a head_
 * offset. Consumed bytes are dropped lazily, by moving head_ forward and compacting the buffer
 * later. Callers push bytes, then call next until it returns nullopt.
 */
#include "tovra/protocol/frame.hpp"

#include <cstring>

#include "bytes.hpp"

namespace tovra::protocol {

namespace {

// XOR of every byte, eight at a time, folded to one byte.
std::uint8_t xor_bytes(const std::uint8_t* p, std::size_t n) {
    // XOR works bytewise, so XOR-ing whole 64-bit words and then folding the word gives the XOR of
    // all their bytes whatever the byte order is. memcpy avoids unaligned loads.
    std::uint64_t wide = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        wide ^= w;
    }
    // Each fold XORs the upper half into the lower half: after the shifts by 32, 16 and 8, the low
    // byte holds the XOR of all eight bytes. The 0–7 tail bytes are added one at a time
    // afterwards.
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    auto x = static_cast<std::uint8_t>(wide);
    for (; i < n; ++i) {
        x ^= p[i];
    }
    return x;
}

}  // namespace

std::vector<std::uint8_t> encode_bredr(const GaiaPacket& packet, bool checksum) {
    return encode_bredr_versioned(packet, checksum, 1);
}

std::vector<std::uint8_t> encode_bredr_versioned(const GaiaPacket& packet, bool checksum,
                                                 std::uint8_t version) {
    const std::size_t len = packet.payload.size();
    // Payloads of 256 bytes or more use the long form: a 300-byte payload sets the long-length
    // flag and takes a 5-byte header instead of 4.
    const bool long_length = len >= 256;
    std::uint8_t flags = checksum ? FRAME_FLAG_CHECKSUM : 0;
    if (long_length) {
        flags |= FRAME_FLAG_LONG_LENGTH;
    }
    std::vector<std::uint8_t> out;
    // The reservation counts the 4- or 5-byte header, the 4 id bytes, the payload and 1 checksum
    // byte when there is one.
    out.reserve((long_length ? 5 : 4) + 4 + len + (checksum ? 1 : 0));
    out.push_back(FRAME_START);
    out.push_back(version);
    out.push_back(flags);
    if (long_length) {
        put_be16(out, static_cast<std::uint16_t>(len));
    } else {
        out.push_back(static_cast<std::uint8_t>(len));
    }
    put_be16(out, packet.vendor_id);
    put_be16(out, packet.command_id);
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    if (checksum) {
        // The checksum covers every byte before it, start byte included, and decode_bredr checks
        // it over the same range.
        out.push_back(xor_bytes(out.data(), out.size()));
    }
    return out;
}

// On success the result holds the packet and the number of bytes used. A TooShort error carries
// the byte count still needed, which GaiaReader::next takes as a sign to wait for more input. The
// version byte is not checked.
std::expected<DecodedFrame, Error> decode_bredr(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n < 4) {
        return std::unexpected(Error::too_short(4, n));
    }
    if (bytes[0] != FRAME_START) {
        return std::unexpected(Error::bad_start(bytes[0]));
    }
    const std::uint8_t flags = bytes[2];
    std::size_t header = 4;
    std::size_t len = bytes[3];
    if (flags & FRAME_FLAG_LONG_LENGTH) {
        // The long form needs a fifth header byte for the 16-bit length.
        if (n == 4) {
            return std::unexpected(Error::too_short(5, 4));
        }
        len = be16(bytes, 3);
        header = 5;
    }
    const bool has_checksum = (flags & FRAME_FLAG_CHECKSUM) != 0;
    const std::size_t body_end = header + 4 + len;
    // Example: long form, a length of 300 and a checksum give 5 + 4 + 300 + 1 = 310 bytes needed.
    const std::size_t needed = body_end + (has_checksum ? 1 : 0);
    if (n < needed) {
        return std::unexpected(Error::too_short(needed, n));
    }
    if (has_checksum) {
        const std::uint8_t computed = xor_bytes(bytes.data(), body_end);
        if (computed != bytes[body_end]) {
            return std::unexpected(Error::checksum(computed, bytes[body_end]));
        }
    }
    DecodedFrame frame;
    frame.packet.vendor_id = be16(bytes, header);
    frame.packet.command_id = be16(bytes, header + 2);
    frame.packet.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header + 4),
                                bytes.begin() + static_cast<std::ptrdiff_t>(body_end));
    frame.consumed = needed;
    return frame;
}

std::vector<std::uint8_t> encode_ble(const GaiaPacket& packet) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + packet.payload.size());
    put_be16(out, packet.vendor_id);
    put_be16(out, packet.command_id);
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    return out;
}

// BLE has no length field, so everything after the two ids is the payload.
std::expected<GaiaPacket, Error> decode_ble(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) {
        return std::unexpected(Error::too_short(4, bytes.size()));
    }
    return GaiaPacket{std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()), be16(bytes, 0),
                      be16(bytes, 2)};
}

// The reader keeps the invariant that what it holds is empty or begins with a start byte, so
// bytes that can never belong to a frame are not kept.
void GaiaReader::push(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    // When nothing is held, the bytes before the first start byte are dropped, and a chunk with no
    // start byte is dropped whole, which keeps the invariant.
    if (buffered() == 0) {
        const void* start = std::memchr(bytes.data(), FRAME_START, bytes.size());
        if (start == nullptr) {
            return;
        }
        bytes = bytes.subspan(static_cast<const std::uint8_t*>(start) - bytes.data());
        buf_.clear();
        head_ = 0;
    } else if (head_ > 0 && head_ >= buf_.size() / 2) {
        // Move the held bytes to the front before growing, so the buffer stays within one frame
        // plus what the caller pushes at once.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
        // Memory is released only when the capacity is over twice the frame limit and the held
        // bytes plus the new input fit in one frame.
        if (buf_.capacity() > 2 * MAX_FRAME_BYTES &&
            buf_.size() + bytes.size() <= MAX_FRAME_BYTES) {
            buf_.shrink_to_fit();
        }
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// head_ moves to the next start byte at or after from; when there is none, everything is
// discarded, which keeps the invariant.
void GaiaReader::drop_to_next_start(std::size_t from) {
    const std::size_t end = buf_.size();
    const void* start =
        from < end ? std::memchr(buf_.data() + from, FRAME_START, end - from) : nullptr;
    if (start == nullptr) {
        buf_.clear();
        head_ = 0;
        if (buf_.capacity() > 2 * MAX_FRAME_BYTES) {
            buf_.shrink_to_fit();
        }
        return;
    }
    head_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(start) - buf_.data());
}

std::optional<GaiaPacket> GaiaReader::next() {
    while (buffered() > 0) {
        auto frame = decode_bredr(std::span(buf_).subspan(head_));
        if (frame) {
            drop_to_next_start(head_ + frame->consumed);
            return std::move(frame->packet);
        }
        // A TooShort error means the frame at head_ is not complete yet, so the bytes stay until
        // more arrive.
        if (frame.error().kind == Error::Kind::TooShort) {
            return std::nullopt;
        }
        // After a bad start byte or a checksum mismatch, one byte is skipped and the search
        // resumes at the next start byte, so a false start inside garbage costs only a rescan.
        drop_to_next_start(head_ + 1);
    }
    return std::nullopt;
}

}  // namespace tovra::protocol
