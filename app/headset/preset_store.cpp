/*
 * Keeps the user's EQ preset list in one JSON file and serves the get and set commands over it.
 * Reading goes through read_file and then read_text, which checks UTF-8, then that the text is one
 * JSON value, then parses it entry by entry. load turns any failure into an empty list and moves a
 * malformed file aside through user_files::set_aside. save makes the same check on the file in
 * place, then writes the new list to a sibling temporary file, syncs it and renames it over the
 * target. eq_presets_get and eq_presets_set hold the PresetStore mutex around load and save, so
 * reads and writes within the process never interleave.
 */
#include "headset/preset_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <set>

#include "tovra/device/model.hpp"
#include "tovra/device/text.hpp"
#include "tovra/json/strict.hpp"
#include "tovra/log/log.hpp"
#include "user_files/set_aside.hpp"

namespace tovra_app_lib {
namespace presets_store {
namespace {

namespace fs = std::filesystem;
namespace text = tovra::device::text;

constexpr std::string_view kFileName = "eq_presets.json";

// replace_extension swaps only the last extension, so "eq_presets.json" with "json.tmp" becomes
// "eq_presets.json.tmp" in the same directory.
fs::path beside(const fs::path& path, std::string_view extension) {
    auto p = path;
    p.replace_extension(extension);
    return p;
}

// errno must be read right after the failing call, so callers capture this before close can
// overwrite it.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The whole file, or the system's error.
std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::string out;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried, not reported as a failure.
            if (errno == EINTR) continue;
            const auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Used only as a gate: the parsed value is discarded.
bool is_one_json_value(std::string_view s) {
    return tovra::json::read(s).has_value();
}

// The presets of a file's text, or why it does not read (none when it is not one JSON value).
// Such a file is set aside, never read again nor written over: it may hold the user's only copy.
std::expected<std::vector<UserPreset>, std::optional<std::string>> read_text(
    std::string_view bytes) {
    // Order matters: bad UTF-8 yields a message, text that is not one JSON value yields nullopt,
    // and a list that fails entry by entry yields the parser's message; every one of these makes
    // load and save set the file aside.
    if (!text::is_valid_utf8(bytes))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (!is_one_json_value(bytes)) return std::unexpected(std::nullopt);
    auto presets = tovra::device::read_presets_text(bytes);
    if (!presets) return std::unexpected(std::move(presets.error()));
    return std::move(*presets);
}

}  // namespace

// The directory is resolved on every call; a resolver failure becomes "internal" under the given
// command name.
std::expected<fs::path, ApiError> file(const tovra::shell::AppHandle& app,
                                       std::string_view command) {
    auto dir = app.paths().app_data_dir();
    if (!dir) return std::unexpected(ApiError::make(command, "internal", dir.error()));
    return *dir / kFileName;
}

std::vector<UserPreset> load(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        // A missing file is the normal first-run case and is not logged; any other open or read
        // error is logged and the file is left where it is.
        if (bytes.error() == std::errc::no_such_file_or_directory) return {};
        tovra::log::warn(kLogTarget, "eq presets unreadable",
                         {{"path", path.string()}, {"error", bytes.error().message()}});
        return {};
    }
    auto presets = read_text(*bytes);
    if (!presets) {
        (void)user_files::set_aside(path, kLogTarget, "eq presets malformed", presets.error());
        return {};
    }
    return std::move(*presets);
}

std::string SaveError::message() const {
    return fmt::format("{} {}: {}", step, path.string(), code.message());
}

// Steps in order: create the directory, check the file in place, write the temporary file, sync,
// close, rename; the first failing step names the SaveError.
std::expected<void, SaveError> save(const fs::path& path, const std::vector<UserPreset>& presets) {
    std::error_code ec;
    const auto dir = path.parent_path();
    // A bare file name has no parent, so no directory is created.
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(SaveError{"create directory", dir, ec});
    }
    // The file in place may be the user's only copy of their presets: one that does not read is
    // set aside before the new list goes over it, and one that cannot be read is never replaced.
    if (auto existing = read_file(path); existing) {
        if (auto old = read_text(*existing); !old) {
            if (auto moved =
                    user_files::set_aside(path, kLogTarget, "eq presets malformed", old.error());
                !moved)
                return std::unexpected(SaveError{"set aside", path, moved.error()});
        }
    } else if (existing.error() != std::errc::no_such_file_or_directory &&
               existing.error() != std::errc::is_a_directory) {
        return std::unexpected(SaveError{"read", path, existing.error()});
    }
    const auto body = UserPreset::serialize_list_pretty(presets);
    // Keeping the temporary file in the target's directory makes the rename a replacement within
    // one filesystem.
    const auto tmp = beside(path, "json.tmp");
    // O_TRUNC discards a temporary file left by an earlier failed save.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(SaveError{"create", tmp, last_error()});
    std::string_view rest = body;
    // write may accept fewer bytes than asked; the view is advanced by what was written until
    // nothing is left.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto err = last_error();
            ::close(fd);
            return std::unexpected(SaveError{"write", tmp, err});
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data is synced before the rename so that the name never points at content not yet on
    // disk.
    if (::fsync(fd) != 0) {
        const auto err = last_error();
        ::close(fd);
        return std::unexpected(SaveError{"flush", tmp, err});
    }
    if (::close(fd) != 0) return std::unexpected(SaveError{"close", tmp, last_error()});
    // If the rename fails, the old file stays untouched and the temporary file remains.
    fs::rename(tmp, path, ec);
    if (ec) return std::unexpected(SaveError{"rename", tmp, ec});
    return {};
}

