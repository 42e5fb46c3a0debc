#pragma once
// The player's commands of the page. Each reaches the player through Soundscapes::player, so the
// first of them starts its thread; all run synchronously in the command call.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/api_error.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib {
class Soundscapes;
}

namespace tovra_app_lib::soundscape {

// soundscape_play: checks that the track is downloaded whole and has a usable loop whose
// timescale is the audio's rate, then queues it; null. Whether the output opens is seen only in
// the state events.
std::expected<nlohmann::ordered_json, ApiError> soundscape_play(tovra::shell::AppHandle& app,
                                                                Soundscapes& state, std::string id);
// soundscape_pause, _resume, _seek: queue their command and answer null.
nlohmann::ordered_json soundscape_pause(tovra::shell::AppHandle& app, Soundscapes& state);
nlohmann::ordered_json soundscape_resume(tovra::shell::AppHandle& app, Soundscapes& state);
nlohmann::ordered_json soundscape_seek(tovra::shell::AppHandle& app, Soundscapes& state,
                                       std::uint64_t position_ms);
// soundscape_state: the player's current state, starting the player on first use.
nlohmann::ordered_json soundscape_state(tovra::shell::AppHandle& app, Soundscapes& state);

}  // namespace tovra_app_lib::soundscape
