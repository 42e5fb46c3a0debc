#pragma once
// Pieces shared between the shell's translation units.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "tovra/shell/command_origin.hpp"
#include "tovra/shell/shell.hpp"

namespace tovra::shell {

bool builtin_plugin_invoke(App& app, App::Impl& impl, Window& window, const std::string& plugin,
                           const std::string& command, Invoke& call);

namespace detail {

// Hands the URL to the system's opener when it lies in the configured scope; answers whether it
// did.
bool open_in_system(const AppConfig& config, const std::string& url);
// The hook of a single-instance plug-in, none for any other plug-in.
std::optional<SecondInstanceHook> single_instance_hook(Plugin& plugin);
// The web context with the asset and command schemes registered.
WebKitWebContext* make_web_context(App::Impl& impl);
void deliver_event(App::Impl& impl, const std::string& event, const std::string& payload);

}  // namespace detail
}  // namespace tovra::shell
