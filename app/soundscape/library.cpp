/*
 * Serves the page's soundscape commands from the cache folder and the marks file. The list,
 * artwork and deletion commands find files through cache_root and the catalogue held by
 * Soundscapes, and a file counts as downloaded only at the catalogue's exact size. soundscape_mark
 * loads the marks, merges new ids and writes the file atomically only when a list grew. Folder
 * scans look only at ".m4a" entries directly in the cache root.
 */
#include "soundscape/library.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <unordered_set>

#include "soundscape/soundscapes.hpp"
#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::soundscape {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view library_log = "tovra_app_lib::soundscape";

// A file of exactly `bytes` at the path.
bool has_size(const fs::path& path, std::uint64_t bytes) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // Any error, a missing file among them, gives false.
    return !ec && size == bytes;
}

std::optional<fs::path> root_or_none(tovra::shell::AppHandle& app) {
    // The reason no root is available is dropped; these callers treat it as nothing cached.
    auto root = cache_root(app);
    if (!root) return std::nullopt;
    return std::move(*root);
}

// Standard base64 (RFC 4648 alphabet) with "=" padding and no line breaks.
std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, so 5 bytes give 8; the encoder's
    // returned length trims the string.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Removes a file, not a folder (a folder named like a download is refused, as it should be).
bool remove_file(const fs::path& path) {
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

nlohmann::ordered_json download_progress(std::string_view id, std::uint64_t received,
                                         std::uint64_t total, bool done, std::string_view error) {
    nlohmann::ordered_json p;
    p["id"] = id;
    p["received"] = received;
    p["total"] = total;
    p["done"] = done;
    // An empty error means none, and the key is left out.
    if (!error.empty()) p["error"] = error;
    return p;
}

nlohmann::ordered_json soundscape_list(tovra::shell::AppHandle& app, Soundscapes& state) {
    const auto root = root_or_none(app);
    auto rows = nlohmann::ordered_json::array();
    for (const auto& t : state.manifest().tracks) {
        nlohmann::ordered_json row;
        row["id"] = t.id;
        row["title"] = t.title;
        row["bytes"] = t.audio.bytes;
        // Without a cache root both flags are false; a track without artwork always reports false
        // for it.
        row["downloaded"] = root && has_size(audio_path(*root, t.id, t.audio), t.audio.bytes);
        row["artwork"] =
            root && t.artwork && has_size(artwork_path(*root, t.id, *t.artwork), t.artwork->bytes);
        rows.push_back(std::move(row));
    }
    return rows;
}

Answer soundscape_mark(tovra::shell::AppHandle& app, std::string kind,
                       std::vector<std::string> ids) {
    constexpr std::string_view command = "soundscape_mark";
    constexpr std::string_view failed = "soundscape_marks_failed";
    auto path = marks_path(app);
    // A damaged file is set aside here, before it could be written over.
    std::expected<Marks, std::error_code> loaded = path ? load_marks(*path) : Marks{};
    // A path that could not be found counts as empty marks here; that failure matters only once
    // something must be written.
    Marks marks = loaded.value_or(Marks{});
    std::vector<std::string>* list = kind == "seen"        ? &marks.seen
                                     : kind == "announced" ? &marks.announced
                                                           : nullptr;
    // An unknown kind fails before any list is changed or written.
    if (!list) return std::unexpected(ApiError::invalid_argument(command, "kind", kind));
    const auto before = list->size();
    // One lookup per id, not a pass over the list: marks come by the thousand on the window's
    // thread. The views stay valid because the list never grows past what is reserved.
    list->reserve(before + ids.size());
    std::unordered_set<std::string_view> listed(list->begin(), list->end());
    for (auto& id : ids) {
        // Invalid ids are skipped, and an id repeated in the request is added once, since each
        // added id joins the set.
        if (!catalog::valid_id(id) || listed.contains(id)) continue;
        list->push_back(std::move(id));
        listed.insert(list->back());
    }
    // With nothing new, false is returned without touching the file, even when the path or the
    // load failed.
    if (list->size() == before) return false;
    if (!path) return std::unexpected(ApiError::make(command, failed, path.error()));
    // A damaged file that could not be moved away is not written over.
    if (!loaded) return std::unexpected(ApiError::with(command, failed, loaded.error()));
    if (auto written = write_atomic(*path, marks_text(marks)); !written)
        return std::unexpected(ApiError::with(command, failed, written.error()));
    return true;
}

nlohmann::ordered_json soundscape_marks(tovra::shell::AppHandle& app) {
    const Marks marks = read_marks(app);
    nlohmann::ordered_json j;
    j["announced"] = marks.announced;
    j["seen"] = marks.seen;
    return j;
}

std::uint64_t soundscape_storage(tovra::shell::AppHandle& app) {
    const auto root = root_or_none(app);
    if (!root) return 0;
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    if (ec) return 0;
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing error ends the scan with the total so far.
        if (ec) break;
        const auto& path = it->path();
        if (path.extension() != ".m4a") continue;
        struct stat meta;
        // lstat gives a link's own size, not its target's; an entry it fails on adds nothing.
        if (::lstat(path.c_str(), &meta) == 0) total += static_cast<std::uint64_t>(meta.st_size);
    }
    return total;
}

