#pragma once
// logind's stand-in (python3-dbusmock's logind template) on a private system bus: what
// systemd-inhibit talks to, and where a test reads the inhibitors held.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovra/dbus/connection.hpp"
#include "tovra/dbus/private_bus.hpp"

namespace tovra::bluez_rig {

struct Inhibitor {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;

    friend bool operator==(const Inhibitor&, const Inhibitor&) = default;
};

class Logind {
  public:
    // On a private system bus of its own (exported while it lives), or, with `own_bus` false, on
    // the private bus exported now, such as the Bluetooth rig's.
    static std::expected<std::unique_ptr<Logind>, std::string> start(bool own_bus = true);
    ~Logind();
    Logind(const Logind&) = delete;
    Logind& operator=(const Logind&) = delete;

    // logind's ListInhibitors.
    std::vector<Inhibitor> inhibitors();
    // From now on, Inhibit answers "access denied", as logind does for a caller it refuses.
    std::expected<void, std::string> refuse_inhibit();
    // Waits until the inhibitors satisfy `pred`; false when `limit` passed first.
    bool wait_inhibitors(const std::function<bool(const std::vector<Inhibitor>&)>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

  private:
    Logind() = default;

    std::unique_ptr<dbus::testing::PrivateBus> bus_;
    std::unique_ptr<dbus::Connection> conn_;
    int stdin_fd_ = -1;
    int pid_ = -1;
};

}  // namespace tovra::bluez_rig
