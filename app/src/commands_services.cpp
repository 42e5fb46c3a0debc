// Commands of the application services. Each line registers one command; a body of the services
// subsystem replaces its unbuilt<> entry.
#include "commands.hpp"
#include "preset_store.hpp"
#include "staging_update.hpp"
#include "tovra/device/presets.hpp"

namespace tovra_app_lib::commands {

template <>
struct ArgReader<std::vector<tovra::device::UserPreset>>
    : ExpectedArgReader<std::vector<tovra::device::UserPreset>,
                        static_cast<std::expected<std::vector<tovra::device::UserPreset>, std::string> (*)(
                            const nlohmann::json&)>(&tovra::device::read_presets)> {};

namespace {

// This build carries no submission key, so no score can be submitted.
AsyncResult leaderboard_submit(std::string, std::int64_t) {
    co_return std::unexpected(
        ApiError::make("leaderboard_submit", "leaderboard_unavailable", "no key in this build"));
}

}  // namespace

void add_services_commands(Table& t) {
    using M = Mode;
    using tovra::shell::AppHandle;
    // The feedback request's own reader comes with the feedback service; until then any JSON
    // value under "req" is taken.
    t.add(unbuilt<M::async, nlohmann::json>("send_feedback", {"req"}, "the feedback service"));
    t.add(async<&eq_presets_get>("eq_presets_get", {"app", "store"}));
    t.add(async<&eq_presets_set>("eq_presets_set", {"app", "store", "presets"}));
    t.add(unbuilt<M::async>("leaderboard_fetch", {}, "the leaderboard client"));
    t.add(async<&leaderboard_submit>("leaderboard_submit", {"name", "ms"}));
    t.add(unbuilt<M::async, AppHandle&, StagingUpdate&>("staging_update_check", {"app", "state"},
                                                        "the staging update service"));
    t.add(unbuilt<M::async, AppHandle&, StagingUpdate&>("staging_update_install", {"app", "state"},
                                                        "the staging update service"));
}

}  // namespace tovra_app_lib::commands
