/*
 * Holds the registered entries and routes each IPC call to its entry's runner. The dispatcher
 * picks the call's application, or else the fallback, looks the name up, and passes the call on;
 * the runner then reads the parameters and replies through answer(). The file also builds the
 * shell's fixed refusal texts, the "not_available" and "internal" errors, and the helpers that
 * find an argument key and name a field the shell saw twice.
 */
#include "commands/table.hpp"

#include <algorithm>

namespace tovra_app_lib::commands {

// Linear search by name; a replaced entry keeps the first one's position, so names() lists
// commands in first-registration order.
void Table::add(Entry entry) {
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return e.name == entry.name; });
    if (same != entries_.end()) {
        *same = std::move(entry);
    } else {
        entries_.push_back(std::move(entry));
    }
}

const Entry* Table::find(std::string_view name) const {
    // add() does not check length, but find() rejects names outside 4..27 bytes before scanning,
    // so such a name is never found.
    if (name.size() < min_name || name.size() > max_name) return nullptr;
    for (const auto& e : entries_) {
        if (e.name.size() == name.size() && e.name == name) return &e;
    }
    return nullptr;
}

std::vector<std::string_view> Table::names() const {
    std::vector<std::string_view> out;
    for (const auto& e : entries_) out.push_back(e.name);
    return out;
}

bool dispatch(const Table& t, tovra::shell::AppHandle& app, tovra::shell::Invoke& call) {
    const Entry* entry = t.find(call.command);
    if (!entry) return false;
    // The call is moved into the runner; an asynchronous runner keeps it for its task, so the call
    // must not be used after this.
    entry->run(*entry, app, std::move(call));
    return true;
}

tovra::shell::CommandHandler command_dispatcher(const Table& table,
                                                tovra::shell::AppHandle* fallback) {
    // The table is captured by reference, so it has to outlive the handler.
    return [&table, fallback](tovra::shell::Invoke& call) {
        tovra::shell::AppHandle* app = call.app ? call.app : fallback;
        if (!app) {
            // With no application, unknown names still answer false so the shell reports "not
            // found"; only known names get the not-ready refusal.
            if (!table.find(call.command)) return false;
            call.resolver.refuse(
                fmt::format("command {} called before the application was ready", call.command));
            return true;
        }
        return dispatch(table, *app, call);
    };
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command,
        key);
}

std::string json_payload_text(std::string_view command) {
    return fmt::format("command {} expected a bytes payload but the IPC call used a JSON payload",
                       command);
}

std::string state_not_managed_text(std::string_view command, std::string_view key) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
        "this command",
        key, command);
}

void answer(tovra::shell::Resolver& resolver, Result result) {
    if (result) {
        resolver.resolve(*result);
    } else {
        // A failed body rejects the call with {"code", "detail"}, not with a shell refusal text.
        resolver.reject(result.error().to_invoke_error());
    }
}

ApiError unbuilt_error(const Entry& entry) {
    return ApiError::make(entry.name, "not_available",
                          fmt::format("{} is not built yet", entry.missing));
}

ApiError body_threw(const Entry& entry, const std::exception_ptr& error) {
    std::string what = "unknown exception";
    try {
        // Rethrowing recovers what() from a std::exception; any other thrown type keeps "unknown
        // exception". Both answer code "internal".
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    return ApiError::make(entry.name, "internal", what);
}

namespace detail {

const nlohmann::json* find_key(const nlohmann::json& args, std::string_view key) {
    // Arguments that are not an object (array, null) have no keys, so every key reads as missing.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// duplicate_keys holds JSON Pointer paths. With key "opts", the path "/opts/a~1b" matches, its
// last segment "a~1b" unescapes to "a/b", and the result is "duplicate field `a/b`". "/options"
// with key "opt" is skipped because p[4] is 'i', not '/'.
std::optional<std::string> duplicate_field(const std::vector<std::string>& duplicate_keys,
                                           std::string_view key) {
    for (const std::string& path : duplicate_keys) {
        const std::string_view p(path);
        // The size test guarantees the path is longer than the key, so p[0] and the substr stay
        // within the path.
        if (p.size() <= key.size() || p[0] != '/' || p.substr(1, key.size()) != key) continue;
        // A path exactly "/key" matches, giving the key itself as the field; otherwise the key
        // must be followed by '/'.
        if (p.size() != key.size() + 1 && p[key.size() + 1] != '/') continue;
        // Only the last segment is named: "/a/b/c" reports `c`.
        std::string last(p.substr(p.rfind('/') + 1));
        // Undo the pointer's escapes: "~1" is '/', "~0" is '~'.
        std::string field;
        for (std::size_t i = 0; i < last.size(); ++i) {
            // A '~' at the end of the segment is copied as is; a '~' followed by anything but '1'
            // becomes '~'.
            if (last[i] == '~' && i + 1 < last.size()) {
                field += last[i + 1] == '1' ? '/' : '~';
                ++i;
            } else {
                field += last[i];
            }
        }
        return "duplicate field `" + field + "`";
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace tovra_app_lib::commands
