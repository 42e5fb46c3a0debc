#pragma once
// The application configuration record the shell is built from: identity, the window, the
// content security policy, the update checker's settings, the page permissions with the URL
// opener's scope, and the asset table. Built once at start-up and only read afterwards.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tovra/shell/assets.hpp"

namespace tovra::shell {

// The shell's two schemes: the page is served from the asset scheme, commands travel on the
// command scheme.
inline constexpr std::string_view asset_scheme = "tovra";
inline constexpr std::string_view command_scheme = "ipc";
inline constexpr std::string_view app_origin = "tovra://localhost";

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string url = "/";  // path on the asset scheme
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool center = true;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool create = true;
    bool zoom_hotkeys = false;
    bool drag_drop = true;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    nlohmann::json windows = nlohmann::json::object();
};

// One capability: the plug-in commands ("plugin:<name>|<command>") granted to the listed windows.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> commands;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::string authors;
    std::vector<WindowConfig> windows;
    std::string csp;
    Icon icon;
    UpdaterConfig updater;
    std::vector<Capability> capabilities;
    std::vector<std::string> url_scope;  // patterns the URL opener may open ("*" matches anything)
    const AssetTable* assets = nullptr;
};

// True when the capability set grants the plug-in command to the window.
bool command_granted(const AppConfig& config, std::string_view window, std::string_view command);

// True when the URL matches one of the scope patterns; "*" matches any run of characters.
bool url_in_scope(const std::vector<std::string>& scope, std::string_view url);

}  // namespace tovra::shell
