#include "soundscape/player_commands.hpp"

#include "soundscape/soundscapes.hpp"

namespace tovra_app_lib::soundscape {

nlohmann::ordered_json soundscape_state(tovra::shell::AppHandle& app, Soundscapes& state) {
    return state.player(app).state().to_json();
}

}  // namespace tovra_app_lib::soundscape
