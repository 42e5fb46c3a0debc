#pragma once
// The application's settings file "settings.json" in the data directory: {"crashLogging": bool}.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tovra_app_lib::settings {

inline constexpr const char* file_name = "settings.json";

// The file's text for this value: "{\n  \"crashLogging\": true\n}" (no line feed at the end).
std::string settings_text(bool crash_logging);

// The file's "crashLogging"; false when the file is missing or unreadable, not JSON, not an
// object, repeats a key, or holds something other than a boolean there. Other keys are ignored.
bool read_crash_logging(const std::filesystem::path& file);

// Writes the file whole: the parent directory is created, the text goes to "settings.json.tmp"
// beside it, is flushed to disk and renamed over the file. On failure the old file stays.
std::expected<void, std::error_code> write_crash_logging(const std::filesystem::path& file,
                                                         bool crash_logging);

}  // namespace tovra_app_lib::settings
