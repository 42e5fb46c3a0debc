// Commands of the headset connection and session. Each line registers one command; a body of
// the session subsystem replaces its unbuilt<> entry.
#include "app_state.hpp"
#include "commands.hpp"
#include "dongle/service.hpp"
#include "session/session.hpp"
#include "tovra/device/records.hpp"

namespace tovra_app_lib::commands {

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

namespace {

using tovra::shell::AppHandle;
using Sessions = session::SessionManager;
using Dongles = dongle::DongleService;
constexpr std::string_view kSessions = "the headset session";

// Until the session's feature commands are built, the numeric arguments are still converted
// first, as those bodies do, so a bad value is answered as such.
AsyncResult not_yet(std::string_view command) {
    co_return std::unexpected(ApiError::make(command, "not_available",
                                             std::string(kSessions) + " is not built yet"));
}

AsyncResult anc_set_transparency_step(Sessions&, NumArg step) {
    if (auto v = step.integer<std::uint8_t>("anc_set_transparency_step", "step"); !v) {
        co_return std::unexpected(v.error());
    }
    co_return co_await not_yet("anc_set_transparency_step");
}

AsyncResult eq_select_set(Sessions&, NumArg set) {
    if (auto v = set.integer<std::uint8_t>("eq_select_set", "set"); !v) co_return std::unexpected(v.error());
    co_return co_await not_yet("eq_select_set");
}

AsyncResult eq_set_band_gain(Sessions&, NumArg band, NumArg gain_db) {
    if (auto v = band.integer<std::uint8_t>("eq_set_band_gain", "band"); !v) {
        co_return std::unexpected(v.error());
    }
    if (auto v = gain_db.f32("eq_set_band_gain", "gain_db"); !v) co_return std::unexpected(v.error());
    co_return co_await not_yet("eq_set_band_gain");
}

AsyncResult eq_set_gains(Sessions&, std::vector<NumArg> gains) {
    for (std::size_t i = 0; i < gains.size(); ++i) {
        auto name = fmt::format("gains[{}]", i);
        if (auto v = gains[i].f32("eq_set_gains", name); !v) co_return std::unexpected(v.error());
    }
    co_return co_await not_yet("eq_set_gains");
}

AsyncResult prompt_volume_set(Sessions&, NumArg volume_db, bool) {
    if (auto v = volume_db.integer<std::int8_t>("prompt_volume_set", "volume_db"); !v) {
        co_return std::unexpected(v.error());
    }
    co_return co_await not_yet("prompt_volume_set");
}

}  // namespace

void add_session_commands(Table& t) {
    using M = Mode;
    using tovra::device::AncMode;
    using tovra::device::AuracastSource;
    using Text = std::string;
    using OptText = std::optional<std::string>;
    auto s = kSessions;
    t.add(unbuilt<M::async, AppHandle&, AppState&, Sessions&, Dongles&, Text, Text>(
        "connect", {"app", "state", "sessions", "dongles", "device_id", "device_name"}, s));
    t.add(unbuilt<M::async, AppState&, Sessions&>("disconnect", {"state", "sessions"}, s));
    t.add(unbuilt<M::async, AppState&, Text>("pair", {"state", "device_id"}, s));
    t.add(unbuilt<M::async>("default_output", {}, "the default audio output query"));
    t.add(unbuilt<M::async, AppHandle&, AppState&, Dongles&>("discover", {"app", "state", "dongles"},
                                                            "headset discovery"));
    t.add(unbuilt<M::async, Dongles&>("connected_headsets", {"dongles"}, "headset discovery"));
    t.add(unbuilt<M::async, Sessions&>("get_device_snapshot", {"sessions"}, s));
    t.add(unbuilt<M::async, Sessions&>("refresh_device", {"sessions"}, s));
    t.add(unbuilt<M::async, Sessions&, bool>("set_live_polling", {"sessions", "enabled"}, s));
    t.add(unbuilt<M::async, Sessions&, AncMode>("anc_set_mode", {"sessions", "mode"}, s));
    t.add(async<&anc_set_transparency_step>("anc_set_transparency_step", {"sessions", "step"}));
    t.add(async<&eq_select_set>("eq_select_set", {"sessions", "set"}));
    t.add(unbuilt<M::async, Sessions&, bool>("eq_set_custom_enabled", {"sessions", "enabled"}, s));
    t.add(async<&eq_set_band_gain>("eq_set_band_gain", {"sessions", "band", "gain_db"}));
    t.add(async<&eq_set_gains>("eq_set_gains", {"sessions", "gains"}));
    t.add(unbuilt<M::async, Sessions&, bool>("multipoint_set", {"sessions", "enabled"}, s));
    t.add(async<&prompt_volume_set>("prompt_volume_set", {"sessions", "volume_db", "preview"}));
    t.add(unbuilt<M::async, Sessions&>("auracast_scan_start", {"sessions"}, s));
    t.add(unbuilt<M::async, Sessions&>("auracast_scan_stop", {"sessions"}, s));
    t.add(unbuilt<M::async, Sessions&, AuracastSource, OptText>("auracast_join",
                                                                {"sessions", "source", "code"}, s));
    t.add(unbuilt<M::async, Sessions&, Text>("auracast_set_code", {"sessions", "code"}, s));
    t.add(unbuilt<M::async, Sessions&>("auracast_leave", {"sessions"}, s));
    t.add(unbuilt<M::async, Sessions&, Text>("device_name_set_prefix", {"sessions", "prefix"}, s));
    t.add(unbuilt<M::async, Sessions&>("device_reset_pairings", {"sessions"}, s));
    t.add(unbuilt<M::async, Sessions&>("device_factory_reset", {"sessions"}, s));
}

}  // namespace tovra_app_lib::commands
