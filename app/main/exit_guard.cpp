#include "main/exit_guard.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dongle/service.hpp"
#include "state/app_state.hpp"
#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib {
namespace {

AppState& app_state(tovra::shell::AppHandle& app) {
    auto state = app.state().get<AppState>();
    if (!state) {
        // Registered before the event loop starts; reaching this is a start-up fault.
        std::fputs("AppState is not managed\n", stderr);
        std::abort();
    }
    return *state;  // lives in the registry for the life of the process
}

}  // namespace

std::function<bool()> other_upgrade_probe(tovra::shell::AppHandle& app) {
    return [&app] { return headset_upgrade_active_now(app_state(app)); };
}

bool refuse_exit_if_upgrading(tovra::shell::AppHandle& app, std::string_view reason) {
    bool refuse = headset_upgrade_active_now(app_state(app));
    if (!refuse) {
        if (auto dongles = app.state().get<dongle::DongleService>())
            refuse = dongles->upgrade_active_now();
    }
    if (!refuse) return false;
    tovra::log::warn("tovra_app_lib",
                     std::string(reason) + " refused: a firmware upgrade is in progress");
    (void)app.emit("upgrade://close-blocked", nullptr);
    return true;
}

}  // namespace tovra_app_lib
