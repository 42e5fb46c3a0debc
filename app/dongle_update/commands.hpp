#pragma once
// The command rows of the dongle firmware check and update.

namespace tovra_app_lib::commands {
class Table;
}

namespace tovra_app_lib::dongle_update {

void register_commands(commands::Table& table);

}  // namespace tovra_app_lib::dongle_update
