#pragma once
// A per-user file that does not read is moved out of the way before anything new is written in
// its place, so whatever the user had in it can still be recovered by hand.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace tovra_app_lib::user_files {

// Moves the file to "<name>.bad", or to the first free "<name>.bad.1", "<name>.bad.2", ... An
// earlier set-aside file is never replaced: it may be the only copy of what the user had. Logs
// the warning `message` under `target` with the fields "path" and "moved_to" (and "error" for the
// reason, when given), or "path" and "error" when the move failed. Answers the name the file now
// has, or the system's error of the move.
std::expected<std::filesystem::path, std::error_code> set_aside(
    const std::filesystem::path& path, std::string_view target, std::string_view message,
    std::optional<std::string_view> reason = std::nullopt);

}  // namespace tovra_app_lib::user_files
