// Commands of the soundscapes. Each line registers one command; a body of the soundscape
// subsystem replaces its unbuilt<> entry.
#include "soundscape/commands.hpp"

#include "commands/table.hpp"
#include "soundscape/fetch.hpp"
#include "soundscape/player_commands.hpp"
#include "soundscape/soundscapes.hpp"

namespace tovra_app_lib::soundscape {

void register_commands(commands::Table& t) {
    using commands::sync;
    using commands::unbuilt;
    using M = commands::Mode;
    using tovra::shell::AppHandle;
    using Text = std::string;
    constexpr std::string_view player = "the soundscape player";
    constexpr std::string_view library = "the soundscape library";
    t.add(unbuilt<M::sync, AppHandle&, Soundscapes&>("soundscape_list", {"app", "state"}, library));
    t.add(unbuilt<M::sync, AppHandle&, Text, std::vector<Text>>("soundscape_mark",
                                                                {"app", "kind", "ids"}, library));
    t.add(unbuilt<M::sync, AppHandle&>("soundscape_marks", {"app"}, library));
    t.add(unbuilt<M::sync, AppHandle&>("soundscape_storage", {"app"}, library));
    t.add(sync<&soundscape_state>("soundscape_state", {"app", "state"}));
    t.add(unbuilt<M::sync, AppHandle&, Soundscapes&, std::uint64_t>(
        "soundscape_seek", {"app", "state", "position_ms"}, player));
    t.add(
        unbuilt<M::sync, AppHandle&, Soundscapes&>("soundscape_resume", {"app", "state"}, player));
    t.add(unbuilt<M::sync, AppHandle&, Soundscapes&>("soundscape_pause", {"app", "state"}, player));
    t.add(unbuilt<M::sync, AppHandle&, Soundscapes&, Text>("soundscape_play",
                                                           {"app", "state", "id"}, player));
    t.add(unbuilt<M::sync, AppHandle&, Soundscapes&, Text>("soundscape_download",
                                                           {"app", "state", "id"}, library));
    t.add(unbuilt<M::async, AppHandle&, Soundscapes&, Text>("soundscape_artwork",
                                                            {"app", "state", "id"}, library));
    t.add(sync<&soundscape_refresh>("soundscape_refresh", {"app"}));
    t.add(unbuilt<M::sync, AppHandle&, Soundscapes&>("soundscape_delete_downloads",
                                                     {"app", "state"}, library));
}

}  // namespace tovra_app_lib::soundscape
