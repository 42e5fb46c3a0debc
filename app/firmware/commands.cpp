// Commands of the headset firmware update. Each line registers one command.
#include "firmware/commands.hpp"

#include "commands/table.hpp"
#include "dongle/service.hpp"
#include "firmware/control.hpp"
#include "firmware/upgrade.hpp"
#include "headset/session/session.hpp"
#include "state/app_state.hpp"

namespace tovra_app_lib::firmware {

// Registers the six firmware update commands; each row binds one coroutine to its command name,
// and its brace list gives the table's argument names in the same order as that function's
// parameters.
void register_commands(commands::Table& t) {
    using commands::async;
    t.add(async<&upgrade_active>("upgrade_active", {"state"}));
    t.add(async<&abort>("abort", {"state"}));
    t.add(async<&confirm>("confirm", {"state", "kind", "proceed"}));
    t.add(async<&start_upgrade>("start_upgrade",
                                {"app", "state", "sessions", "dongles", "branch_id"}));
    // This command is handed the request's raw body as its "body" argument rather than a named
    // JSON field.
    t.add(async<&stage_firmware_file>("stage_firmware_file", {"state", "body"}));
    t.add(async<&check_firmware>("check_firmware", {"app", "state", "sessions"}));
}

}  // namespace tovra_app_lib::firmware
