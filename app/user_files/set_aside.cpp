/*
 * Moves an unreadable per-user file to an unused ".bad" name, then logs a warning saying where it
 * went or why the move failed.
 */
#include "user_files/set_aside.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>

#include "tovra/log/log.hpp"

namespace tovra_app_lib::user_files {

namespace fs = std::filesystem;

namespace {

// Tries ".bad", then ".bad.1" to ".bad.999"; with ".bad" and ".bad.1" taken, the file lands at
// ".bad.2".
std::expected<fs::path, std::error_code> move_to_free_name(const fs::path& path) {
    auto first = path;
    first += ".bad";
    fs::path bad = first;
    for (unsigned n = 1; n <= 1000; ++n) {
        // RENAME_NOREPLACE fails with EEXIST instead of replacing, with no gap between check and
        // rename.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0)
            return bad;
        // Any other error ends the search at once.
        if (errno != EEXIST) break;
        bad = first;
        bad += "." + std::to_string(n);
    }
    return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace

std::expected<fs::path, std::error_code> set_aside(const fs::path& path, std::string_view target,
                                                   std::string_view message,
                                                   std::optional<std::string_view> reason) {
    // The warning is logged whether or not the move worked.
    auto moved = move_to_free_name(path);
    if (!moved)
        tovra::log::warn(target, message,
                         {{"path", path.string()}, {"error", moved.error().message()}});
    else if (reason)
        tovra::log::warn(target, message,
                         {{"path", path.string()},
                          {"moved_to", moved->string()},
                          {"error", std::string(*reason)}});
    else
        tovra::log::warn(target, message, {{"path", path.string()}, {"moved_to", moved->string()}});
    return moved;
}

}  // namespace tovra_app_lib::user_files
