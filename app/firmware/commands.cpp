// Commands of the headset firmware update. Each line registers one command; a body of the
// update subsystem replaces its unbuilt<> entry.
#include "firmware/commands.hpp"

#include "commands/table.hpp"
#include "dongle/service.hpp"
#include "firmware/control.hpp"
#include "headset/session/session.hpp"
#include "state/app_state.hpp"

namespace tovra_app_lib::firmware {

void register_commands(commands::Table& t) {
    using commands::async;
    using commands::unbuilt;
    using M = commands::Mode;
    using tovra::shell::AppHandle;
    using Sessions = session::SessionManager;
    using Text = std::string;
    constexpr std::string_view s = "the headset firmware update";
    t.add(async<&upgrade_active>("upgrade_active", {"state"}));
    t.add(async<&abort>("abort", {"state"}));
    t.add(async<&confirm>("confirm", {"state", "kind", "proceed"}));
    t.add(unbuilt<M::async, AppHandle&, AppState&, Sessions&, dongle::DongleService&, Text>(
        "start_upgrade", {"app", "state", "sessions", "dongles", "branch_id"}, s));
    t.add(async<&stage_firmware_file>("stage_firmware_file", {"state", "body"}));
    t.add(async<&check_firmware>("check_firmware", {"app", "state", "sessions"}));
}

}  // namespace tovra_app_lib::firmware
