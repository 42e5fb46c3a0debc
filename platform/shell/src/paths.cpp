/*
 * Resolves an application's directories by the XDG base directory rules. All lookups read the
 * environment through the injectable env_ function, which defaults to getenv. base takes a
 * variable when it holds an absolute path, else a fallback under HOME, and the data and cache
 * directories append the identifier to it. The log directory sits under the data directory.
 * download_dir tries user-dirs.dirs through parse_user_dir, then XDG_DOWNLOAD_DIR, then
 * ~/Downloads. Failures travel as std::expected error strings.
 */
#include "tovra/shell/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tovra::shell {

XdgPathResolver::XdgPathResolver(std::string identifier, std::filesystem::path resource_dir,
                                 Env env)
    : identifier_(std::move(identifier)),
      resource_dir_(std::move(resource_dir)),
      env_(std::move(env)) {
    // A null Env function falls back to the process environment, so callers such as tests can pass
    // their own lookup.
    if (!env_) {
        env_ = [](const char* name) -> std::optional<std::string> {
            if (const char* v = std::getenv(name)) return std::string(v);
            return std::nullopt;
        };
    }
}

std::expected<std::filesystem::path, std::string> XdgPathResolver::home() const {
    auto h = env_("HOME");
    // An empty or relative HOME is an error rather than a fallback, so every path built on home()
    // is absolute.
    if (!h || h->empty() || !std::filesystem::path(*h).is_absolute())
        return std::unexpected(
            std::string("the home directory is unknown (HOME is unset or not absolute)"));
    return std::filesystem::path(*h);
}

// An XDG base directory: the variable when it holds an absolute path (relative values are
// invalid by the convention and ignored), else the fallback under the home directory.
std::expected<std::filesystem::path, std::string> XdgPathResolver::base(
    const char* var, const char* fallback) const {
    if (auto v = env_(var); v && !v->empty() && std::filesystem::path(*v).is_absolute())
        return std::filesystem::path(*v);
    auto h = home();
    // The failed expected is returned as it is, carrying home()'s message.
    if (!h) return h;
    return *h / fallback;
}

// With XDG_DATA_HOME unset, HOME=/home/u and identifier "app.id", the result is
// /home/u/.local/share/app.id.
std::expected<std::filesystem::path, std::string> XdgPathResolver::app_data_dir() const {
    auto b = base("XDG_DATA_HOME", ".local/share");
    if (!b) return b;
    return *b / identifier_;
}

std::expected<std::filesystem::path, std::string> XdgPathResolver::app_cache_dir() const {
    auto b = base("XDG_CACHE_HOME", ".cache");
    if (!b) return b;
    return *b / identifier_;
}

std::expected<std::filesystem::path, std::string> XdgPathResolver::app_log_dir() const {
    auto d = app_data_dir();
    if (!d) return d;
    return *d / "logs";
}

std::expected<std::filesystem::path, std::string> XdgPathResolver::resource_dir() const {
    if (resource_dir_.empty())
        return std::unexpected(std::string("the resource directory is unknown"));
    return resource_dir_;
}

// HOME is required even when XDG_CONFIG_HOME is set, because parse_user_dir expands "$HOME" and
// the last fallback lies under it. A missing file, or one without a usable DOWNLOAD entry, falls
// through to the environment.
std::expected<std::filesystem::path, std::string> XdgPathResolver::download_dir() const {
    auto h = home();
    if (!h) return h;
    auto config = base("XDG_CONFIG_HOME", ".config");
    if (!config) return config;
    std::ifstream in(*config / "user-dirs.dirs");
    if (in) {
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (auto dir = parse_user_dir(text, "DOWNLOAD", *h)) return *dir;
    }
    // An unset or relative XDG_DOWNLOAD_DIR is ignored, leaving ~/Downloads.
    if (auto v = env_("XDG_DOWNLOAD_DIR"); v && std::filesystem::path(*v).is_absolute())
        return std::filesystem::path(*v);
    return *h / "Downloads";
}

// Reads lines of the form XDG_<NAME>_DIR="value". Leading blanks are skipped, '#' lines are
// ignored, and blanks are allowed around '='. found is overwritten by each usable line, so the
// last valid entry in the file wins; a line that fails parsing keeps any earlier result.
std::optional<std::filesystem::path> parse_user_dir(std::string_view text, std::string_view name,
                                                    const std::filesystem::path& home) {
    const std::string key = "XDG_" + std::string(name) + "_DIR";
    std::optional<std::filesystem::path> found;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::string_view rest = std::string_view(line).substr(start);
        // A longer key such as XDG_DOWNLOAD_DIRX passes this prefix test but is then rejected,
        // because the next non-blank character is not '='.
        if (!rest.starts_with(key)) continue;
        rest.remove_prefix(key.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '=') continue;
        rest.remove_prefix(1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        // The value must be quoted; a bare or empty value skips the line.
        if (rest.size() < 2 || rest.front() != '"') continue;
        // The value ends at the first quote no backslash escapes; a backslash escapes the next
        // character.
        std::string value;
        std::size_t i = 1;
        for (; i < rest.size() && rest[i] != '"'; ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
            value += rest[i];
        }
        // An unterminated quote skips the line instead of taking its partial value.
        if (i == rest.size()) continue;
        if (value == "$HOME") {
            found = home;  // the convention's way of disabling a directory: use the home itself
        } else if (value.starts_with("$HOME/")) {
            // The home directory's text and the rest, as the shell expands it: a rest that starts
            // with "/" stays under the home directory.
            found = std::filesystem::path(home.native() + value.substr(5));
        } else if (!value.empty() && value.front() == '/') {
            found = std::filesystem::path(value);
        }
    }
    return found;
}

}  // namespace tovra::shell
