#pragma once
// The Bluetooth test rig: a private system bus with the stand-in Bluetooth service
// (fake_bluez.py) and its simulated headsets, scripted from C++ over D-Bus.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovra/dbus/connection.hpp"
#include "tovra/dbus/private_bus.hpp"

namespace tovra::bluez_rig {

inline constexpr const char* spp_uuid = "00001101-0000-1000-8000-00805f9b34fb";
inline constexpr const char* gaia_uuid = "00001107-d102-11e1-9b23-00025b00a5a5";

// A device's properties: DeviceProps::alias("Tovra HQZ40").connected().
struct DeviceProps {
    std::string alias_;
    std::optional<std::string> name_;  // no "Name" property when absent
    bool paired_ = true;
    bool connected_ = false;

    static DeviceProps alias(std::string alias) {
        DeviceProps p;
        p.alias_ = std::move(alias);
        return p;
    }
    DeviceProps name(std::string name) const {
        auto p = *this;
        p.name_ = std::move(name);
        return p;
    }
    DeviceProps connected() const {
        auto p = *this;
        p.connected_ = true;
        return p;
    }
    DeviceProps unpaired() const {
        auto p = *this;
        p.paired_ = false;
        return p;
    }
};

class Rig {
  public:
    // Starts the bus and the stand-in service (no adapters yet).
    static std::expected<std::unique_ptr<Rig>, std::string> start();
    ~Rig();

    void add_adapter(const std::string& name, bool powered = true);
    void set_powered(const std::string& name, bool powered);
    void remove_adapter(const std::string& name);
    void add_device(const std::string& adapter, const std::string& address,
                    const DeviceProps& props);
    // Mode of one (address, UUID) pair: accept, fail, hang, silent, intruder, foreign, vanish.
    void set_mode(const std::string& address, const std::string& uuid, const std::string& mode);
    // Accepted links to `address` go to an external simulator program (called with "--fd N"
    // added) instead of the built-in one; an empty list goes back to the built-in simulator.
    void set_simulator(const std::string& address, const std::vector<std::string>& argv);
    // After `answered` more calls that succeed, every call of `method` ("GetManagedObjects",
    // "RegisterProfile") fails with the D-Bus error `name` and `message`; an empty name ends it.
    void fail_calls(const std::string& method, std::uint32_t answered, const std::string& name,
                    const std::string& message);

    // Every profile call the service saw, in order ("RegisterProfile <sender> <path> <uuid>
    // <opts>", "UnregisterProfile <sender> <path>", "ConnectProfile <device> <uuid>",
    // "NewConnection <device> bluez|foreign accepted|rejected <error>").
    std::vector<std::string> events();
    // Profiles registered now: "<sender> <path> <uuid>".
    std::vector<std::string> profiles();

    std::vector<std::uint8_t> headset_received(const std::string& address);
    void headset_send(const std::string& address, std::uint32_t count);
    bool headset_closed(const std::string& address);
    void headset_hang_up(const std::string& address);

    // A connection of the test's own, for bus-level checks.
    dbus::Connection& bus() { return *control_; }

  private:
    Rig() = default;
    dbus::Result<dbus::Message> control(const std::string& method, std::vector<dbus::Value> args);

    std::unique_ptr<dbus::testing::PrivateBus> bus_;
    std::unique_ptr<dbus::Connection> control_;
    int stdin_fd_ = -1;
    int pid_ = -1;
};

}  // namespace tovra::bluez_rig
