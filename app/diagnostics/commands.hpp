#pragma once
// The command rows of build information, crash reports and the interface context.

namespace tovra_app_lib::commands {
class Table;
}

namespace tovra_app_lib::diagnostics {

void register_commands(commands::Table& table);

}  // namespace tovra_app_lib::diagnostics
