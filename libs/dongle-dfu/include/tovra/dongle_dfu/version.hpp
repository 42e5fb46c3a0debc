#pragma once
// The version query: connect, VERSION_REQ, VARIANT_REQ, done. Pure; the driver runs it.

#include <cstdint>
#include <vector>

#include "tovra/dongle_dfu/machine.hpp"

namespace tovra::dongle_dfu {

class VersionQuery final : public Protocol {
  public:
    enum class State : std::uint16_t {
        Idle = 0,
        Connecting = 1,
        AwaitVersion = 2,
        AwaitVariant = 3,
        Done = 4
    };

    std::vector<Action> handle(Event event) override;
    State state() const { return state_; }

  private:
    std::vector<Action> fail(FailReason reason);

    State state_ = State::Idle;
    std::uint16_t major_ = 0;
    std::uint16_t minor_ = 0;
    std::uint16_t ps_config_ = 0;
};

}  // namespace tovra::dongle_dfu
