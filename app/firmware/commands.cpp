// Commands of the headset firmware update. Each line registers one command; a body of the
// update subsystem replaces its unbuilt<> entry.
#include "firmware/commands.hpp"

#include "commands/table.hpp"
#include "dongle/service.hpp"
#include "headset/session/session.hpp"
#include "state/app_state.hpp"

namespace tovra_app_lib::firmware {

void register_commands(commands::Table& t) {
    using commands::RawBody;
    using commands::unbuilt;
    using M = commands::Mode;
    using tovra::shell::AppHandle;
    using Sessions = session::SessionManager;
    using Text = std::string;
    constexpr std::string_view s = "the headset firmware update";
    t.add(unbuilt<M::async, AppState&>("upgrade_active", {"state"}, s));
    t.add(unbuilt<M::async, AppState&>("abort", {"state"}, s));
    t.add(unbuilt<M::async, AppState&, Text, bool>("confirm", {"state", "kind", "proceed"}, s));
    t.add(unbuilt<M::async, AppHandle&, AppState&, Sessions&, dongle::DongleService&, Text>(
        "start_upgrade", {"app", "state", "sessions", "dongles", "branch_id"}, s));
    t.add(unbuilt<M::async, AppState&, RawBody>("stage_firmware_file", {"state", "body"}, s));
    t.add(unbuilt<M::async, AppState&, Sessions&>("check_firmware", {"state", "sessions"}, s));
}

}  // namespace tovra_app_lib::firmware
