#include "headset/session/config.hpp"

#include "dongle/records.hpp"

namespace tovra_app_lib::session {

bool is_dongle_route(std::string_view device_id) {
    constexpr std::string_view prefix = "dongle:";
    return device_id.starts_with(prefix) &&
           dongle::ipc::parse_device_id(device_id.substr(prefix.size())).has_value();
}

SessionConfig session_config(std::string_view device_id) {
    SessionConfig config;
    // Only a route that connect opens through a dongle gets the dongle's settings; any other id
    // runs a direct link.
    if (is_dongle_route(device_id)) {
        config.write_timeout = 22s;
        config.reconnect_budget = 30s;
        config.reconnect_pause = 3s;
        config.reconnect_attempts = 6;
        config.via_dongle = true;
    }
    return config;
}

}  // namespace tovra_app_lib::session
