#pragma once
// The command rows of connecting, discovery, the default output, the feature commands and the EQ
// presets.

namespace tovra_app_lib::commands {
class Table;
}

namespace tovra_app_lib::headset {

void register_commands(commands::Table& table);

}  // namespace tovra_app_lib::headset
