/*
 * Parses the UI context from a command argument and keeps the latest one in a global guarded by a
 * mutex. set_ui_context waits for the lock, while try_copy_ui_context only tries it, so a reader
 * racing a writer gets nothing rather than blocking.
 */
#include "diagnostics/ui_context.hpp"

#include <mutex>

#include "commands/args.hpp"

namespace tovra_app_lib {
namespace {

std::mutex g_mutex;
std::optional<UiContext> g_context;

// JSON null becomes an absent value; anything else must read as a string.
std::optional<std::string> read_optional_text(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    return commands::read_string(v);
}

}  // namespace

void from_json(const nlohmann::json& value, UiContext& out) {
    using commands::ArgError;
    // Fields fill a local that is moved into out only at the end, so a thrown ArgError leaves out
    // unchanged.
    UiContext ctx;
    if (value.is_object()) {
        auto screen = value.find("screen");
        if (screen == value.end()) throw ArgError("missing field `screen`");
        ctx.screen = commands::read_string(*screen);
        if (auto it = value.find("recent"); it != value.end()) {
            ctx.recent = commands::read_string_list(*it);
        }
        if (auto it = value.find("locale"); it != value.end())
            ctx.locale = commands::read_string(*it);
        if (auto it = value.find("device"); it != value.end()) ctx.device = read_optional_text(*it);
        if (auto it = value.find("firmware"); it != value.end())
            ctx.firmware = read_optional_text(*it);
    } else if (value.is_array()) {
        // A list takes 1 to 5 values by position and missing trailing values keep their defaults,
        // so ["eq"] gives screen eq with empty recent and locale.
        if (value.empty()) {
            throw ArgError("invalid length 0, expected struct UiContext with 5 elements");
        }
        if (value.size() > 5) {
            throw ArgError("trailing characters: struct UiContext has 5 elements");
        }
        ctx.screen = commands::read_string(value[0]);
        if (value.size() > 1) ctx.recent = commands::read_string_list(value[1]);
        if (value.size() > 2) ctx.locale = commands::read_string(value[2]);
        if (value.size() > 3) ctx.device = read_optional_text(value[3]);
        if (value.size() > 4) ctx.firmware = read_optional_text(value[4]);
    } else {
        commands::throw_invalid_type(value, "struct UiContext");
    }
    out = std::move(ctx);
}

void set_ui_context(UiContext context) {
    std::lock_guard lock(g_mutex);
    g_context = std::move(context);
}

std::optional<UiContext> try_copy_ui_context() {
    // try_to_lock returns at once when another thread holds the mutex.
    std::unique_lock lock(g_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return g_context;
}

}  // namespace tovra_app_lib
