/*
 * Starts the application from RunOptions: run_with first installs any dongle firmware host and HID
 * library override, then registers plug-ins, shared state objects, the command handler and the
 * hooks on a shell Builder. It then builds the configuration on a dedicated 8 MiB-stack thread,
 * applies any updater overrides to it and builds the app from builder and configuration. A failure
 * to build either prints to stderr and exits with status 101. setup_hook, given to the builder as
 * the setup callback, starts logging, crash reports, soundscapes and the dongle service in that
 * order. The window and run hooks refuse a close or quit while refuse_exit_if_upgrading reports
 * one.
 */
#include "main/window/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "diagnostics/build_info.hpp"
#include "diagnostics/crash_report.hpp"
#include "diagnostics/logging.hpp"
#include "dongle/backend.hpp"
#include "dongle/firmware_source.hpp"
#include "dongle/service.hpp"
#include "firmware/client.hpp"
#include "firmware/engine/gaia_runtime.hpp"
#include "headset/connect.hpp"
#include "headset/preset_store.hpp"
#include "headset/session/session.hpp"
#include "main/commands.hpp"
#include "main/exit_guard.hpp"
#include "main/window/config.hpp"
#include "services/feedback.hpp"
#include "services/staging_update.hpp"
#include "soundscape/soundscapes.hpp"
#include "state/app_state.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/startup_trace.hpp"

namespace tovra_app_lib {
namespace {

// 8 MiB, the stack size requested for the configuration thread.
constexpr std::size_t config_stack_size = 8 * 1024 * 1024;
// The exit status for every start-up failure in this file: thread creation, configuration building
// and application building.
constexpr int config_failure_status = 101;
constexpr std::string_view startup_target = "tovra_app_lib::startup";

// The start-up trace as log records (SPDLOG_LEVEL=tovra_app_lib::startup=debug shows them).
void write_step(const tovra::shell::StartupStep& step) {
    // Checked first so that a disabled target costs no formatting.
    if (!tovra::log::enabled(tovra::log::Level::debug, startup_target)) return;
    char ms[32];
    // The count divided by 1000 becomes the "ms" field with one decimal; a count of 12345 prints
    // "12.3".
    std::snprintf(ms, sizeof ms, "%.1f", static_cast<double>(step.since_start.count()) / 1000.0);
    tovra::log::debug(startup_target, "start-up step", {{"step", step.name}, {"ms", ms}});
}

// The process's own arguments, split at the NUL bytes of /proc/self/cmdline; an unreadable or
// empty file gives no arguments.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> args;
    // With the usual trailing NUL the last argument ends at size - 1, start becomes size and the
    // loop ends without an empty element; text without a final NUL is taken up to its end by the
    // npos break.
    for (std::size_t start = 0; start < all.size();) {
        const auto end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

// The configuration, built on a thread of its own with an 8 MiB stack and joined at once.
tovra::shell::AppConfig build_config_on_thread() {
    // Lives on the caller's stack; the thread only writes it and the caller reads it after
    // pthread_join, so no locking is needed.
    struct Job {
        std::optional<std::expected<tovra::shell::AppConfig, std::string>> result;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, config_stack_size);
    pthread_t thread;
    // The lambda has no captures, so it converts to the plain function pointer pthread_create
    // needs.
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            pthread_setname_np(pthread_self(), "app-config");
            // No exception may leave the thread function, so any is caught here and turned into
            // the failed flag.
            try {
                j->result = build_config();
            } catch (...) {
                j->failed = true;
            }
            return nullptr;
        },
        &job);
    // The attribute is only needed by pthread_create and can go whether or not creation succeeded.
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(config_failure_status);
    }
    pthread_join(thread, nullptr);
    // failed covers a thrown exception and an empty result covers a thread that never stored one;
    // both give the same message without detail.
    if (job.failed || !job.result) {
        std::fputs("the generated application context failed during its creation\n", stderr);
        std::exit(config_failure_status);
    }
    // build_config returned its own error text, which is printed with the message.
    if (!*job.result) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                     job.result->error().c_str());
        std::exit(config_failure_status);
    }
    return std::move(**job.result);
}

// One runtime for the whole process, handed both to the connect routes and to the builder, so both
// share it.
tovra::rt::Runtime& runtime() {
    static tovra::rt::Runtime rt;  // lives until the process exits
    return rt;
}

// A signing key's file; one that cannot be read gives no bytes, so no key: every file it would
// have verified is then refused.
std::vector<std::uint8_t> read_key_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::string build_mark() {
    return build_info::build_mark();
}

// The steps run in order: logging first, so the start-up trace and later steps can be logged; the
// trace writer is installed only after logging has started.
std::expected<void, std::string> setup_hook(tovra::shell::App& app) {
    using tovra::shell::startup_step;
    logging::start(app);
    tovra::shell::write_startup_steps(write_step);
    startup_step("logging started");
    crash::init(app);
    startup_step("crash reports set up");
    logging::log_started();
    soundscape::init(app);
    startup_step("soundscapes initialised");
    auto service = dongle::build(app);
    startup_step("dongle service built");
    // The service gets its probe before it is registered and before its watcher is spawned, so
    // neither sees it without one.
    service->set_other_upgrade(other_upgrade_probe(app));
    app.state().manage(service);
    (void)app.runtime().spawn(service->run_watcher());
    startup_step("dongle watcher started");
    return {};
}

// A second launch only brings the existing "main" window forward, ignoring its arguments and
// working directory; with no such window nothing happens.
void second_instance_hook(tovra::shell::App& app, const std::vector<std::string>&,
                          const std::string&) {
    if (auto* window = app.get_window("main")) {
        window->unminimize();
        window->show();
        window->set_focus();
    }
}

