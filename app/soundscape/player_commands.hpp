#pragma once
// The player's commands of the page.

#include <nlohmann/json.hpp>

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib {
class Soundscapes;
}

namespace tovra_app_lib::soundscape {

// soundscape_state: the player's current state, starting the player on first use.
nlohmann::ordered_json soundscape_state(tovra::shell::AppHandle& app, Soundscapes& state);

}  // namespace tovra_app_lib::soundscape
