/*
 * Builds the application's one command table by having each subsystem add its rows to it, and
 * hands out a dispatcher over that table. table() builds the table once, on its first call, and
 * every later caller shares the same object, so no row is added after that.
 */
#include "main/commands.hpp"

#include "diagnostics/commands.hpp"
#include "dongle/commands.hpp"
#include "dongle_update/commands.hpp"
#include "firmware/commands.hpp"
#include "headset/commands.hpp"
#include "services/commands.hpp"
#include "soundscape/commands.hpp"

namespace tovra_app_lib::commands {

const Table& table() {
    // A function-local static is initialised once, and C++ makes that thread-safe. The order of
    // the register calls is the order in which the rows are added.
    static const Table all = [] {
        Table t;
        diagnostics::register_commands(t);
        services::register_commands(t);
        headset::register_commands(t);
        firmware::register_commands(t);
        dongle::register_commands(t);
        dongle_update::register_commands(t);
        soundscape::register_commands(t);
        return t;
    }();
    return all;
}

tovra::shell::CommandHandler command_dispatcher(tovra::shell::AppHandle* app) {
    return command_dispatcher(table(), app);
}

}  // namespace tovra_app_lib::commands