// Only a close request is guarded; every other window event passes untouched.
void window_event_hook(tovra::shell::Window& window, tovra::shell::WindowEvent& event) {
    if (event.kind != tovra::shell::WindowEvent::Kind::close_requested) return;
    if (refuse_exit_if_upgrading(window.app(), "window close")) event.prevent_close();
}

void run_event_hook(tovra::shell::App& app, tovra::shell::RunEvent& event) {
    // At exit the log is given up to two seconds to flush before the process ends.
    if (event.kind == tovra::shell::RunEvent::Kind::exit) {
        (void)tovra::log::try_flush(std::chrono::seconds(2));  // the process ends next
        return;
    }
    // Only an exit request without a code goes to the guard; one carrying a code is let through.
    if (event.kind != tovra::shell::RunEvent::Kind::exit_requested || event.code) return;
    if (refuse_exit_if_upgrading(app, "quit")) event.prevent_exit();
}

// The order matters: the executable path is recorded first, and the configuration is built after
// all state is registered but before the app is built.
void run_with(RunOptions options) {
    tovra::shell::startup_step("start-up entered");
    // Before anything can replace the file: an installed update renames over it, and a restart
    // must start the new file, not the deleted one /proc/self/exe then names.
    (void)tovra::shell::record_executable_path();
    if (options.hid_library) dongle::install_hid_library(std::move(options.hid_library));
    // The host settings are installed only when at least one override is given; a missing base
    // keeps the settings' default, and an unreadable key file leaves no key bytes.
    if (options.dongle_firmware_base || options.dongle_firmware_ca || options.dongle_firmware_key) {
        dongle::FirmwareHostSettings host;
        if (options.dongle_firmware_base) host.base = *options.dongle_firmware_base;
        host.ca_file = options.dongle_firmware_ca;
        if (options.dongle_firmware_key) host.key_der = read_key_file(*options.dongle_firmware_key);
        dongle::install_firmware_host(host);
    }
    tovra::shell::Builder builder;
    builder.plugin(tovra::shell::single_instance_plugin(second_instance_hook))
        .plugin(tovra::shell::opener_plugin())
        .plugin(tovra::shell::updater_plugin(
            {.ca_file = options.updater_ca, .guard = refuse_exit_if_upgrading}))
        .plugin(tovra::shell::process_plugin(refuse_exit_if_upgrading));

    // Sessions run the update engine's V4 negotiation when they reconnect after a firmware reboot.
    auto routes = commands::ConnectRoutes::system(runtime());
    // Every session configuration the routes create is the standard one for its id with the update
    // engine's post-reboot negotiation added.
    routes->config = [](std::string_view id) {
        auto config = session::session_config(id);
        config.negotiate_after_reboot = gaia_runtime::negotiate_after_reboot;
        return config;
    };
    builder.manage(std::move(routes));
    builder.manage(std::make_shared<AppState>());
    builder.manage(std::make_shared<session::SessionManager>());
    builder.manage(std::make_shared<StagingUpdate>());
    builder.manage(std::make_shared<PresetStore>());
    // A soundscape CA file switches to the catalogue host with that CA; without one the
    // default-constructed catalogue is registered.
    builder.manage(options.soundscape_ca
                       ? std::make_shared<Soundscapes>(
                             soundscape::catalog::host_base(),
                             soundscape::HttpSettings{.ca_file = options.soundscape_ca})
                       : std::make_shared<Soundscapes>());
    // Like the dongle host above: a firmware source is registered only when an override is given,
    // with unset fields kept at their defaults.
    if (options.headset_firmware_base || options.headset_firmware_ca ||
        options.headset_firmware_key) {
        auto source = std::make_shared<firmware::FirmwareSource>();
        if (options.headset_firmware_base) source->base_url = *options.headset_firmware_base;
        source->ca_file = options.headset_firmware_ca;
        if (options.headset_firmware_key) {
            source->key_der = read_key_file(*options.headset_firmware_key);
        }
        builder.manage(source);
    }

    // A relay source is registered only when a URL or CA is given; send_feedback otherwise uses a
    // default-constructed RelaySource.
    if (options.feedback_relay_url || options.feedback_relay_ca) {
        auto relay = std::make_shared<report::RelaySource>();
        if (options.feedback_relay_url) relay->url = *options.feedback_relay_url;
        relay->ca_file = options.feedback_relay_ca;
        builder.manage(relay);
    }

    tovra::shell::CommandHandler handler = commands::command_dispatcher();
    // The wrapper receives the full dispatcher and returns the handler actually installed.
    if (options.wrap_handler) handler = options.wrap_handler(std::move(handler));
    builder.setup(setup_hook).invoke_handler(std::move(handler)).on_window_event(window_event_hook);
    builder.runtime(&runtime());
    // Arguments from the options win; only when none are given are they read from
    // /proc/self/cmdline.
    builder.args(options.args.empty() ? own_arguments() : std::move(options.args));
    builder.allow_automation(options.allow_automation);

    tovra::shell::startup_step("state registered");
    auto config = build_config_on_thread();
    tovra::shell::startup_step("configuration built");
    // The updater overrides replace fields of the built configuration, so they take precedence
    // over build_config's values.
    if (options.updater_endpoints) config.updater.endpoints = *options.updater_endpoints;
    if (options.updater_pubkey) config.updater.pubkey = *options.updater_pubkey;
    auto app = builder.build(std::move(config));
    if (!app) {
        std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
        std::exit(config_failure_status);
    }
    // The app is then released from its owner and runs its event loop with run_event_hook; being
    // released, it is never destroyed here.
    tovra::shell::startup_step("application built");
    (*app).release()->run(run_event_hook);
}

void run() {
    run_with({});
}

}  // namespace tovra_app_lib
