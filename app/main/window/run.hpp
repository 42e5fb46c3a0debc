#pragma once
// Start-up: the shell configured with its plug-ins, the managed state, the hooks, the
// configuration built on its own thread, then the event loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/dongle_hid/hid.hpp"
#include "tovra/shell/shell.hpp"

namespace tovra_app_lib {

// Configures and starts the shell; never returns (the process ends inside the event loop).
[[noreturn]] void run();

struct RunOptions {
    std::vector<std::string> args;  // this launch's arguments (from /proc/self/cmdline when empty)
    // Honours "--automation" (a WebDriver may then drive the window); only test programs set it.
    bool allow_automation = false;
    // Wraps the command handler (a test application adds its own commands around it).
    std::function<tovra::shell::CommandHandler(tovra::shell::CommandHandler)> wrap_handler;
    // The HID library under the dongle backend (a test program's dongle simulator); the
    // system's hidapi when empty.
    std::shared_ptr<tovra::dongle_hid::HidLibrary> hid_library;
    // The dongle firmware host, its CA file and the key its files are signed with (a DER
    // SubjectPublicKeyInfo file): a test program's HTTPS host. The build setting's address, the
    // system's CAs and the built-in key when empty.
    std::optional<std::string> dongle_firmware_base;
    std::optional<std::filesystem::path> dongle_firmware_ca;
    std::optional<std::filesystem::path> dongle_firmware_key;
    // The headset firmware host, its CA file and the key its images are signed with (a DER
    // SubjectPublicKeyInfo file): a test program's HTTPS host. The build settings and the
    // system's CAs when all are empty.
    std::optional<std::string> headset_firmware_base;
    std::optional<std::filesystem::path> headset_firmware_ca;
    std::optional<std::filesystem::path> headset_firmware_key;
    // The soundscape catalogue host's CA file (a test program's HTTPS host, named by
    // TOVRA_SOUNDSCAPE_HOST); the system's CAs when empty.
    std::optional<std::filesystem::path> soundscape_ca;
    // The application update's manifest endpoints, public key (base64 of a minisign public-key
    // file) and the update host's CA file: a test program's host and key. The configuration's
    // settings and the system's CAs when empty.
    std::optional<std::vector<std::string>> updater_endpoints;
    std::optional<std::string> updater_pubkey;
    std::optional<std::filesystem::path> updater_ca;
    // The feedback relay and its CA file (a test program's HTTPS host); the build setting's
    // address and the system's CAs when both are empty.
    std::optional<std::string> feedback_relay_url;
    std::optional<std::filesystem::path> feedback_relay_ca;
};
[[noreturn]] void run_with(RunOptions options);

// The hooks start-up installs.
std::expected<void, std::string> setup_hook(tovra::shell::App& app);
void second_instance_hook(tovra::shell::App& app, const std::vector<std::string>& args,
                          const std::string& cwd);
void window_event_hook(tovra::shell::Window& window, tovra::shell::WindowEvent& event);
void run_event_hook(tovra::shell::App& app, tovra::shell::RunEvent& event);

// The version and build mark of the start record.
std::string build_mark();

}  // namespace tovra_app_lib
