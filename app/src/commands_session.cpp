// Commands of the headset connection and session. Each line registers one command; a body of
// the session subsystem replaces its unbuilt<> entry.
#include "app_state.hpp"
#include "commands.hpp"
#include "connect.hpp"
#include "default_output.hpp"
#include "discovery.hpp"
#include "dongle/service.hpp"
#include "headset_commands.hpp"
#include "session/session.hpp"
#include "tovra/device/records.hpp"

namespace tovra_app_lib::commands {

// Lets the dispatcher read an AncMode argument (the "mode" of anc_set_mode) through read_anc_mode.
// The static_cast fixes the exact function type, json in and expected<AncMode, string> out, that
// ExpectedArgReader takes as a template argument.
template <>
struct ArgReader<tovra::device::AncMode>
    : ExpectedArgReader<tovra::device::AncMode,
                        static_cast<std::expected<tovra::device::AncMode, std::string> (*)(
                            const nlohmann::json&)>(&tovra::device::read_anc_mode)> {};
// Works the same way for AuracastSource, which is the "source" argument of auracast_join.
template <>
struct ArgReader<tovra::device::AuracastSource>
    : ExpectedArgReader<tovra::device::AuracastSource,
                        static_cast<std::expected<tovra::device::AuracastSource, std::string> (*)(
                            const nlohmann::json&)>(&tovra::device::read_auracast_source)> {};

namespace {

using tovra::shell::AppHandle;
using Sessions = session::SessionManager;
using Dongles = dongle::DongleService;

}  // namespace

// Every command here is registered async with a bound function and none is unbuilt. Each name list
// gives the function's parameters in order, so reordering either side without the other mismatches
// the arguments.
void add_session_commands(Table& t) {
    // Connect is the only command that takes the state, the sessions and the dongles together,
    // plus the device id and name.
    t.add(async<&commands::connect>("connect",
                                    {"app", "state", "sessions", "dongles", "device_id", "device_name"}));
    t.add(async<&commands::disconnect>("disconnect", {"app", "state", "sessions"}));
    // Pair works on the state and the device id alone, without the session manager.
    t.add(async<&commands::pair>("pair", {"state", "device_id"}));
    // The one command that takes "runtime" as its only argument.
    t.add(async<&tovra_app_lib::default_output_command>("default_output", {"runtime"}));
    t.add(async<&tovra_app_lib::discover>("discover", {"app", "state", "dongles"}));
    t.add(async<&tovra_app_lib::connected_headsets>("connected_headsets", {"app", "dongles"}));
    // From here on, each device_commands entry takes "sessions" first, then its own values.
    t.add(async<&device_commands::get_device_snapshot>("get_device_snapshot", {"sessions"}));
    t.add(async<&device_commands::refresh_device>("refresh_device", {"sessions"}));
    t.add(async<&device_commands::set_live_polling>("set_live_polling", {"sessions", "enabled"}));
    t.add(async<&device_commands::anc_set_mode>("anc_set_mode", {"sessions", "mode"}));
    t.add(async<&device_commands::anc_set_transparency_step>("anc_set_transparency_step", {"sessions", "step"}));
    t.add(async<&device_commands::eq_select_set>("eq_select_set", {"sessions", "set"}));
    t.add(async<&device_commands::eq_set_custom_enabled>("eq_set_custom_enabled", {"sessions", "enabled"}));
    // Sets one band from "band" and "gain_db"; eq_set_gains below takes the whole list under
    // "gains".
    t.add(async<&device_commands::eq_set_band_gain>("eq_set_band_gain", {"sessions", "band", "gain_db"}));
    t.add(async<&device_commands::eq_set_gains>("eq_set_gains", {"sessions", "gains"}));
    t.add(async<&device_commands::multipoint_set>("multipoint_set", {"sessions", "enabled"}));
    // Takes a "preview" flag alongside the volume.
    t.add(async<&device_commands::prompt_volume_set>("prompt_volume_set", {"sessions", "volume_db", "preview"}));
    t.add(async<&device_commands::auracast_scan_start>("auracast_scan_start", {"sessions"}));
    t.add(async<&device_commands::auracast_scan_stop>("auracast_scan_stop", {"sessions"}));
    // "source" is read by the AuracastSource reader above; "code" goes with it.
    t.add(async<&device_commands::auracast_join>("auracast_join", {"sessions", "source", "code"}));
    t.add(async<&device_commands::auracast_set_code>("auracast_set_code", {"sessions", "code"}));
    t.add(async<&device_commands::auracast_leave>("auracast_leave", {"sessions"}));
    t.add(async<&device_commands::device_name_set_prefix>("device_name_set_prefix", {"sessions", "prefix"}));
    // The two resets take no argument beyond the sessions.
    t.add(async<&device_commands::device_reset_pairings>("device_reset_pairings", {"sessions"}));
    t.add(async<&device_commands::device_factory_reset>("device_factory_reset", {"sessions"}));
}

}  // namespace tovra_app_lib::commands
