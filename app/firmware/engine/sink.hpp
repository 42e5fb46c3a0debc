#pragma once
// The upgrade driver's reports as "upgrade://" events for the page, with log records for the
// important ones and the question the user is asked kept in the shared confirmation slot.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include "firmware/engine/dfu.hpp"
#include "state/app_state.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib {

class ShellUpgradeSink final : public gaia_runtime::dfu::DfuSink {
  public:
    // The handle outlives every update (it is the application's).
    ShellUpgradeSink(tovra::shell::AppHandle& app, std::shared_ptr<ConfirmSlot> confirm_slot)
        : app_(&app), confirm_slot_(std::move(confirm_slot)) {}

    tovra::rt::Task<void> emit(gaia_runtime::dfu::DfuEvent event) override;

  private:
    tovra::shell::AppHandle* app_;
    std::shared_ptr<ConfirmSlot> confirm_slot_;
    // No percentage takes this value, so the first progress report always goes out.
    std::atomic<std::uint32_t> last_percent_{std::numeric_limits<std::uint32_t>::max()};
};

}  // namespace tovra_app_lib
