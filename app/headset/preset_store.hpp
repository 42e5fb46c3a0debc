#pragma once
// The user's own EQ presets in "eq_presets.json" in the application data directory, and the
// bodies of the commands eq_presets_get and eq_presets_set.

#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands/api_error.hpp"
#include "tovra/device/presets.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib {

using tovra::device::UserPreset;

// Managed state: serialises every read and write of the presets file inside the process.
struct PresetStore {
    std::mutex mutex;
};

namespace presets_store {

inline constexpr std::string_view kLogTarget = "tovra_app_lib::presets_store";
inline constexpr std::size_t kMaxPresets = 200;
inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxGains = 16;
inline constexpr float kMaxGainDb = 12.0F;

// The presets path: the application data directory and "eq_presets.json". A resolver failure
// is the error "internal" under the calling command's name.
std::expected<std::filesystem::path, ApiError> file(const tovra::shell::AppHandle& app,
                                                    std::string_view command);

// The presets in the file. A missing file is the empty list. A file that cannot be opened is
// logged and left alone. A file that is not UTF-8, not one JSON value, or not a list that reads
// entry by entry, is logged and moved aside to "eq_presets.json.bad" (or "…bad.1", "…bad.2"
// when that is taken) so that the next save cannot erase it. Never fails.
std::vector<UserPreset> load(const std::filesystem::path& path);

// The step of a save that failed, with the system's error.
struct SaveError {
    std::string step;
    std::filesystem::path path;
    std::error_code code;
    // "write /path/eq_presets.json.tmp: No space left on device"
    std::string message() const;
};

// Writes the list whole through "eq_presets.json.tmp", flushed to disk and renamed over the
// file, so a reader sees the old list or the new one, never a part. An existing file that does
// not read as load would read it is set aside first, as load would (the step "set aside" when it
// cannot be moved); one that cannot be read at all is never replaced (the step "read").
std::expected<void, SaveError> save(const std::filesystem::path& path,
                                    const std::vector<UserPreset>& presets);

// The first reason the list may not be stored, in the order the checks are made.
std::expected<void, std::string> validate(const std::vector<UserPreset>& presets);

}  // namespace presets_store

// The stored presets, as the compact JSON array, keys in the record's order. Errors: "internal".
std::expected<nlohmann::ordered_json, ApiError> eq_presets_get(const tovra::shell::AppHandle& app,
                                                               PresetStore& store);

// Validates and stores the complete list; answers null. Errors: "invalid_argument" (detail
// "presets: {reason}"), "internal", "presets_save_failed".
std::expected<nlohmann::json, ApiError> eq_presets_set(const tovra::shell::AppHandle& app,
                                                       PresetStore& store,
                                                       const std::vector<UserPreset>& presets);

}  // namespace tovra_app_lib
