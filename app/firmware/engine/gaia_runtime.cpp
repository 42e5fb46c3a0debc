/*
 * Sends GAIA requests on a raw link and waits for their answers by feeding inbound chunks into a
 * GaiaReader and draining it packet by packet. request_response is the core; set_parameter and
 * get_max_rx build on it, adding the V3-error check and, for the RX size, payload parsing.
 * negotiate_v4_chunk_size chains three such requests on one reader, and stream_opt_in and
 * negotiate_after_reboot reshape its errors for transport and session callers. Every failure is a
 * RuntimeError of four kinds, whose message() adds the wording for each kind.
 */
#include "firmware/engine/gaia_runtime.hpp"

#include <fmt/format.h>

#include <optional>

#include "tovra/protocol/requests.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::gaia_runtime {

namespace rt = tovra::rt;
namespace proto = tovra::protocol;

namespace {

// The two masks that answers() and is_v3_error() test: a legacy answer differs from its request
// only in legacy_ack_bit, and a V3 answer differs only inside v3_type_bits.
constexpr std::uint16_t legacy_ack_bit = 0x8000;
constexpr std::uint16_t v3_type_bits = 0x0180;

constexpr std::uint8_t key_max_tx = 1;
constexpr std::uint8_t key_max_rx = 3;
constexpr std::uint8_t key_protocol_version = 7;
constexpr std::uint32_t protocol_v4 = 4;
constexpr std::uint32_t max_tx_size = 0x00010009;

// A V3 error has both bits of v3_type_bits set. For a request 0x0C00, a reply of 0x0D80 is an
// error, while 0x0C80 is not.
bool is_v3_error(const proto::GaiaPacket& packet) {
    return (packet.command_id & v3_type_bits) == v3_type_bits;
}

// "device rejected … (V3 error status Some(5))", or None without a status byte.
RuntimeError rejected(std::string_view what, const proto::GaiaPacket& reply) {
    // Only the first payload byte is shown, printed as a decimal number inside Some(...).
    std::string status =
        reply.payload.empty() ? std::string("None") : fmt::format("Some({})", reply.payload[0]);
    return RuntimeError::protocol(
        fmt::format("device rejected {} (V3 error status {})", what, status));
}

// Drains the reader one packet at a time. Every packet before the first answer is thrown away for
// good, while bytes of packets after it stay buffered for the next call.
std::optional<proto::GaiaPacket> take_answer(proto::GaiaReader& reader, std::uint16_t expected) {
    while (auto packet = reader.next()) {
        if (answers(*packet, expected)) {
            return packet;
        }
    }
    return std::nullopt;
}

// A request whose reply only has to be something other than a V3 error.
rt::Task<Result<void>> set_parameter(transport::Transport& link, transport::Inbound& inbound,
                                     proto::GaiaReader& reader, std::uint8_t key,
                                     std::uint32_t value, std::string_view what,
                                     rt::Duration wait) {
    auto request = proto::set_transport_parameter_req(key, value);
    auto reply =
        co_await request_response(link, inbound, reader, request, request.command_id, what, wait);
    // Transport, timeout and link-closed errors pass through unchanged; only a reply that actually
    // arrived is checked for the V3 error form.
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    if (is_v3_error(*reply)) {
        co_return std::unexpected(rejected(what, *reply));
    }
    co_return Result<void>();
}

}  // namespace

RuntimeError RuntimeError::transport(transport::TransportError error) {
    return {Kind::Transport, error.message()};
}

// TimedOut and LinkClosed store only the request's text, so the prefix is added here. The return
// after the switch covers a Kind value outside the four named ones.
std::string RuntimeError::message() const {
    switch (kind_) {
        case Kind::Transport:
            return text_;
        case Kind::TimedOut:
            return "timed out waiting for " + text_;
        case Kind::LinkClosed:
            return "link closed before " + text_;
        case Kind::Protocol:
            return "protocol error: " + text_;
    }
    return text_;
}

bool answers(const proto::GaiaPacket& packet, std::uint16_t expected) {
    const std::uint16_t id = packet.command_id;
    // Legacy form: clearing the acknowledgement bit must give exactly the request id, so 0x8007
    // answers 0x0007.
    if ((id & static_cast<std::uint16_t>(~legacy_ack_bit)) == expected) {
        return true;
    }
    // V3 form: the ids may differ only inside v3_type_bits. 0x0C80 answers 0x0C00 because their
    // XOR, 0x0080, is masked away. A V3 error reply matches this way too.
    return ((id ^ expected) & static_cast<std::uint16_t>(~v3_type_bits)) == 0;
}