// Returns the first failing check: the count (201 presets gives "201 presets (max 200)"), then per
// preset its id, name, gains and model.
std::expected<void, std::string> validate(const std::vector<UserPreset>& presets) {
    if (presets.size() > kMaxPresets)
        return std::unexpected(fmt::format("{} presets (max {})", presets.size(), kMaxPresets));
    std::set<std::string_view> ids;
    for (const auto& p : presets) {
        // The id must be non-blank after trimming; duplicates are compared untrimmed, so "a" and
        // "a " are distinct.
        if (text::trim(p.id).empty() || !ids.insert(p.id).second)
            return std::unexpected("bad or duplicate id " + text::debug_quoted(p.id));
        const auto name = text::trim(p.name);
        // The name is trimmed first and may hold at most 64 characters as count_chars counts them.
        if (name.empty() || text::count_chars(name) > kMaxNameChars)
            return std::unexpected("bad name " + text::debug_quoted(p.name));
        const bool gains_ok = !p.gains.empty() && p.gains.size() <= kMaxGains &&
                              std::all_of(p.gains.begin(), p.gains.end(), [](float g) {
                                  // isfinite rejects NaN and infinities, which would otherwise
                                  // slip past the range test; each gain must lie within ±12 dB,
                                  // with 1 to 16 gains.
                                  return std::isfinite(g) && std::fabs(g) <= kMaxGainDb;
                              });
        if (!gains_ok) return std::unexpected("bad gains in " + text::debug_quoted(p.id));
        if (!tovra::device::Model::from_word(p.model))
            return std::unexpected("unknown model " + text::debug_quoted(p.model));
    }
    return {};
}

}  // namespace presets_store

std::expected<nlohmann::ordered_json, ApiError> eq_presets_get(const tovra::shell::AppHandle& app,
                                                               PresetStore& store) {
    // The path is resolved before locking, so a resolver failure never takes the mutex.
    auto path = presets_store::file(app, "eq_presets_get");
    if (!path) return std::unexpected(std::move(path.error()));
    std::vector<UserPreset> presets;
    {
        std::lock_guard lock(store.mutex);
        presets = presets_store::load(*path);
    }
    // Ordered JSON: each preset's keys reach the page in the record's order.
    return tovra::device::presets_to_json(presets);
}

// Validation runs before the path is resolved or the lock taken, so a rejected list never touches
// the disk.
std::expected<nlohmann::json, ApiError> eq_presets_set(const tovra::shell::AppHandle& app,
                                                       PresetStore& store,
                                                       const std::vector<UserPreset>& presets) {
    constexpr std::string_view command = "eq_presets_set";
    if (auto valid = presets_store::validate(presets); !valid)
        return std::unexpected(ApiError::invalid_argument(command, "presets", valid.error()));
    auto path = presets_store::file(app, command);
    if (!path) return std::unexpected(std::move(path.error()));
    std::expected<void, presets_store::SaveError> saved;
    {
        std::lock_guard lock(store.mutex);
        saved = presets_store::save(*path, presets);
    }
    if (!saved)
        return std::unexpected(ApiError::with(command, "presets_save_failed", saved.error()));
    // nullptr becomes JSON null, the command's answer.
    return nullptr;
}

}  // namespace tovra_app_lib
