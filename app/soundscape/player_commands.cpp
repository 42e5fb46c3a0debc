/*
 * Implements the page-facing soundscape commands on top of the Player. soundscape_play checks what
 * can be checked before the player thread runs: the id is in the manifest, the cached file has the
 * manifest's size, it has a loop, and its source opens at the loop's rate. Only then does it queue
 * Play. Pause, resume and seek only queue their command, and every successful call returns JSON
 * null before the player has acted; results reach the page through state events or
 * soundscape_state.
 */
#include "soundscape/player_commands.hpp"

#include <algorithm>
#include <system_error>

#include "soundscape/loop_info.hpp"
#include "soundscape/soundscapes.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::soundscape {

namespace {
constexpr std::string_view player_commands_log = "tovra_app_lib::soundscape";
}

std::expected<nlohmann::ordered_json, ApiError> soundscape_play(tovra::shell::AppHandle& app,
                                                                Soundscapes& state,
                                                                std::string id) {
    constexpr std::string_view command = "soundscape_play";
    // auto makes a copy of the manifest for the search; an unknown id is an invalid argument.
    const auto manifest = state.manifest();
    const auto it = std::find_if(manifest.tracks.begin(), manifest.tracks.end(),
                                 [&](const catalog::ManifestTrack& t) { return t.id == id; });
    if (it == manifest.tracks.end())
        return std::unexpected(ApiError::invalid_argument(command, "id", id));
    auto root = cache_root(app);
    if (!root)
        return std::unexpected(ApiError::make(command, "soundscape_not_downloaded", root.error()));
    auto path = audio_path(*root, id, it->audio);
    // With an error_code nothing here throws. A failed check leaves regular false or sets ec, and
    // any size other than the manifest's bytes counts as not downloaded.
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(path, ec);
    const auto size = regular ? std::filesystem::file_size(path, ec) : 0;
    if (!regular || ec || size != it->audio.bytes)
        return std::unexpected(ApiError::make(command, "soundscape_not_downloaded", id));
    auto info = loop_info::read(path);
    if (!info) {
        tovra::log::warn(player_commands_log, "soundscape has no usable loop",
                         {{"id", id}, {"error", info.error()}});
        return std::unexpected(ApiError::make(command, "soundscape_play_failed", info.error()));
    }
    Track track{id, std::move(path), *info};
    // The player's opener refuses such a track too, but only the state events would tell.
    if (auto source = open_track_source(track); !source) {
        tovra::log::warn(player_commands_log, "soundscape has no usable loop",
                         {{"id", id}, {"error", source.error()}});
        return std::unexpected(ApiError::make(command, "soundscape_play_failed", source.error()));
    }
    // The source opened for the check was destroyed at the end of the if, so the player opens its
    // own.
    state.player(app).send(Cmd{Cmd::Play{std::move(track)}});
    return nullptr;
}

nlohmann::ordered_json soundscape_pause(tovra::shell::AppHandle& app, Soundscapes& state) {
    state.player(app).send(Cmd{Cmd::Pause{}});
    return nullptr;
}

nlohmann::ordered_json soundscape_resume(tovra::shell::AppHandle& app, Soundscapes& state) {
    state.player(app).send(Cmd{Cmd::Resume{}});
    return nullptr;
}

nlohmann::ordered_json soundscape_seek(tovra::shell::AppHandle& app, Soundscapes& state,
                                       std::uint64_t position_ms) {
    // Any u64 is passed on unchanged; seek_frame forms the frame in 128 bits.
    state.player(app).send(Cmd{Cmd::Seek{position_ms}});
    return nullptr;
}

nlohmann::ordered_json soundscape_state(tovra::shell::AppHandle& app, Soundscapes& state) {
    // The last published snapshot, which leaves out commands still queued.
    return state.player(app).state().to_json();
}

}  // namespace tovra_app_lib::soundscape
