// Commands of the application services. Each line registers one command.
#include "services/commands.hpp"

#include "commands/table.hpp"
#include "services/feedback.hpp"
#include "services/leaderboard.hpp"
#include "services/staging.hpp"
#include "services/staging_commands.hpp"
#include "services/staging_update.hpp"

namespace tovra_app_lib::commands {
template <>
struct ArgReader<report::FeedbackRequest>
    : ExpectedArgReader<report::FeedbackRequest, &report::read_request> {};
}  // namespace tovra_app_lib::commands

namespace tovra_app_lib::services {
namespace {

using commands::AsyncResult;
using commands::Result;

Result update_channel() {
    return is_staging() ? "staging" : "stable";
}
Result leaderboard_can_submit() {
    return false;
}

// The board as the page shows it; every failure is "leaderboard_unavailable" with its text.
AsyncResult leaderboard_fetch(tovra::shell::AppHandle& app) {
    // g++ 12 destroys a ?: temporary twice inside a coroutine: plain statements only.
    leaderboard::BoardSource source;
    if (auto registered = app.state().get<leaderboard::BoardSource>()) source = *registered;
    const auto t = leaderboard::epoch_ms(std::chrono::system_clock::now());
    // Nor a temporary with a destructor in the awaited expression: the task is made first.
    auto fetch = app.runtime().spawn_blocking(
        [source = std::move(source), t] { return leaderboard::fetch_board(source, t); });
    auto board = co_await std::move(fetch);
    if (!board) {
        co_return std::unexpected(ApiError::make("leaderboard_fetch", "leaderboard_unavailable",
                                                 std::move(board.error())));
    }
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& e : *board) rows.push_back(leaderboard::to_json(e));
    co_return rows;
}

// The form's checks, then one POST to the relay on the blocking pool.
AsyncResult send_feedback(tovra::shell::AppHandle& app, report::FeedbackRequest req) {
    if (auto refused = report::check(req); !refused) co_return std::unexpected(refused.error());
    std::string body;
    try {
        body = report::payload(req).dump();
    } catch (const std::exception& e) {
        co_return std::unexpected(ApiError::with(report::command_name, "report_failed", e));
    }
    report::RelaySource source;
    if (auto registered = app.state().get<report::RelaySource>()) source = *registered;
    const bool attachment = req.attachment.has_value();
    auto post = app.runtime().spawn_blocking(
        [source = std::move(source), body = std::move(body), attachment] {
            return report::send(source, body, attachment);
        });
    auto sent = co_await std::move(post);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return nullptr;
}

// This build carries no submission key, so no score can be submitted.
AsyncResult leaderboard_submit(std::string, std::int64_t) {
    co_return std::unexpected(
        ApiError::make("leaderboard_submit", "leaderboard_unavailable", "no key in this build"));
}

}  // namespace

void register_commands(commands::Table& t) {
    using commands::async;
    using commands::sync;
    t.add(sync<&update_channel>("update_channel"));
    t.add(sync<&leaderboard_can_submit>("leaderboard_can_submit"));
    t.add(async<&send_feedback>("send_feedback", {"app", "req"}));
    t.add(async<&leaderboard_fetch>("leaderboard_fetch", {"app"}));
    t.add(async<&leaderboard_submit>("leaderboard_submit", {"name", "ms"}));
    t.add(async<&staging_update_check>("staging_update_check", {"app", "state"}));
    t.add(async<&staging_update_install>("staging_update_install", {"app", "state"}));
}

}  // namespace tovra_app_lib::services
