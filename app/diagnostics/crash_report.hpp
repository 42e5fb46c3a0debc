#pragma once
// Opt-in crash reports. When the user switched them on, a fatal error on any thread (an uncaught
// exception, a fatal signal, or a failed internal invariant through crash::panic) leaves
// "tovra_app_crash_{YYYY-MM-DD_HH-MM-SS}.txt" in the download directory (else the log
// directory): time, thread, what the page showed, where it happened, a backtrace and the last
// 400 log lines. At most one report per 2 seconds. Writing it is best effort and never waits for
// a lock another thread may hold; a watchdog ends a report that hangs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "commands/api_error.hpp"
#include "diagnostics/ui_context.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib::crash {

// ---- Set-up (the setup hook calls init right after logging starts) ----

// Reads the opt-in from "settings.json" in the data directory, picks the report directory and
// installs the hooks. Never fails.
void init(tovra::shell::AppHandle& app);
// The same with resolved paths (none: could not be resolved).
void init_with(std::optional<std::filesystem::path> settings_file,
               std::optional<std::filesystem::path> crash_dir);

// ---- Commands ----

nlohmann::json crash_logging_get();
std::expected<nlohmann::json, ApiError> crash_logging_set(bool enabled);
nlohmann::json set_ui_context(UiContext context);

// ---- Panics ----

// A failed internal invariant: writes the report (when enabled) and aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// The panic hook's work for one panic, without ending the process: rate limit, context, log
// tail, report file. `description` is "panicked at {location}:\n{message}".
void report_panic(std::string_view description);

bool enabled();
// Seconds since the Unix epoch for the rate limit and the stamp (tests move it).
void set_clock(std::uint64_t (*now_s)());

// ---- Report text ----

struct UtcTime {
    std::uint64_t year;
    unsigned month, day, hour, minute, second;
};
// The proleptic Gregorian UTC date and time of `secs` seconds after the epoch.
UtcTime utc_time(std::uint64_t secs);
std::string display_time(std::uint64_t secs);      // YYYY-MM-DD HH:MM:SS
std::string report_file_name(std::uint64_t secs);  // tovra_app_crash_YYYY-MM-DD_HH-MM-SS.txt

// The last `count` lines of a log text, joined with line feeds (a carriage return before a line
// feed is dropped; a final line feed makes no empty last line).
std::string last_lines(std::string_view text, std::size_t count = 400);

struct ReportParts {
    std::uint64_t secs = 0;
    std::string thread;
    std::optional<UiContext> context;
    std::string description;
    std::string backtrace;
    std::string log_lines;
};
std::string report_text(const ReportParts& parts);

}  // namespace tovra_app_lib::crash
