#pragma once
// The command rows of the headset firmware update.

namespace tovra_app_lib::commands {
class Table;
}

namespace tovra_app_lib::firmware {

void register_commands(commands::Table& table);

}  // namespace tovra_app_lib::firmware
