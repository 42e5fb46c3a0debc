/*
 * Drives the soundscape start-up and the background network work. init loads the cached catalogue,
 * or else the shipped one, stores it, and spawns a task that first moves old downloads into the
 * cache and then fetches the catalogue. Each fetch is followed by an artwork pass. Blocking work
 * runs through spawn_blocking. The shared Soundscapes inner state, reached through with_inner,
 * holds the fetching and fetched flags and the writing and downloading sets, which keep two tasks
 * off the same fetch or file. Changes reach the page through emit_catalog and ordered download
 * events.
 */
#include "soundscape/fetch.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "soundscape/download.hpp"
#include "soundscape/library.hpp"
#include "soundscape/soundscapes.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::soundscape {

namespace {

constexpr std::string_view fetch_log = "tovra_app_lib::soundscape";

// Reads the whole file in binary mode; a failed open or a read error gives none, so a missing
// cache file is not an error.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// The cached catalogue, when it can be read and parses.
std::optional<catalog::Manifest> cached_catalog(tovra::shell::AppHandle& app) {
    // Any failure, from a missing cache directory to a text that does not parse, gives none, and
    // init then falls back to the shipped catalogue.
    auto root = cache_root(app);
    if (!root) return std::nullopt;
    auto text = read_text(*root / cached_catalog_name);
    if (!text) return std::nullopt;
    auto parsed = catalog::parse(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// GET of the catalogue; its text, or the failure's text.
std::expected<std::string, std::string> download_catalog(const HttpSettings& settings,
                                                         const std::string& url) {
    auto client = http(settings);
    if (!client) return std::unexpected(client.error());
    // max_catalog_bytes bounds the body the client accepts.
    auto response = client->get(url, max_catalog_bytes);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(status_text(response->status));
    return std::move(response->body);
}

// Ends the fetch under the lock: clears `fetching`, and after a success sets `fetched` and, when
// the catalogue differs from the loaded one, caches the text, stores the catalogue and answers
// true (the page is to be told).
bool finish_fetch(tovra::shell::AppHandle& app, Soundscapes& state,
                  const std::expected<std::string, std::string>& text,
                  std::expected<catalog::Manifest, std::string> parsed) {
    return state.with_inner([&](Soundscapes::Inner& inner) {
        // Cleared on every outcome, so a failed fetch can be started again by soundscape_refresh.
        inner.fetching = false;
        if (!parsed) {
            tovra::log::warn(fetch_log, "soundscape manifest fetch failed",
                             {{"error", parsed.error()}, {"url", state.catalog_url()}});
            return false;
        }
        // Set even when the catalogue is unchanged, so later fetches in this run end at once.
        inner.fetched = true;
        // An equal catalogue writes nothing, and the false result means nothing is announced.
        if (inner.manifest && *inner.manifest == *parsed) return false;
        // The file is written under the lock, so the cache and the loaded catalogue stay in step.
        if (auto root = cache_root(app)) {
            // The text is cached as received. A failed write is only logged, and the new catalogue
            // is still stored in the state.
            if (auto written = write_atomic(*root / cached_catalog_name, *text); !written)
                tovra::log::warn(fetch_log, "soundscape manifest not cached",
                                 {{"error", written.error().message()}});
        }
        tovra::log::info(fetch_log, "soundscape manifest updated",
                         {{"tracks", std::to_string(parsed->tracks.size())}});
        inner.manifest = std::move(*parsed);
        return true;
    });
}

}  // namespace

int fetch_artwork(tovra::shell::AppHandle& app, Soundscapes& state) {
    auto root = cache_root(app);
    // Without a cache directory nothing can be stored, so the pass reports zero.
    if (!root) return 0;
    int arrived = 0;
    for (const auto& t : state.manifest().tracks) {
        if (!t.artwork) continue;
        const auto path = artwork_path(*root, t.id, *t.artwork);
        std::error_code ec;
        // A file of the expected size counts as present; its digest is not checked again here.
        if (std::filesystem::file_size(path, ec) == t.artwork->bytes && !ec) continue;
        // Another pass writing this file verified its own stream, not the file: leave it to it.
        const bool mine = state.with_inner(
            [&](Soundscapes::Inner& inner) { return inner.writing.insert(path).second; });
        if (!mine) continue;
        auto done = download_to(state.http_settings(), t.artwork->url, t.artwork->bytes,
                                t.artwork->sha256, path, nullptr);
        // The part file is removed before the claim is released, so a pass that claims the path
        // next cannot lose its fresh part file.
        if (!done) std::filesystem::remove(part_path(path), ec);
        state.with_inner([&](Soundscapes::Inner& inner) { inner.writing.erase(path); });
        if (!done) {
            tovra::log::warn(fetch_log, "soundscape artwork download failed",
                             {{"id", t.id}, {"error", done.error().detail}});
            continue;
        }
        ++arrived;
    }
    return arrived;
}

namespace {

// The move of the older layout's files; how many moved. No failure is reported.
int move_old_files(const std::filesystem::path& old_dir, const std::filesystem::path& root,
                   const catalog::Manifest& catalogue) {
    int moved = 0;
    for (const auto& t : catalogue.tracks) {
        const auto old_file = old_dir / (t.id + ".m4a");
        const auto new_file = audio_path(root, t.id, t.audio);
        std::error_code ec;
        // If the new file already has the right size, it wins; the old copy goes with the folder
        // removal below.
        if (std::filesystem::file_size(new_file, ec) == t.audio.bytes && !ec) continue;
        if (std::filesystem::file_size(old_file, ec) != t.audio.bytes || ec) continue;
        // Old files are matched by id only, so both the size and the digest must equal the current
        // catalogue entry.
        if (file_sha256(old_file) != t.audio.sha256) continue;
        std::filesystem::create_directories(root, ec);
        if (ec) continue;
        // When the rename fails, for example across file systems, the file is copied instead, and
        // the old copy then goes with the folder.
        std::filesystem::rename(old_file, new_file, ec);
        if (ec) {
            ec.clear();
            std::filesystem::copy_file(old_file, new_file,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        if (!ec) ++moved;
    }
    std::error_code ec;
    // The whole old folder is removed, matched or not, including files of tracks no longer in the
    // catalogue.
    std::filesystem::remove_all(old_dir, ec);
    return moved;
}

// The start-up task: the migration, then the catalogue fetch.
tovra::rt::Task<void> startup_task(tovra::shell::AppHandle& app, catalog::Manifest catalogue) {
    // The fetch starts only after the migration finishes, so migration works against the catalogue
    // loaded at start-up.
    auto migrate = migrate_old_downloads(app, std::move(catalogue));
    co_await std::move(migrate);
    auto fetch = fetch_manifest(app);
    co_await std::move(fetch);
}

}  // namespace

void init(tovra::shell::AppHandle& app) {
    auto state = app.state().get<Soundscapes>();
    if (!state) {
        tovra::log::warn(fetch_log, "soundscape state is not managed");
        return;
    }
    // The cache takes precedence because it holds the last catalogue fetched successfully.
    auto loaded = cached_catalog(app);
    if (!loaded) {
        auto shipped = catalog::parse(catalog::shipped_catalog());
        // The shipped text is part of the application, so a parse failure ends the process at
        // once.
        if (!shipped) {
            std::fprintf(stderr, "shipped manifest: %s\n", shipped.error().c_str());
            std::abort();
        }
        loaded = std::move(*shipped);
    }
    seed_marks(app, *loaded);
    // The state keeps a copy; the original moves into the start-up task for the migration.
    state->with_inner([&](Soundscapes::Inner& inner) { inner.manifest = *loaded; });
    (void)app.runtime().spawn(startup_task(app, std::move(*loaded)));
}

tovra::rt::Task<void> migrate_old_downloads(tovra::shell::AppHandle& app,
                                            catalog::Manifest catalogue) {
    auto data = app.paths().app_data_dir();
    auto root = cache_root(app);
    if (!data || !root) co_return;
    const auto old_dir = *data / "soundscapes";

    // None: there is no folder of the older layout (a plain file of that name is left alone).
    auto work = app.runtime().spawn_blocking(
        [old_dir, root = *root, catalogue = std::move(catalogue)]() -> std::optional<int> {
            std::error_code ec;
            // symlink_status does not follow links, so a symbolic link named "soundscapes" counts
            // as no folder and is left alone.
            if (!std::filesystem::is_directory(std::filesystem::symlink_status(old_dir, ec)))
                return std::nullopt;
            return move_old_files(old_dir, root, catalogue);
        });
    int moved = 0;
    try {
        auto result = co_await std::move(work);
        if (!result) co_return;
        moved = *result;
    } catch (...) {
        moved = 0;  // the job ended abnormally
    }
    tovra::log::info(fetch_log, "soundscape downloads moved to the cache directory",
                     {{"moved", std::to_string(moved)}});
    if (moved > 0) emit_catalog(app);
}

tovra::rt::Task<void> fetch_manifest(tovra::shell::AppHandle& app) {
    auto state = app.state().get<Soundscapes>();
    if (!state) co_return;
    // Test and set under one lock: of two concurrent callers only one sees both flags clear and
    // starts.
    const bool start = state->with_inner([](Soundscapes::Inner& inner) {
        if (inner.fetching || inner.fetched) return false;
        inner.fetching = true;
        return true;
    });
    if (!start) co_return;
    // The request, the parse and the cache write are blocking work. The job runs to its end
    // even when this task is aborted, so `fetching` is always cleared.
    auto* handle = &app;
    // state is captured as a shared pointer copy, so it outlives this task if the task is aborted.
    auto work = app.runtime().spawn_blocking([handle, state]() -> bool {
        auto text = download_catalog(state->http_settings(), state->catalog_url());
        // A download failure is carried as a failed parse, so finish_fetch has a single failure
        // path and still clears fetching.
        auto parsed =
            text ? catalog::parse(*text)
                 : std::expected<catalog::Manifest, std::string>(std::unexpected(text.error()));
        return finish_fetch(*handle, *state, text, std::move(parsed));
    });
    // True only when the stored catalogue changed.
    const bool replaced = co_await std::move(work);
    if (replaced) emit_catalog(app);

    // The artwork pass follows whatever the fetch's outcome.
    auto artwork =
        app.runtime().spawn_blocking([handle, state] { return fetch_artwork(*handle, *state); });
    // Runs after a failed fetch too, on whatever catalogue the state holds.
    const int arrived = co_await std::move(artwork);
    if (arrived > 0) emit_catalog(app);
}

namespace {

// soundscape_download (library.hpp) lives here with the other tasks, so only this unit pulls in
// the runtime's templates.

// The download task: its own copies of what the command saw, so later catalogue changes do not
// reach it. Nothing cancels it.
tovra::rt::Task<void> download_task(tovra::shell::AppHandle& app,
                                    std::shared_ptr<Soundscapes> state, std::string id,
                                    catalog::Asset audio, std::filesystem::path target,
                                    std::filesystem::path root) {
    auto* handle = &app;
    auto work = app.runtime().spawn_blocking([handle, state, id = std::move(id),
                                              audio = std::move(audio), target = std::move(target),
                                              root = std::move(root)] {
        // rule decides which running counts produce a progress event.
        ProgressRule rule(audio.bytes);
        auto observer = [&](std::uint64_t received) {
            if (rule.due(received))
                (void)handle->emit_ordered(download_event,
                                           download_progress(id, received, audio.bytes, false));
        };
        auto done = download_to(state->http_settings(), audio.url, audio.bytes, audio.sha256,
                                target, observer);
        if (!done) {
            std::error_code ec;
            // The part file goes before the id is released below, so a new download of the same id
            // cannot lose its part file.
            std::filesystem::remove(part_path(target), ec);
        }
        // Released on both outcomes, so a failed track can be requested again.
        state->with_inner([&](Soundscapes::Inner& inner) { inner.downloading.erase(id); });
        if (!done) {
            tovra::log::warn(
                fetch_log, "soundscape download failed",
                {{"id", id}, {"code", done.error().code}, {"detail", done.error().detail}});
            (void)handle->emit_ordered(
                download_event, download_progress(id, 0, audio.bytes, false, done.error().code));
            return;
        }
        tovra::log::info(fetch_log, "soundscape downloaded and verified", {{"id", id}});
        // Reached only after verification and the rename.
        drop_old_versions(root, id, target);
        (void)handle->emit_ordered(download_event,
                                   download_progress(id, audio.bytes, audio.bytes, true));
        emit_catalog(*handle);
    });
    co_await std::move(work);
}

}  // namespace

Answer soundscape_download(tovra::shell::AppHandle& app, std::shared_ptr<Soundscapes> state,
                           std::string id) {
    constexpr std::string_view command = "soundscape_download";
    // A copy of the tracks, so the entry found stays valid while other tasks replace the stored
    // catalogue.
    const auto tracks = state->manifest().tracks;
    auto t = std::find_if(tracks.begin(), tracks.end(),
                          [&](const auto& track) { return track.id == id; });
    if (t == tracks.end()) return std::unexpected(ApiError::invalid_argument(command, "id", id));
    auto root = cache_root(app);
    if (!root)
        return std::unexpected(ApiError::make(command, "soundscape_download_failed", root.error()));
    auto target = audio_path(*root, t->id, t->audio);
    std::error_code ec;
    // A file of the expected size already present counts as downloaded, and the command answers
    // null without starting a task.
    if (std::filesystem::file_size(target, ec) == t->audio.bytes && !ec) return nullptr;
    const bool started = state->with_inner(
        [&](Soundscapes::Inner& inner) { return inner.downloading.insert(id).second; });
    if (!started) return nullptr;  // the running task reports
    tovra::log::info(fetch_log, "soundscape download started", {{"id", id}, {"url", t->audio.url}});
    (void)app.runtime().spawn(
        download_task(app, state, id, t->audio, std::move(target), std::move(*root)));
    return nullptr;
}

nlohmann::json soundscape_refresh(tovra::shell::AppHandle& app) {
    (void)app.runtime().spawn(fetch_manifest(app));
    return nullptr;
}

}  // namespace tovra_app_lib::soundscape
