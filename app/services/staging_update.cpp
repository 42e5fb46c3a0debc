#include <memory>

#include "services/staging.hpp"
#include "services/staging_commands.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::services {
namespace {

using commands::Result;
using tovra::shell::UpdaterContext;

constexpr std::string_view check_name = "staging_update_check";
constexpr std::string_view install_name = "staging_update_install";
constexpr std::string_view install_reason = "update install";
constexpr std::string_view refused_text = "a firmware upgrade is in progress";

// The configuration's plug-in settings as far as the channel reads them: the updater's entry
// exists once the updater plug-in has registered its settings.
nlohmann::json plugin_settings(const UpdaterContext* context) {
    auto plugins = nlohmann::json::object();
    if (context) plugins["updater"] = {{"endpoints", context->settings.endpoints}};
    return plugins;
}

// A refusal's code and the plug-in's text.
struct Failure {
    std::string_view code;
    std::string text;
};

// An updater over the staging manifests: the configured key, CA and target, with the derived
// endpoints in place of the stable ones.
std::expected<tovra::shell::Updater, Failure> staging_updater(const UpdaterContext& context,
                                                              std::vector<std::string> endpoints) {
    auto builder = context.builder().endpoints(std::move(endpoints));
    if (!builder) return std::unexpected(Failure{"staging_endpoint_rejected", builder.error()});
    auto updater = builder->build();
    if (!updater) return std::unexpected(Failure{"updater_build_failed", updater.error()});
    return std::move(*updater);
}

// One install's progress, told to the page; the chunk callback runs on the blocking pool.
struct Progress {
    explicit Progress(tovra::shell::AppHandle& a) : app(a) {}
    tovra::shell::AppHandle& app;
    DownloadProgress percent;

    void chunk(std::size_t n, std::optional<std::uint64_t> total) {
        // A failed emit is no reason to stop the download.
        if (auto p = percent.chunk(n, total))
            (void)app.emit(app_update_progress_event, nlohmann::json{{"percent", *p}});
    }
};

bool upgrade_may_run(tovra::shell::AppHandle& app, const UpdaterContext* context) {
    return context && context->guard && context->guard(app, install_reason);
}

}  // namespace

commands::AsyncResult staging_update_check(tovra::shell::AppHandle& app, StagingUpdate& state) {
    if (!is_staging())
        co_return std::unexpected(ApiError::make(check_name, "not_on_staging_channel"));
    auto context = app.state().get<UpdaterContext>();
    auto endpoints = staging_endpoints(plugin_settings(context.get()));
    if (!endpoints)
        co_return std::unexpected(
            ApiError::make(check_name, "update_config_invalid", std::move(endpoints.error())));
    tovra::log::info("tovra_app_lib::app_update", "checking staging update channel",
                     {{"endpoints", nlohmann::json(*endpoints).dump()}});
    auto updater = staging_updater(*context, std::move(*endpoints));
    if (!updater)
        co_return std::unexpected(
            ApiError::make(check_name, updater.error().code, std::move(updater.error().text)));

    auto run = app.runtime().spawn_blocking([u = std::move(*updater)] { return u.check(); });
    auto found = co_await std::move(run);
    // The slot is locked only now, never across the network.
    auto slot = co_await state.pending.lock();
    if (!found) {
        slot->reset();
        slot.unlock();
        co_return std::unexpected(
            ApiError::make(check_name, "update_check_failed", std::move(found.error())));
    }
    if (!*found) {
        slot->reset();
        co_return nullptr;
    }
    std::string version = (*found)->version;
    *slot = std::move(**found);
    slot.unlock();
    tovra::log::info("tovra_app_lib::app_update", "staging update available",
                     {{"version", version}});
    co_return version;
}

commands::AsyncResult staging_update_install(tovra::shell::AppHandle& app, StagingUpdate& state) {
    auto context = app.state().get<UpdaterContext>();
    // An install ends in a restart: never while a firmware update may run, and the pending
    // update stays for a later try.
    if (upgrade_may_run(app, context.get()))
        co_return std::unexpected(
            ApiError::make(install_name, "upgrade_running", std::string(refused_text)));

    std::optional<tovra::shell::Update> update;
    {
        auto slot = co_await state.pending.lock();
        update = std::exchange(*slot, std::nullopt);
    }
    if (!update) co_return std::unexpected(ApiError::make(install_name, "no_pending_update"));

    // The install needs an updater with the configured key and target; it is built over the
    // staging manifests again, as the check's was.
    auto endpoints = staging_endpoints(plugin_settings(context.get()));
    if (!endpoints)
        co_return std::unexpected(
            ApiError::make(install_name, "update_install_failed", std::move(endpoints.error())));
    auto updater = staging_updater(*context, std::move(*endpoints));
    if (!updater)
        co_return std::unexpected(
            ApiError::make(install_name, "update_install_failed", std::move(updater.error().text)));

    auto progress = std::make_shared<Progress>(app);
    auto job = app.runtime().spawn_blocking([u = std::move(*updater), up = std::move(*update),
                                             progress, &app,
                                             context]() -> std::expected<void, Failure> {
        auto package = u.download(
            up,
            [&](std::size_t n, std::optional<std::uint64_t> total) { progress->chunk(n, total); },
            [] {});
        if (!package) return std::unexpected(Failure{"update_install_failed", package.error()});
        // A firmware update may have started while the package came in.
        if (upgrade_may_run(app, context.get()))
            return std::unexpected(Failure{"upgrade_running", std::string(refused_text)});
        auto installed = u.install(std::move(*package));
        if (!installed) return std::unexpected(Failure{"update_install_failed", installed.error()});
        return {};
    });
    auto done = co_await std::move(job);
    if (!done)
        co_return std::unexpected(
            ApiError::make(install_name, done.error().code, std::move(done.error().text)));
    tovra::log::info("tovra_app_lib::app_update", "staging update installed");
    co_return nullptr;
}

}  // namespace tovra_app_lib::services
