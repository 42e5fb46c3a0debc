#include "headset/session/config.hpp"

namespace tovra_app_lib::session {

SessionConfig session_config(std::string_view device_id) {
    SessionConfig config;
    constexpr std::string_view prefix = "dongle:";
    if (device_id.starts_with(prefix) && device_id.size() > prefix.size()) {
        config.write_timeout = 22s;
        config.reconnect_budget = 30s;
        config.reconnect_pause = 3s;
        config.reconnect_attempts = 6;
        config.via_dongle = true;
    }
    return config;
}

}  // namespace tovra_app_lib::session
