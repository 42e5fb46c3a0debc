#include "headset/session/config.hpp"

#include <cctype>

namespace tovra_app_lib::session {

bool is_dongle_route(std::string_view device_id) {
    constexpr std::string_view prefix = "dongle:";
    if (!device_id.starts_with(prefix)) {
        return false;
    }
    auto id = device_id.substr(prefix.size());
    if (id.size() != 17) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool colon = i % 3 == 2;
        if (colon ? id[i] != ':' : !std::isxdigit(static_cast<unsigned char>(id[i]))) {
            return false;
        }
    }
    return true;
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
