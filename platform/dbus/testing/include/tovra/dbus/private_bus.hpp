#pragma once
// Test support: a private dbus-daemon with a permissive policy, exported as the system bus
// (DBUS_SYSTEM_BUS_ADDRESS) for as long as the object lives.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

namespace tovra::dbus::testing {

class PrivateBus {
  public:
    // Starts the daemon and waits until it listens.
    static std::expected<std::unique_ptr<PrivateBus>, std::string> start();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Stops the daemon and restores the previous DBUS_SYSTEM_BUS_ADDRESS.
    ~PrivateBus();

    const std::string& address() const { return address_; }

  private:
    PrivateBus() = default;
    pid_t pid_ = -1;
    std::string dir_;
    std::string address_;
    std::string old_address_;
    bool had_old_ = false;
};

}  // namespace tovra::dbus::testing
