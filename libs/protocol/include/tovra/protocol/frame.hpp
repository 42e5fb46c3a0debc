#pragma once
// The BR/EDR frame that carries a GAIA packet over a stream link, the unframed form, and the
// reader that cuts frames out of received bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tovra/protocol/error.hpp"
#include "tovra/protocol/packet.hpp"

namespace tovra::protocol {

inline constexpr std::uint8_t FRAME_START = 0xFF;
inline constexpr std::uint8_t FRAME_FLAG_CHECKSUM = 0x01;
inline constexpr std::uint8_t FRAME_FLAG_LONG_LENGTH = 0x02;
// The longest frame a peer can send: 5-byte header with the 2-byte length, vendor and command,
// 65535 payload bytes and the checksum.
inline constexpr std::size_t MAX_FRAME_BYTES = 5 + 4 + 65535 + 1;

// The frame of a packet with protocol version 1. The payload must fit the 2-byte length field
// (at most 65535 bytes); every request and upgrade message stays within it.
std::vector<std::uint8_t> encode_bredr(const GaiaPacket& packet, bool checksum);
std::vector<std::uint8_t> encode_bredr_versioned(const GaiaPacket& packet, bool checksum,
                                                 std::uint8_t version);

struct DecodedFrame {
    GaiaPacket packet;
    std::size_t consumed = 0;  // the whole frame, checksum included
};

// Reads one frame at the start of `bytes`; bytes after it are left alone.
std::expected<DecodedFrame, Error> decode_bredr(std::span<const std::uint8_t> bytes);

// Unframed form: vendor id, command id, payload.
std::vector<std::uint8_t> encode_ble(const GaiaPacket& packet);
std::expected<GaiaPacket, Error> decode_ble(std::span<const std::uint8_t> bytes);

// Reassembles frames from a byte stream. Bytes that precede a start byte are dropped as soon as
// they arrive; a frame not yet complete is kept; a frame that fails for any reason other than
// missing bytes costs one byte and a rescan up to the next start byte. What is held after `next`
// has returned nothing is at most one incomplete frame (MAX_FRAME_BYTES).
class GaiaReader {
  public:
    void push(std::span<const std::uint8_t> bytes);

    // The next complete packet, or nothing; call until it returns nothing after each push.
    std::optional<GaiaPacket> next();

    // Bytes held and not yet taken out as packets.
    std::size_t buffered() const { return buf_.size() - head_; }

  private:
    void drop_to_next_start(std::size_t from);

    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;  // bytes before head_ are consumed; buf_[head_] is 0xFF when held
};

}  // namespace tovra::protocol
