// Commands of the soundscapes: the catalogue and its marks, downloads and storage, and the
// player. Each line registers one command with its arguments in the order the page sends them.
#include "soundscape/commands.hpp"

#include "commands/table.hpp"
#include "soundscape/fetch.hpp"
#include "soundscape/library.hpp"
#include "soundscape/player_commands.hpp"
#include "soundscape/soundscapes.hpp"

namespace tovra_app_lib::soundscape {

void register_commands(commands::Table& t) {
    using commands::async;
    using commands::sync;
    t.add(sync<&soundscape_list>("soundscape_list", {"app", "state"}));
    t.add(sync<&soundscape_mark>("soundscape_mark", {"app", "kind", "ids"}));
    t.add(sync<&soundscape_marks>("soundscape_marks", {"app"}));
    t.add(sync<&soundscape_storage>("soundscape_storage", {"app"}));
    t.add(sync<&soundscape_state>("soundscape_state", {"app", "state"}));
    t.add(sync<&soundscape_seek>("soundscape_seek", {"app", "state", "position_ms"}));
    t.add(sync<&soundscape_resume>("soundscape_resume", {"app", "state"}));
    t.add(sync<&soundscape_pause>("soundscape_pause", {"app", "state"}));
    t.add(sync<&soundscape_play>("soundscape_play", {"app", "state", "id"}));
    t.add(sync<&soundscape_download>("soundscape_download", {"app", "state", "id"}));
    // Blocking bodies: the dispatcher runs them on the blocking pool.
    t.add(async<&soundscape_artwork>("soundscape_artwork", {"app", "state", "id"}));
    t.add(sync<&soundscape_refresh>("soundscape_refresh", {"app"}));
    // Its retries sleep, which the GTK thread must not.
    t.add(async<&soundscape_delete_downloads>("soundscape_delete_downloads", {"app", "state"}));
}

}  // namespace tovra_app_lib::soundscape