Answer soundscape_delete_downloads(tovra::shell::AppHandle& app, Soundscapes& state) {
    constexpr std::string_view command = "soundscape_delete_downloads";
    constexpr std::string_view failed = "soundscape_delete_failed";
    // The player may be playing a file about to go; it is not waited for, the retries cover it.
    auto& player = state.player(app);
    // Stop is sent only while a track is playing.
    if (player.state().id) player.send(Cmd{Cmd::Stop{}});

    auto root = cache_root(app);
    if (!root) return std::unexpected(ApiError::make(command, failed, root.error()));

    std::optional<std::string> stuck;
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    // No folder: nothing was downloaded. A folder that exists but cannot be listed is a failure:
    // its files may still be there.
    if (ec && ec != std::errc::no_such_file_or_directory) stuck = root->string();
    const auto& retry = state.delete_retry();
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto path = it->path();
        if (path.extension() != ".m4a") continue;
        bool removed = false;
        // With 3 attempts a file is tried up to three times, pausing after the first two failures
        // but not after the last.
        for (int attempt = 1; attempt <= retry.attempts && !removed; ++attempt) {
            removed = remove_file(path);
            if (!removed && attempt < retry.attempts) std::this_thread::sleep_for(retry.pause);
        }
        // Only the last file that stayed is named in the warning and the error.
        if (!removed) stuck = path.string();
    }
    // Announced in every case, so the page sees the files that did go.
    emit_catalog(app);
    if (stuck) {
        tovra::log::warn(library_log, "soundscape download could not be deleted",
                         {{"path", *stuck}});
        return std::unexpected(ApiError::make(command, failed, *stuck));
    }
    tovra::log::info(library_log, "downloaded soundscapes deleted");
    // Success answers with JSON null.
    return nullptr;
}

nlohmann::ordered_json soundscape_artwork(tovra::shell::AppHandle& app, Soundscapes& state,
                                          std::string id) {
    const auto tracks = state.manifest().tracks;
    auto t = std::find_if(tracks.begin(), tracks.end(),
                          [&](const auto& track) { return track.id == id; });
    // An unknown id, a track without artwork, a missing cache root or an unreadable file all
    // answer null.
    if (t == tracks.end() || !t->artwork) return nullptr;
    const auto root = root_or_none(app);
    if (!root) return nullptr;
    const auto bytes = read_file(artwork_path(*root, t->id, *t->artwork));
    if (!bytes) return nullptr;
    // The cached bytes are labelled as JPEG whatever they hold.
    return "data:image/jpeg;base64," + base64(*bytes);
}

void drop_old_versions(const fs::path& dir, std::string_view id, const fs::path& keep) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be listed is left as it is.
    if (ec) return;
    const std::string prefix = std::string(id) + "-";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        // Paths are compared lexically, so keep is spared only when written as the folder joined
        // with its file name.
        if (path == keep) continue;
        const std::string name = path.filename().string();
        if (name.starts_with(prefix) && name.ends_with(".m4a")) (void)remove_file(path);
    }
}

}  // namespace tovra_app_lib::soundscape