rt::Task<Result<proto::GaiaPacket>> request_response(
    transport::Transport& link, transport::Inbound& inbound, proto::GaiaReader& reader,
    proto::GaiaPacket request, std::uint16_t expected, std::string_view what, rt::Duration wait) {
    const auto frame = proto::encode_bredr(request, false);
    auto sent = co_await link.send(frame);
    if (!sent) {
        co_return std::unexpected(RuntimeError::transport(sent.error()));
    }
    // Bytes pushed during an earlier call on the same reader may already hold the answer, so the
    // reader is checked before any wait.
    if (auto answer = take_answer(reader, expected)) {
        co_return std::move(*answer);
    }
    for (;;) {
        // The biased select takes a ready chunk ahead of an expired deadline. The deadline is
        // computed afresh on each pass of the loop.
        auto next = co_await rt::select(rt::biased, inbound.recv_source(),
                                        rt::Deadline{rt::Clock::now() + wait});
        // Index 1 is the deadline branch.
        if (next.index() == 1) {
            co_return std::unexpected(RuntimeError::timed_out(what));
        }
        auto chunk = std::get<0>(std::move(next));
        // An empty receive means the inbound queue has ended.
        if (!chunk) {
            co_return std::unexpected(RuntimeError::link_closed(what));
        }
        reader.push(*chunk);
        if (auto answer = take_answer(reader, expected)) {
            co_return std::move(*answer);
        }
    }
}

rt::Task<Result<std::uint32_t>> get_max_rx(transport::Transport& link, transport::Inbound& inbound,
                                           proto::GaiaReader& reader, rt::Duration wait) {
    auto request = proto::get_transport_info_req(key_max_rx);
    auto reply = co_await request_response(link, inbound, reader, request, request.command_id,
                                           max_rx_text, wait);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    if (is_v3_error(*reply)) {
        co_return std::unexpected(rejected(max_rx_text, *reply));
    }
    const auto& p = reply->payload;
    // The size is read big-endian from payload bytes 1 to 4, so at least five bytes are required.
    // For example, a payload of 00 00 00 0F A0 gives 4000.
    if (p.size() < 5) {
        co_return std::unexpected(RuntimeError::protocol(
            fmt::format("transport-info response too short: {} bytes", p.size())));
    }
    co_return (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
        (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
}

rt::Task<Result<std::uint32_t>> negotiate_v4_chunk_size(transport::Transport& link,
                                                        transport::Inbound& inbound,
                                                        rt::Duration wait) {
    // One reader spans all three requests, so bytes that arrive behind one answer are kept for the
    // next request instead of being lost.
    proto::GaiaReader reader;
    // The order is protocol version, then TX size, then the RX query. The first failure ends the
    // chain, and no later request is sent.
    auto v4 = co_await set_parameter(link, inbound, reader, key_protocol_version, protocol_v4,
                                     protocol_v4_text, wait);
    if (!v4) {
        co_return std::unexpected(v4.error());
    }
    auto tx =
        co_await set_parameter(link, inbound, reader, key_max_tx, max_tx_size, max_tx_text, wait);
    if (!tx) {
        co_return std::unexpected(tx.error());
    }
    auto rx = co_await get_max_rx(link, inbound, reader, wait);
    if (!rx) {
        co_return std::unexpected(rx.error());
    }
    // The chunk size comes from the headset's RX size through upgrade_chunk_size, not from the TX
    // value sent above.
    co_return proto::upgrade_chunk_size(*rx);
}

rt::Task<transport::Result<std::uint32_t>> stream_opt_in(transport::BatchStream& stream,
                                                         transport::Transport& link,
                                                         transport::Inbound& inbound,
                                                         rt::Duration wait) {
    proto::GaiaReader reader;
    auto rx = co_await get_max_rx(link, inbound, reader, wait);
    if (!rx) {
        // The RuntimeError is folded into a send_failed transport error whose text keeps the
        // original message, because this function answers a transport::Result.
        co_return std::unexpected(transport::TransportError::send_failed(
            "MAX_RX before the stream opt-in: " + rx.error().message()));
    }
    // Whatever the stream's enable answers, chunk size or error, is returned as is.
    co_return co_await stream.enable(*rx);
}

rt::Task<std::expected<std::uint32_t, std::string>> negotiate_after_reboot(transport::Link& link) {
    // Each request uses default_reply_wait, and any error is flattened to its message text.
    auto chunk = co_await negotiate_v4_chunk_size(*link.transport, link.inbound);
    if (!chunk) {
        co_return std::unexpected(chunk.error().message());
    }
    co_return *chunk;
}

}  // namespace tovra_app_lib::gaia_runtime
