// Commands of the application shell: build information, update channel, crash reports and the
// interface context.
#include "build_info.hpp"
#include "commands.hpp"
#include "crash_report.hpp"
#include "staging.hpp"
#include "ui_context.hpp"

namespace tovra_app_lib::commands {
namespace {

// Answers an object with the single key testBuild, taken from build_info::test_build.
Result app_build_info() { return nlohmann::json{{"testBuild", build_info::test_build}}; }
// Always answers JSON null.
Result installer_language() { return nullptr; }
// "staging" when is_staging() holds, else "stable".
Result update_channel() { return is_staging() ? "staging" : "stable"; }
// Always false, matching leaderboard_submit, which always answers leaderboard_unavailable.
Result leaderboard_can_submit() { return false; }

}  // namespace

// The first five commands take no arguments; set_ui_context and crash_logging_set take one each.
void add_shell_commands(Table& t) {
    t.add(sync<&app_build_info>("app_build_info"));
    t.add(sync<&installer_language>("installer_language"));
    t.add(sync<&update_channel>("update_channel"));
    t.add(sync<&leaderboard_can_submit>("leaderboard_can_submit"));
    t.add(sync<&crash::crash_logging_get>("crash_logging_get"));
    t.add(sync<&crash::set_ui_context>("set_ui_context", {"context"}));
    t.add(sync<&crash::crash_logging_set>("crash_logging_set", {"enabled"}));
}

}  // namespace tovra_app_lib::commands
