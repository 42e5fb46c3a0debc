#pragma once
// The application configuration the window is built from: identity, the window "main", the
// content security policy, the update checker's settings, the page permissions and the URL
// opener's scope, and the embedded asset table.

#include <expected>
#include <string>

#include "tovra/shell/config.hpp"

namespace tovra_app_lib {

// The compiled page (generated at build time from the interface's build output).
const tovra::shell::AssetTable& embedded_assets();

inline constexpr const char* app_version = "1.5.0";

// The configured policy (the shell adds the script hashes to `script-src` per document).
std::string content_security_policy();

// Builds the configuration record; an error text when it cannot be built.
std::expected<tovra::shell::AppConfig, std::string> build_config();

}  // namespace tovra_app_lib
