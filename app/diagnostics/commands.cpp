// Commands of the diagnostics: build information, crash reports and the interface context.
#include "diagnostics/commands.hpp"

#include "commands/table.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/crash_report.hpp"
#include "diagnostics/ui_context.hpp"

namespace tovra_app_lib::diagnostics {
namespace {

using commands::Result;

// Reports only whether this is a test build, which build_info fixes as false.
Result app_build_info() {
    return nlohmann::json{{"testBuild", build_info::test_build}};
}
// Answers a JSON null.
Result installer_language() {
    return nullptr;
}

}  // namespace

// Registers five rows. set_ui_context reads the key "context", crash_logging_set reads "enabled",
// and the other three rows take no arguments.
void register_commands(commands::Table& t) {
    using commands::sync;
    t.add(sync<&app_build_info>("app_build_info"));
    t.add(sync<&installer_language>("installer_language"));
    t.add(sync<&crash::crash_logging_get>("crash_logging_get"));
    t.add(sync<&crash::set_ui_context>("set_ui_context", {"context"}));
    t.add(sync<&crash::crash_logging_set>("crash_logging_set", {"enabled"}));
}

}  // namespace tovra_app_lib::diagnostics
