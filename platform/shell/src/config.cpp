/*
 * Decides what pages may do. command_granted allows a command only when one capability lists both
 * the window label and the exact command string. url_in_scope refuses URLs containing white space,
 * control characters or backslashes, then accepts a URL matching any '*'-glob in the scope.
 * check_command_origin applies four tests in order and returns the first refusal text, or nullopt
 * when the request passes all of them: window "main", a page under the application origin, a
 * matching Origin header, and the per-run token.
 */
#include "tovra/shell/config.hpp"

#include <algorithm>

namespace tovra::shell {
namespace {

// Glob match where '*' stands for any run of characters (iterative, no backtracking blow-up).
bool glob(std::string_view pattern, std::string_view text) {
    // Only '*' is special; every other pattern character matches itself. star remembers the last
    // '*' seen and mark the text position it began at, and on a mismatch the star swallows one
    // more character. Trace "a*c" against "abc": 'a' matches, '*' is recorded, 'c' fails on 'b',
    // the star absorbs 'b', then 'c' matches.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

bool command_granted(const AppConfig& config, std::string_view window, std::string_view command) {
    return std::any_of(
        config.capabilities.begin(), config.capabilities.end(), [&](const Capability& c) {
            // Window labels and command names are compared exactly, with no glob.
            return std::find(c.windows.begin(), c.windows.end(), window) != c.windows.end() &&
                   std::find(c.commands.begin(), c.commands.end(), command) != c.commands.end();
        });
}

bool url_in_scope(const std::vector<std::string>& scope, std::string_view url) {
    // A URL with white space, control characters or backslashes is not one a browser and this
    // check would read alike; refuse it outright.
    if (url.empty() || std::any_of(url.begin(), url.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7F || c == '\\';
        }))
        return false;
    return std::any_of(scope.begin(), scope.end(),
                       [&](const std::string& p) { return glob(p, url); });
}

}  // namespace tovra::shell

#include "tovra/shell/command_origin.hpp"

namespace tovra::shell {

// An empty expected token refuses every request. page_url passes when it equals the origin exactly
// or starts with the origin followed by '/', so a longer host that merely shares the prefix does
// not pass.
std::optional<std::string> check_command_origin(const CommandOrigin& from, std::string_view token) {
    if (from.window != "main") return "commands are answered only for window \"main\"";
    const std::string own = std::string(app_origin) + "/";
    if (!from.page_url.starts_with(own) && from.page_url != app_origin)
        return "commands are answered only for the application's own pages";
    if (from.origin != app_origin)
        return "command refused: origin \"" + from.origin + "\" is not the application's";
    if (token.empty() || from.token != token)
        return "command refused: not sent from the application's main frame";
    return std::nullopt;
}

}  // namespace tovra::shell
