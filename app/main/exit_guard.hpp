#pragma once
// The guard that refuses closing the window or quitting while a firmware update may run, and the
// probe the dongle service asks whether a headset update runs.

#include <functional>
#include <string_view>

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib {

// True while a headset update is being prepared or its task runs, or while AppState is held by
// another task at this instant. Never waits. The probe keeps the handle it was made with.
std::function<bool()> other_upgrade_probe(tovra::shell::AppHandle& app);

// True when closing or quitting must be refused: a headset update may run (as for the probe), or
// the registered dongle service reports an update at this instant. A refusal logs the warning
// "{reason} refused: a firmware upgrade is in progress" and emits "upgrade://close-blocked" with
// payload null. Never waits.
bool refuse_exit_if_upgrading(tovra::shell::AppHandle& app, std::string_view reason);

}  // namespace tovra_app_lib
