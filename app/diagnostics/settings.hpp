#pragma once
// The application's settings file "settings.json" in the data directory: {"crashLogging": bool}.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tovra_app_lib::settings {

inline constexpr const char* file_name = "settings.json";

// The file's text for this value: "{\n  \"crashLogging\": true\n}" (no line feed at the end).
std::string settings_text(bool crash_logging);

// The "crashLogging" of a settings file's text (false when the key is missing; other keys are
// ignored), or none when the text is not a settings file: not JSON, not an object, a key repeated,
// or something other than a boolean under the key. No I/O.
std::optional<bool> parse_settings(std::string_view text);

// The file's "crashLogging"; false when the file is missing, cannot be read, or does not parse. A
// file that does not parse is set aside ("settings.json.bad", numbered when taken) and logged.
bool read_crash_logging(const std::filesystem::path& file);

// Writes the file whole: the parent directory is created, an existing file that does not parse is
// set aside first, the text goes to "settings.json.tmp" beside it, is flushed to disk and renamed
// over the file. On failure the old file stays.
std::expected<void, std::error_code> write_crash_logging(const std::filesystem::path& file,
                                                         bool crash_logging);

}  // namespace tovra_app_lib::settings
