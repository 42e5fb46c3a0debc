#pragma once
// GAIA requests sent straight on a raw headset link, outside a session's request machinery: on a
// leased link, on the new link after a drop, and on the link a session opens again after the
// headset rebooted. Every inbound packet that is not the awaited answer is dropped, so these are
// only for links where nothing else needs the traffic.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "link/transport.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/packet.hpp"

namespace tovra_app_lib::gaia_runtime {

using namespace std::chrono_literals;

// How long one wait for the next inbound chunk may last.
inline constexpr tovra::rt::Duration default_reply_wait = 10s;

inline constexpr std::string_view max_rx_text = "get max rx packet size";
inline constexpr std::string_view protocol_v4_text = "set protocol version V4";
inline constexpr std::string_view max_tx_text = "set max tx packet size";

class RuntimeError {
  public:
    enum class Kind { Transport, TimedOut, LinkClosed, Protocol };

    static RuntimeError transport(transport::TransportError error);
    static RuntimeError timed_out(std::string_view request) {
        return {Kind::TimedOut, std::string(request)};
    }
    static RuntimeError link_closed(std::string_view request) {
        return {Kind::LinkClosed, std::string(request)};
    }
    static RuntimeError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The request's text (TimedOut, LinkClosed) or the protocol text.
    const std::string& text() const { return text_; }
    // "timed out waiting for …", "link closed before …", "protocol error: …", or the transport
    // error's own text.
    std::string message() const;

  private:
    RuntimeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using Result = std::expected<T, RuntimeError>;

// True when `packet` answers a request whose command id is `expected`: the same id without the
// legacy acknowledgement bit, or the same feature and command under any V3 packet type. The
// vendor is not compared.
bool answers(const tovra::protocol::GaiaPacket& packet, std::uint16_t expected);

// Sends `request` and answers the first inbound packet that answers it (a V3 error included).
// `wait` bounds each wait for the next chunk, not the whole call. Packets taken out of `reader`
// that do not answer are dropped; bytes of later packets stay in it.
tovra::rt::Task<Result<tovra::protocol::GaiaPacket>> request_response(
    transport::Transport& link, transport::Inbound& inbound, tovra::protocol::GaiaReader& reader,
    tovra::protocol::GaiaPacket request, std::uint16_t expected, std::string_view what,
    tovra::rt::Duration wait = default_reply_wait);

// The headset's maximum RX packet size.
tovra::rt::Task<Result<std::uint32_t>> get_max_rx(transport::Transport& link,
                                                  transport::Inbound& inbound,
                                                  tovra::protocol::GaiaReader& reader,
                                                  tovra::rt::Duration wait = default_reply_wait);

// Protocol version 4, the largest TX packet, then the maximum RX size: the upgrade chunk size.
tovra::rt::Task<Result<std::uint32_t>> negotiate_v4_chunk_size(
    transport::Transport& link, transport::Inbound& inbound,
    tovra::rt::Duration wait = default_reply_wait);

// Opts the link's batch stream in with the headset's maximum RX size; answers the stream's chunk
// size.
tovra::rt::Task<transport::Result<std::uint32_t>> stream_opt_in(
    transport::BatchStream& stream, transport::Transport& link, transport::Inbound& inbound,
    tovra::rt::Duration wait = default_reply_wait);

// The negotiation a session runs after the headset rebooted: the chunk size or the error's text.
tovra::rt::Task<std::expected<std::uint32_t, std::string>> negotiate_after_reboot(
    transport::Link& link);

}  // namespace tovra_app_lib::gaia_runtime
