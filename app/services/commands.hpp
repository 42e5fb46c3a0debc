#pragma once
// The command rows of the update channel, feedback, the staging self-update and the leaderboard.

namespace tovra_app_lib::commands {
class Table;
}

namespace tovra_app_lib::services {

void register_commands(commands::Table& table);

}  // namespace tovra_app_lib::services
