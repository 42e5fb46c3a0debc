// Commands of the headset: connecting, discovery, the default output, the feature commands and
// the user's EQ presets. One row per command: its name, its argument keys, its body.
#include "headset/commands.hpp"

#include "commands/table.hpp"
#include "dongle/service.hpp"
#include "headset/connect.hpp"
#include "headset/default_output.hpp"
#include "headset/discovery.hpp"
#include "headset/feature_commands.hpp"
#include "headset/preset_store.hpp"
#include "headset/session/session.hpp"
#include "state/app_state.hpp"
#include "tovra/device/presets.hpp"
#include "tovra/device/records.hpp"

namespace tovra_app_lib::commands {

// Each specialization reads one argument type through the device library's reader, which yields
// the value or an error text; the static_cast pins the reader's exact signature.
template <>
struct ArgReader<tovra::device::AncMode>
    : ExpectedArgReader<tovra::device::AncMode,
                        static_cast<std::expected<tovra::device::AncMode, std::string> (*)(
                            const nlohmann::json&)>(&tovra::device::read_anc_mode)> {};
template <>
struct ArgReader<tovra::device::AuracastSource>
    : ExpectedArgReader<tovra::device::AuracastSource,
                        static_cast<std::expected<tovra::device::AuracastSource, std::string> (*)(
                            const nlohmann::json&)>(&tovra::device::read_auracast_source)> {};
// Reads the presets argument of eq_presets_set as a whole vector.
template <>
struct ArgReader<std::vector<tovra::device::UserPreset>>
    : ExpectedArgReader<
          std::vector<tovra::device::UserPreset>,
          static_cast<std::expected<std::vector<tovra::device::UserPreset>, std::string> (*)(
              const nlohmann::json&)>(&tovra::device::read_presets)> {};

}  // namespace tovra_app_lib::commands

namespace tovra_app_lib::headset {

// Registers the headset commands. Each row binds a function to a command name and lists the keys
// that function receives; the key lists mix services such as app, state, sessions, dongles,
// runtime and store with the page's own arguments.
void register_commands(commands::Table& t) {
    using commands::async;
    namespace feature = device_commands;
    // connect is the only row given both sessions and dongles.
    t.add(async<&commands::connect>(
        "connect", {"app", "state", "sessions", "dongles", "device_id", "device_name"}));
    t.add(async<&commands::disconnect>("disconnect", {"app", "state", "sessions"}));
    t.add(async<&commands::pair>("pair", {"state", "device_id"}));
    // default_output takes only the runtime and no headset session.
    t.add(async<&default_output_command>("default_output", {"runtime"}));
    t.add(async<&discover>("discover", {"app", "state", "dongles"}));
    t.add(async<&connected_headsets>("connected_headsets", {"app", "dongles"}));
    // Every feature row is given sessions plus, in some rows, its own arguments.
    t.add(async<&feature::get_device_snapshot>("get_device_snapshot", {"sessions"}));
    t.add(async<&feature::refresh_device>("refresh_device", {"sessions"}));
    t.add(async<&feature::set_live_polling>("set_live_polling", {"sessions", "enabled"}));
    // mode is read through the AncMode reader specialized above.
    t.add(async<&feature::anc_set_mode>("anc_set_mode", {"sessions", "mode"}));
    t.add(async<&feature::anc_set_transparency_step>("anc_set_transparency_step",
                                                     {"sessions", "step"}));
    t.add(async<&feature::eq_select_set>("eq_select_set", {"sessions", "set"}));
    t.add(async<&feature::eq_set_custom_enabled>("eq_set_custom_enabled", {"sessions", "enabled"}));
    t.add(async<&feature::eq_set_band_gain>("eq_set_band_gain", {"sessions", "band", "gain_db"}));
    t.add(async<&feature::eq_set_gains>("eq_set_gains", {"sessions", "gains"}));
    t.add(async<&feature::multipoint_set>("multipoint_set", {"sessions", "enabled"}));
    t.add(async<&feature::prompt_volume_set>("prompt_volume_set",
                                             {"sessions", "volume_db", "preview"}));
    t.add(async<&feature::auracast_scan_start>("auracast_scan_start", {"sessions"}));
    t.add(async<&feature::auracast_scan_stop>("auracast_scan_stop", {"sessions"}));
    // source is read through the AuracastSource reader specialized above.
    t.add(async<&feature::auracast_join>("auracast_join", {"sessions", "source", "code"}));
    t.add(async<&feature::auracast_set_code>("auracast_set_code", {"sessions", "code"}));
    t.add(async<&feature::auracast_leave>("auracast_leave", {"sessions"}));
    t.add(
        async<&feature::device_name_set_prefix>("device_name_set_prefix", {"sessions", "prefix"}));
    t.add(async<&feature::device_reset_pairings>("device_reset_pairings", {"sessions"}));
    t.add(async<&feature::device_factory_reset>("device_factory_reset", {"sessions"}));
    // The preset rows use app and store rather than a session.
    t.add(async<&eq_presets_get>("eq_presets_get", {"app", "store"}));
    t.add(async<&eq_presets_set>("eq_presets_set", {"app", "store", "presets"}));
}

}  // namespace tovra_app_lib::headset
