#pragma once
// A simulated dongle's update collection, played by the update engine's responder: what the host
// writes to the collection goes to the responder, and what the responder answers comes back as
// input reports of the collection. The test sets the version, a delay or a failure through the
// responder's script (its rules delay or silence an answer; a connect status fails the connect).
// Answers due at once are in the host's inbox before its write shows in the simulator's log.

#include <memory>
#include <thread>

#include "tovra/dongle_sim/simulator.hpp"
#include "tovra/testing/dfu_responder.hpp"

namespace tovra::dongle_sim {

class UpdateDongle {
  public:
    // Installs itself as the responder of the dongle's update collection. The script's id is
    // not checked: the collection is the dongle's own.
    UpdateDongle(Simulator& simulator, int dongle, testing::DfuScript script = {});
    // With `follows_reboot`, the simulated dongle goes away (unplugged) while the responder
    // reboots and comes back (replugged, with new nodes) when the responder is back, so an
    // update runs through to its end.
    UpdateDongle(Simulator& simulator, int dongle, testing::DfuScript script, bool follows_reboot);
    ~UpdateDongle();
    UpdateDongle(const UpdateDongle&) = delete;
    UpdateDongle& operator=(const UpdateDongle&) = delete;

    testing::DfuResponder& responder() { return *responder_; }

    struct Bridge;

  private:
    std::shared_ptr<testing::DfuResponder> responder_;
    std::shared_ptr<Bridge> bridge_;
    std::thread forwarder_;
};

}  // namespace tovra::dongle_sim
