#include "state/app_state.hpp"

namespace tovra_app_lib {

bool headset_upgrade_active_now(AppState& state) {
    auto guard = state.try_lock();
    if (!guard) return true;
    return (*guard)->upgrade_running();
}

}  // namespace tovra_app_lib
