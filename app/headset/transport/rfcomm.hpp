#pragma once
// The direct Bluetooth link: one RFCOMM byte stream to a headset, obtained through the Bluetooth
// service on the system bus by registering a client profile and asking for a connection.

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "link/transport.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra::dbus {
class Connection;
}

namespace tovra_app_lib::transport {

// The services tried, in this order.
inline constexpr const char* spp_uuid = "00001101-0000-1000-8000-00805f9b34fb";
inline constexpr const char* gaia_uuid = "00001107-d102-11e1-9b23-00025b00a5a5";

// Inbound blocks queued before the reader waits for the consumer.
inline constexpr std::size_t inbound_capacity = 64;
// The largest block one read yields.
inline constexpr std::size_t read_block = 4096;

struct RfcommOptions {
    // How long one service attempt waits for its connection.
    rt::Duration attempt_timeout = std::chrono::seconds(12);
};

class ProfileRegistration;

class LinuxRfcommTransport final : public Transport {
  public:
    // Opens the link for a device id (any writing of the twelve address digits).
    static rt::Task<Result<std::pair<std::shared_ptr<LinuxRfcommTransport>, Inbound>>> connect(
        rt::Runtime& runtime, std::string device_id, RfcommOptions options = {});

    LinuxRfcommTransport(const LinuxRfcommTransport&) = delete;
    LinuxRfcommTransport& operator=(const LinuxRfcommTransport&) = delete;
    // Stops the reader, closes the socket, withdraws the profile and closes the bus connection.
    ~LinuxRfcommTransport() override;

    rt::Task<Result<>> send(std::span<const std::uint8_t> frame) override;
    // Shuts the sending side and stops the reader; never fails. The profile and the bus
    // connection stay until the link is released.
    rt::Task<Result<>> disconnect() override;

  private:
    using Writer = rt::AsyncMutex<std::optional<boost::asio::posix::stream_descriptor>>;
    LinuxRfcommTransport() = default;

    // Members are released in reverse order: writer, reader, profile, bus.
    std::unique_ptr<tovra::dbus::Connection> bus_;
    std::unique_ptr<ProfileRegistration> profile_;
    rt::JoinHandle<void> reader_;
    std::shared_ptr<Writer> writer_;
};

// Opens the direct link once, as a shared Transport with its inbound queue; no retry, no time
// limit of its own.
rt::Task<Result<Link>> connect_rfcomm(rt::Runtime& runtime, std::string device_id,
                                      RfcommOptions options = {});

// The session's connector for directly reachable headsets.
class RfcommConnector final : public Connector {
  public:
    explicit RfcommConnector(rt::Runtime& runtime, RfcommOptions options = {})
        : runtime_(runtime), options_(options) {}
    rt::Task<Result<Link>> connect(std::string device_id, bool post_reboot) override;

  private:
    rt::Runtime& runtime_;
    RfcommOptions options_;
};

}  // namespace tovra_app_lib::transport
