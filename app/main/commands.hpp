#pragma once
// The application's command table: every subsystem's rows, gathered once.

#include "commands/table.hpp"

namespace tovra_app_lib::commands {

// The table of the application, built on first use from every subsystem's registration.
const Table& table();

// The application's command handler over that table (see the other command_dispatcher).
tovra::shell::CommandHandler command_dispatcher(tovra::shell::AppHandle* app = nullptr);

}  // namespace tovra_app_lib::commands
