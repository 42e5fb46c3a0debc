#pragma once
// The commands that read and change the settings of the connected headset. Each converts its
// arguments first (a bad value is answered even without a headset), takes a client of the current
// session, lets the client check the feature and the values against the session's snapshot,
// sends the optimistic intent where there is one, then the request, and waits for the headset's
// acknowledgement. Their answer is null (a superseded request counts as done); the values the
// headset took reach the page as session events. Only get_device_snapshot answers data.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/api_error.hpp"
#include "commands/num_arg.hpp"
#include "headset/session/session.hpp"
#include "tovra/device/state.hpp"

namespace tovra_app_lib::device_commands {

// Answers keep the key order their records write.
using CommandResult = std::expected<nlohmann::ordered_json, ApiError>;
using session::Done;
using session::GaiaClient;
using session::SessionManager;
using session::SharedSnapshot;

// A client of the current live session, or "not_connected" under the command's name.
tovra::rt::Task<std::expected<GaiaClient, ApiError>> client(std::string_view command,
                                                            SessionManager& sessions);

// The client operations behind the commands. Each runs once its command's feature check has
// passed, on the snapshot that passed it: the checks against the snapshot, the intent and the
// request, in this order.
namespace ops {
tovra::rt::Task<Done> anc_set_mode(GaiaClient& c, SharedSnapshot snap, tovra::device::AncMode mode);
tovra::rt::Task<Done> anc_set_transparency_step(GaiaClient& c, SharedSnapshot snap,
                                                std::uint8_t step);
tovra::rt::Task<Done> eq_select_set(GaiaClient& c, SharedSnapshot snap, std::uint8_t set);
tovra::rt::Task<Done> eq_set_band_gain(GaiaClient& c, SharedSnapshot snap, std::uint8_t band,
                                       float gain_db);
tovra::rt::Task<Done> eq_set_gains(GaiaClient& c, SharedSnapshot snap, std::vector<float> gains_db);
tovra::rt::Task<Done> multipoint_set(GaiaClient& c, SharedSnapshot snap, bool enabled);
tovra::rt::Task<Done> prompt_volume_set(GaiaClient& c, SharedSnapshot snap, std::int8_t volume_db,
                                        bool preview);
tovra::rt::Task<Done> auracast_scan_start(GaiaClient& c, SharedSnapshot snap);
tovra::rt::Task<Done> auracast_scan_stop(GaiaClient& c, SharedSnapshot snap);
tovra::rt::Task<Done> auracast_join(GaiaClient& c, SharedSnapshot snap,
                                    tovra::device::AuracastSource source,
                                    std::optional<std::string> code);
tovra::rt::Task<Done> auracast_set_code(GaiaClient& c, SharedSnapshot snap, std::string code);
tovra::rt::Task<Done> auracast_leave(GaiaClient& c, SharedSnapshot snap);
tovra::rt::Task<Done> device_name_set_prefix(GaiaClient& c, SharedSnapshot snap,
                                             std::string prefix);
tovra::rt::Task<Done> device_reset_pairings(GaiaClient& c, SharedSnapshot snap);
tovra::rt::Task<Done> device_factory_reset(GaiaClient& c, SharedSnapshot snap);
tovra::rt::Task<Done> refresh(GaiaClient& c, SharedSnapshot snap);
tovra::rt::Task<Done> set_live_polling(GaiaClient& c, SharedSnapshot snap, bool enabled);
}  // namespace ops

// The command bodies, parameters in the order the command table reads them.
tovra::rt::Task<CommandResult> get_device_snapshot(SessionManager& sessions);
tovra::rt::Task<CommandResult> refresh_device(SessionManager& sessions);
tovra::rt::Task<CommandResult> set_live_polling(SessionManager& sessions, bool enabled);
tovra::rt::Task<CommandResult> anc_set_mode(SessionManager& sessions, tovra::device::AncMode mode);
tovra::rt::Task<CommandResult> anc_set_transparency_step(SessionManager& sessions, NumArg step);
tovra::rt::Task<CommandResult> eq_select_set(SessionManager& sessions, NumArg set);
tovra::rt::Task<CommandResult> eq_set_custom_enabled(SessionManager& sessions, bool enabled);
tovra::rt::Task<CommandResult> eq_set_band_gain(SessionManager& sessions, NumArg band,
                                                NumArg gain_db);
tovra::rt::Task<CommandResult> eq_set_gains(SessionManager& sessions, std::vector<NumArg> gains);
tovra::rt::Task<CommandResult> multipoint_set(SessionManager& sessions, bool enabled);
tovra::rt::Task<CommandResult> prompt_volume_set(SessionManager& sessions, NumArg volume_db,
                                                 bool preview);
tovra::rt::Task<CommandResult> auracast_scan_start(SessionManager& sessions);
tovra::rt::Task<CommandResult> auracast_scan_stop(SessionManager& sessions);
tovra::rt::Task<CommandResult> auracast_join(SessionManager& sessions,
                                             tovra::device::AuracastSource source,
                                             std::optional<std::string> code);
tovra::rt::Task<CommandResult> auracast_set_code(SessionManager& sessions, std::string code);
tovra::rt::Task<CommandResult> auracast_leave(SessionManager& sessions);
tovra::rt::Task<CommandResult> device_name_set_prefix(SessionManager& sessions, std::string prefix);
tovra::rt::Task<CommandResult> device_reset_pairings(SessionManager& sessions);
tovra::rt::Task<CommandResult> device_factory_reset(SessionManager& sessions);

}  // namespace tovra_app_lib::device_commands
