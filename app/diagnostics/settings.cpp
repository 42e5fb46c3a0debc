/*
 * Reads and writes the crash-logging setting as a small JSON object. parse_settings is the single
 * validity test. Reading and writing both use it to decide whether an existing file must be moved
 * aside before it is ignored or replaced. Reading falls back to false. Writing creates the
 * directory, sets aside a damaged file, writes and syncs a temporary sibling, and renames it over
 * the target, so the old file survives any failure before the rename.
 */
#include "diagnostics/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "tovra/log/log.hpp"
#include "user_files/set_aside.hpp"

namespace tovra_app_lib::settings {

std::string settings_text(bool crash_logging) {
    return std::string("{\n  \"crashLogging\": ") + (crash_logging ? "true" : "false") + "\n}";
}

std::optional<bool> parse_settings(std::string_view text) {
    // The parser keeps the last of two equal keys; a repeated key makes the file invalid.
    bool repeated = false;
    // One key set per object still open, so a key repeated within the same object is caught at any
    // depth, while equal keys in different objects are allowed.
    std::vector<std::set<std::string>> open;
    auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            open.emplace_back();
        } else if (event == E::object_end) {
            if (!open.empty()) open.pop_back();
        } else if (event == E::key && !open.empty()) {
            // Example: {"crashLogging": true, "crashLogging": false} sets repeated, so the text is
            // rejected instead of quietly reading false.
            if (!open.back().insert(parsed.get<std::string>()).second) repeated = true;
        }
        // Returning true keeps every value; the callback only observes.
        return true;
    };
    auto value = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
    if (value.is_discarded() || repeated || !value.is_object()) return std::nullopt;
    auto it = value.find("crashLogging");
    // A valid object without the key means crash logging is off.
    if (it == value.end()) return false;
    if (!it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

namespace {

constexpr std::string_view log_target = "tovra_app_lib::crash";

// Sets a file that is there but does not parse aside, so that neither the defaults nor the next
// write lose what it held. The error is the move's, when such a file could not be moved.
std::expected<void, std::error_code> set_aside_if_damaged(const std::filesystem::path& file,
                                                          std::string_view text) {
    if (parse_settings(text)) return {};
    auto moved = user_files::set_aside(file, log_target, "settings file malformed");
    if (!moved) return std::unexpected(moved.error());
    return {};
}

// The whole file; none when it is missing or cannot be read (a folder included).
std::optional<std::string> read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

bool read_crash_logging(const std::filesystem::path& file) {
    auto text = read_text(file);
    if (!text) return false;
    (void)set_aside_if_damaged(file, *text);
    return parse_settings(*text).value_or(false);
}

std::expected<void, std::error_code> write_crash_logging(const std::filesystem::path& file,
                                                         bool crash_logging) {
    std::error_code ec;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    if (auto existing = read_text(file)) {
        // A damaged file is moved away before the rename would replace it; if it cannot be moved,
        // the write stops and the file stays.
        if (auto aside = set_aside_if_damaged(file, *existing); !aside)
            return std::unexpected(aside.error());
    }
    auto tmp = file;
    // For "settings.json" this gives "settings.json.tmp" beside it.
    tmp.replace_extension("json.tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    auto text = settings_text(crash_logging);
    std::string_view rest = text;
    // write may take only part of the text, so the loop writes the rest; EINTR is retried.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code err(errno, std::system_category());
            ::close(fd);
            return std::unexpected(err);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    int synced = ::fsync(fd);
    // errno is saved before close can overwrite it, so a failed fsync reports its own error even
    // when close also fails.
    int sync_errno = errno;
    if (::close(fd) != 0 && synced == 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (synced != 0) return std::unexpected(std::error_code(sync_errno, std::system_category()));
    // The target is replaced by the rename, so readers see either the old text or the whole new
    // one.
    std::filesystem::rename(tmp, file, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

}  // namespace tovra_app_lib::settings
