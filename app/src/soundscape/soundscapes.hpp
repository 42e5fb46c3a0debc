#pragma once
// The managed soundscape state as start-up registers it: player not started, no catalogue
// loaded, no download running, no catalogue fetch done or running. The soundscape subsystem
// fills it in.

#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib {

struct Soundscapes {
    enum class Fetch { idle, running, done };

    mutable std::mutex mutex;
    bool player_started = false;
    nlohmann::json catalogue;          // null: no catalogue loaded
    std::set<std::string> downloading; // track ids being downloaded
    Fetch fetch = Fetch::idle;
};

namespace soundscape {
// Called once by the setup hook after crash reports are set up.
void init(tovra::shell::AppHandle& app);
}  // namespace soundscape

}  // namespace tovra_app_lib
