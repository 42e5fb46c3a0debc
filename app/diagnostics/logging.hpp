#pragma once
// Start-up of logging: the daily rolling file in the application's log directory, the console on
// standard error and the level filter (SPDLOG_LEVEL, else the default filter). And log_tail,
// the end of the newest log file for crash reports.

#include <expected>
#include <filesystem>
#include <string>

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib::logging {

// Sets up logging in the application's log directory; an error text when it cannot.
std::expected<void, std::string> init(tovra::shell::AppHandle& app);
// The same steps for a resolved (or unresolvable) directory.
std::expected<void, std::string> init_in(
    const std::expected<std::filesystem::path, std::string>& dir);
// What the setup hook calls: init, and on failure the line
// "log init failed (continuing without a log file): {}" on standard error and no logging at all
// for the rest of the run. Never fails.
void start(tovra::shell::AppHandle& app);
void start_in(const std::expected<std::filesystem::path, std::string>& dir);

// The log directory once logging was set up, else null.
const std::filesystem::path* log_dir();

// The start record: "tovra app started" with the version and the build mark.
void log_started();

}  // namespace tovra_app_lib::logging

namespace tovra_app_lib::report {

// Bytes of the newest log file that log_tail answers at most.
inline constexpr std::size_t tail_bytes = 49152;

// The end of the newest "*.log" file of the log directory (by name), starting at a whole line;
// the empty text when there is none or anything fails.
std::string log_tail();
std::string log_tail_in(const std::filesystem::path& dir);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tovra_app_lib::report
