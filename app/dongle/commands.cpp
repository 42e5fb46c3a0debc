// Commands of the dongle. Each line registers one command.
#include "dongle/commands.hpp"

#include "commands/table.hpp"
#include "dongle/service.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::dongle {
namespace {

using commands::AsyncResult;
using commands::Result;
using nlohmann::ordered_json;

constexpr std::string_view commands_log = "tovra_app_lib::dongle::commands";

// The array keeps the service's order, and it is empty rather than an error when no dongle is
// attached.
Result list_dongles(DongleService& service) {
    ordered_json out = ordered_json::array();
    for (const auto& s : service.list_dongles()) out.push_back(ipc::to_json(s));
    return out;
}

// Any text the parser rejects becomes an invalid_argument error that names the command and quotes
// the text, so the caller sees exactly what was refused.
std::expected<DeviceId, ApiError> device_id_of(std::string_view command, const std::string& text) {
    if (auto id = ipc::parse_device_id(text)) return *id;
    return std::unexpected(
        ApiError::with(command, "invalid_argument", "device_id: " + debug_quoted(text)));
}

// Only these three exact lower-case names are accepted; any other text, "HQ" included, gives
// nullopt and the command is refused before a session is touched.
std::optional<std::uint8_t> mode_byte(std::string_view mode) {
    if (mode == "hq") return 0;
    if (mode == "gaming") return 1;
    if (mode == "broadcast") return 2;
    return std::nullopt;
}

// These bytes are not sent as they are: the session adds one to them, so "le" (1) goes out as 2,
// while the 0xFF "keep" value is passed through unchanged.
std::optional<std::uint8_t> transport_byte(std::string_view transport) {
    if (transport == "classic") return 0;
    if (transport == "le") return 1;
    if (transport == "auto") return 2;
    return std::nullopt;
}

ApiError failed(std::string_view command, const control::ControlError& e) {
    return ApiError::make(command, e.code, e.detail);
}

// Arguments are checked in order (device id, mode, transport), so only the first bad one is
// reported, and the control session is asked for only after all of them pass.
AsyncResult set_mode(DongleService& service, std::string device_id, std::string mode,
                     std::optional<std::string> transport) {
    constexpr std::string_view command = "dongle_set_mode";
    auto id = device_id_of(command, device_id);
    if (!id) co_return std::unexpected(id.error());
    const auto mode_value = mode_byte(mode);
    if (!mode_value) {
        co_return std::unexpected(ApiError::invalid_argument(command, "mode", mode));
    }
    // 0xFF is left as it is by the session's payload builder, unlike the mapped values, which are
    // shifted by one.
    std::uint8_t transport_value = 0xFF;  // keep the dongle's policy
    if (transport) {
        const auto t = transport_byte(*transport);
        if (!t) {
            co_return std::unexpected(ApiError::invalid_argument(command, "transport", *transport));
        }
        transport_value = *t;
    }
    // The service's error is already an ApiError for this command, so it is passed on as it is.
    auto handle = service.control(command, *id);
    if (!handle) co_return std::unexpected(handle.error());
    tovra::log::info(
        commands_log, "dongle mode change",
        {{"device_id", id->to_string()}, {"mode", mode}, {"transport", transport.value_or("")}});
    auto outcome = co_await (*handle)->set_mode(*mode_value, transport_value);
    if (!outcome) co_return std::unexpected(failed(command, outcome.error()));
    co_return ordered_json(std::string(control::outcome_text(*outcome)));
}

AsyncResult start_pairing(DongleService& service, std::string device_id) {
    constexpr std::string_view command = "dongle_start_pairing";
    auto id = device_id_of(command, device_id);
    if (!id) co_return std::unexpected(id.error());
    auto handle = service.control(command, *id);
    if (!handle) co_return std::unexpected(handle.error());
    tovra::log::info(commands_log, "dongle pairing started", {{"device_id", id->to_string()}});
    auto done = co_await (*handle)->start_pairing();
    if (!done) co_return std::unexpected(failed(command, done.error()));
    // A pairing that starts and completes is answered with JSON null.
    co_return ordered_json(nullptr);
}

AsyncResult set_local_mic_mute(DongleService& service, std::string device_id, bool enabled) {
    constexpr std::string_view command = "dongle_set_local_mic_mute";
    auto id = device_id_of(command, device_id);
    if (!id) co_return std::unexpected(id.error());
    auto handle = service.control(command, *id);
    if (!handle) co_return std::unexpected(handle.error());
    tovra::log::info(commands_log, "dongle silent mute change",
                     {{"device_id", id->to_string()}, {"enabled", enabled ? "true" : "false"}});
    auto muted = co_await (*handle)->set_local_mic_mute(enabled);
    if (!muted) co_return std::unexpected(failed(command, muted.error()));
    // The answer is the mute state the dongle reports having stored, which may differ from the
    // requested one; the session logs a warning in that case.
    co_return ordered_json(*muted);
}

}  // namespace

// The name list follows each function's parameters in order, with the service first; set_mode's
// optional transport can be left out by the caller.
void register_commands(commands::Table& t) {
    using commands::async;
    using commands::sync;
    t.add(async<&set_local_mic_mute>("dongle_set_local_mic_mute",
                                     {"service", "device_id", "enabled"}));
    t.add(async<&start_pairing>("dongle_start_pairing", {"service", "device_id"}));
    t.add(async<&set_mode>("dongle_set_mode", {"service", "device_id", "mode", "transport"}));
    t.add(sync<&list_dongles>("list_dongles", {"service"}));
}

}  // namespace tovra_app_lib::dongle
