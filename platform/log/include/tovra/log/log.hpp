#pragma once
// Structured logging: a target (for example "tovra_app_lib::session"), a message and named fields.
// Records pass the filter before any formatting; writing never blocks the caller.
//
// Until install() runs, records that pass the default filter go to standard error. install()
// sets the process's one subscriber: the filter, a console layer on standard error and, when
// given a directory, a daily rolling file fed by a background writer thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
    std::string_view key;
    std::string value;
};

// True when a record of this level and target passes the active filter.
bool enabled(Level level, std::string_view target);

// Writes one record when it passes the filter.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::error, t, m, f);
}

// Level directives: comma-separated items, each a bare level ("warn": every target not named
// otherwise) or target=level. A directive applies to every target that begins with its text; the
// longest matching one wins. A bare word that is not a level names a target at trace. Without a
// bare level, targets that no directive names are off.
class Filter {
  public:
    static std::optional<Filter> parse(std::string_view directives);
    // Everything off.
    static Filter off();
    bool enabled(Level level, std::string_view target) const;

  private:
    // `std::nullopt` as a level means off.
    std::vector<std::pair<std::string, std::optional<Level>>> targets_;  // longest first
    std::optional<Level> fallback_;
};

inline constexpr std::string_view default_filter =
    "warn,tovra_app=info,tovra_protocol=info,tovra_firmware=info,tovra_device=info";

// The filter of the environment variable SPDLOG_LEVEL when it is set and parses, else the
// default filter.
Filter filter_from_env();
// Console colour: on unless NO_COLOR is set to a non-empty, well-formed UTF-8 text.
bool console_color_from_env();

struct FileOptions {
    std::filesystem::path dir;
    std::string prefix = "tovra-app";
    std::string suffix = "log";
    std::size_t max_files = 7;
    std::size_t queue_capacity = 128000;
    // The clock that names the day's file; tests move it.
    std::function<std::chrono::system_clock::time_point()> clock{};
};

struct Options {
    Filter filter = Filter::off();
    bool console = true;
    bool console_color = true;
    std::optional<FileOptions> file{};
};

enum class InstallResult { installed, already_installed };

// Sets the process's one subscriber. When one is already installed the new one is dropped (its
// writer stopped) and already_installed is answered. An error text when the file cannot be
// opened ("build log appender: ..." is the caller's wording).
std::expected<InstallResult, std::string> install(Options options);
// No record is written anywhere from now on (a start-up that could not set up logging).
void disable();

// The file named for the day of this instant: "{prefix}.YYYY-MM-DD.{suffix}" (UTC).
std::string file_name_for(std::string_view prefix, std::string_view suffix,
                          std::chrono::system_clock::time_point when);

// Waits until every line queued so far reached the file.
void flush();
// The same without locks, giving up after `limit`; safe on a crashing thread. True when done.
bool try_flush(std::chrono::milliseconds limit);
// Lines dropped because the writer's queue was full.
std::uint64_t dropped_lines();

// One record as the filter let it through (for captures in tests and diagnostics).
struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a field, or none.
    std::optional<std::string> field(std::string_view key) const;
};

// Collects every record that passes the active filter while it lives (any thread).
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Record> records() const;
    // Records with this message (and target, when given).
    std::vector<Record> matching(std::string_view message, std::string_view target = {}) const;

    struct Impl;  // defined by the facility

  private:
    Impl* impl_;
};

// Tests only: stops the file writer (after writing what is queued) and returns to the start-up
// state, so that another install() can follow in the same process.
void reset_for_tests();

}  // namespace tovra::log
