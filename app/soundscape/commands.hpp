#pragma once
// The command rows of the soundscape catalogue, library and player.

namespace tovra_app_lib::commands {
class Table;
}

namespace tovra_app_lib::soundscape {

void register_commands(commands::Table& table);

}  // namespace tovra_app_lib::soundscape
