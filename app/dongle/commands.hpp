#pragma once
// The command rows of the attached dongles and their control.

namespace tovra_app_lib::commands {
class Table;
}

namespace tovra_app_lib::dongle {

void register_commands(commands::Table& table);

}  // namespace tovra_app_lib::dongle
