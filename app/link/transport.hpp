#pragma once
// The seams between a headset session and whatever carries its bytes: the byte link
// (`Transport`), the batched upload stream a link may offer (`BatchStream`), the opener of links
// (`Connector`) and the error of every link operation (`TransportError`).

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/runtime/mpsc.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra_app_lib::transport {

namespace rt = tovra::rt;

// A link failure: a variant and the text it carries.
class TransportError {
  public:
    enum class Kind {
        ConnectFailed,
        DeviceUnreachable,
        SendFailed,
        Disconnected,
        Bluetooth,
        Refused
    };

    static TransportError connect_failed(std::string text) {
        return {Kind::ConnectFailed, std::move(text)};
    }
    static TransportError device_unreachable(std::string text) {
        return {Kind::DeviceUnreachable, std::move(text)};
    }
    static TransportError send_failed(std::string text) {
        return {Kind::SendFailed, std::move(text)};
    }
    static TransportError disconnected(std::string text) {
        return {Kind::Disconnected, std::move(text)};
    }
    static TransportError bluetooth(std::string text) { return {Kind::Bluetooth, std::move(text)}; }
    // `code` is the fixed snake_case word of the refusal; it must be a static text.
    static TransportError refused(std::string text, std::string_view code) {
        TransportError e{Kind::Refused, std::move(text)};
        e.code_ = code;
        return e;
    }

    Kind kind() const { return kind_; }
    // The carried text (for a refusal: its message).
    const std::string& text() const { return text_; }
    // The display text, for example "connect failed: bluetooth_off".
    std::string message() const;
    // The command error code: "connect_failed", "device_unreachable", "send_failed", "link_lost",
    // "transport_error", or a refusal's own code.
    std::string_view code() const;

    bool operator==(const TransportError&) const = default;

  private:
    TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::string_view code_;
};

template <class T = void>
using Result = std::expected<T, TransportError>;

// The batched upload facility of a link (only the dongle tunnel offers one).
class BatchStream {
  public:
    virtual ~BatchStream() = default;
    // Opts in with the headset's maximum RX packet size and answers the stream's interior size,
    // the chunk size the upgrade is to use. A second call answers the stored size and sends
    // nothing.
    virtual rt::Task<Result<std::uint32_t>> enable(std::uint32_t max_rx) = 0;
    virtual rt::Task<Result<>> begin_batch(std::uint32_t value) = 0;
    // Bytes sent on the stream and not yet accepted by the far end; 0 while off or failed.
    virtual std::uint32_t unaccepted() const = 0;
    virtual rt::Task<Result<>> settle() = 0;
};

// An asynchronous byte link to one headset, shared among its users.
class Transport {
  public:
    virtual ~Transport() = default;
    // Hands one whole frame to the link; frames of concurrent calls never interleave. The frame
    // must stay alive until the call has finished. No time limit of its own.
    virtual rt::Task<Result<>> send(std::span<const std::uint8_t> frame) = 0;
    // The holder is finished with the link; calling it again is harmless.
    virtual rt::Task<Result<>> disconnect() = 0;
    // The largest frame one send may carry; none when the link sets no limit.
    virtual std::optional<std::size_t> max_frame_len() const { return std::nullopt; }
    virtual std::shared_ptr<BatchStream> stream() const { return nullptr; }
};

using Bytes = std::vector<std::uint8_t>;
// The link's inbound byte blocks, one per read; the end of the queue is the end of the link.
using Inbound = rt::mpsc::Receiver<Bytes>;

struct Link {
    std::shared_ptr<Transport> transport;
    Inbound inbound;
};

// Opens links; a session keeps its connector to reconnect.
class Connector {
  public:
    virtual ~Connector() = default;
    // `post_reboot` is true when a session reconnects after a firmware update's reboot.
    virtual rt::Task<Result<Link>> connect(std::string device_id, bool post_reboot) = 0;
};

// A Bluetooth device address, most significant byte first.
struct BdAddr {
    std::array<std::uint8_t, 6> bytes{};
    bool operator==(const BdAddr&) const = default;
    // "AA:BB:CC:DD:EE:FF"
    std::string to_string() const;
};

// The address named by a device id: its ASCII hexadecimal digits, exactly twelve of them, in
// order. Anything else is ConnectFailed "bad device address: {id}".
Result<BdAddr> parse_addr(std::string_view device_id);

}  // namespace tovra_app_lib::transport
