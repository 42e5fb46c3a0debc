#pragma once
// What the page last reported about itself (screen, recent screens, language, headset name and
// firmware), kept only for crash reports.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovra_app_lib {

struct UiContext {
    std::string screen;
    std::vector<std::string> recent;  // oldest first, the current screen last
    std::string locale;
    std::optional<std::string> device;
    std::optional<std::string> firmware;

    friend bool operator==(const UiContext&, const UiContext&) = default;
};

// Reads {"screen", "recent", "locale", "device", "firmware"} ("screen" required, the rest
// optional, unknown keys ignored) or the list of the five values in that order. Throws
// commands::ArgError with the reader's reason.
void from_json(const nlohmann::json& value, UiContext& out);

// Replaces the stored context.
void set_ui_context(UiContext context);
// A copy of the stored context; none when nothing was stored or the store is busy at this
// instant (a crashing thread never waits for it).
std::optional<UiContext> try_copy_ui_context();

}  // namespace tovra_app_lib
