#pragma once
// The managed soundscape state, kept for the whole life of the application: the player (started
// on first use), the loaded catalogue, the running downloads and the catalogue fetch flags; the
// layout of the soundscape cache, the atomic file writer, the catalogue event and the marks of
// seen and announced tracks.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "soundscape/catalog.hpp"
#include "soundscape/http.hpp"
#include "soundscape/marks.hpp"
#include "soundscape/player.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib {

namespace soundscape {
// How hard soundscape_delete_downloads tries to remove a file the player may still hold.
struct DeleteRetry {
    int attempts = 10;
    std::chrono::milliseconds pause{50};  // after each failed attempt but the last
};
}  // namespace soundscape

class Soundscapes {
  public:
    struct Inner {
        // The loaded catalogue without the built-in tracks; set by init, replaced by a fetch that
        // brings a different one, never cleared.
        std::optional<soundscape::catalog::Manifest> manifest;
        std::set<std::string> downloading;  // ids whose audio download runs
        bool fetched = false;               // a catalogue fetch succeeded in this run
        bool fetching = false;              // a catalogue fetch request is in progress
        // Cache files an artwork pass is writing: two passes can overlap (a fetch requested
        // while a failed fetch's pass runs starts its own), and both would write one ".part".
        std::set<std::filesystem::path> writing;
    };

    // The catalogue host of TOVRA_SOUNDSCAPE_HOST, else the default one, with the system's
    // trust anchors.
    Soundscapes();
    // Another catalogue host (tests: a host on 127.0.0.1 with its own CA).
    Soundscapes(std::string catalog_base, soundscape::HttpSettings http,
                soundscape::DeleteRetry retry = {});
    Soundscapes(const Soundscapes&) = delete;
    Soundscapes& operator=(const Soundscapes&) = delete;

    // The built-in tracks followed by the loaded catalogue's (the shipped one until init ran).
    soundscape::catalog::Manifest manifest() const;

    // The player, started on the first call (exactly once, also from several threads at once).
    soundscape::Player& player(tovra::shell::AppHandle& app);

    // Runs f with Inner under the lock; f waits for nothing else.
    template <class F>
    decltype(auto) with_inner(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(inner_);
    }

    const std::string& catalog_base() const { return catalog_base_; }
    // The catalogue address: the host's base followed by "/soundscapes-manifest.json".
    std::string catalog_url() const { return catalog_base_ + "/soundscapes-manifest.json"; }
    const soundscape::HttpSettings& http_settings() const { return http_; }
    const soundscape::DeleteRetry& delete_retry() const { return retry_; }

  private:
    const std::string catalog_base_;
    const soundscape::HttpSettings http_;
    const soundscape::DeleteRetry retry_;

    std::once_flag player_once_;
    std::unique_ptr<soundscape::Player> player_;

    mutable std::mutex mutex_;
    Inner inner_;
};

namespace soundscape {

inline constexpr std::string_view catalog_event = "soundscape://catalog";
inline constexpr const char* cached_catalog_name = "manifest.json";
inline constexpr const char* marks_file_name = "soundscape-marks.json";

// "soundscapes" in the per-user cache directory, or the resolver's error text.
std::expected<std::filesystem::path, std::string> cache_root(tovra::shell::AppHandle& app);
// "soundscape-marks.json" in the per-user data directory, or the resolver's error text.
std::expected<std::filesystem::path, std::string> marks_path(tovra::shell::AppHandle& app);
// "{id}-{first 16 digits of the digest}.m4a" in the root; names only, the disk is not touched.
std::filesystem::path audio_path(const std::filesystem::path& root, std::string_view id,
                                 const catalog::Asset& audio);
// "artwork/{id}-{first 16 digits of the digest}.jpg" in the root.
std::filesystem::path artwork_path(const std::filesystem::path& root, std::string_view id,
                                   const catalog::Asset& artwork);

// Writes the whole file so that readers see the old or the new content: the parent folders are
// created, the bytes go to the path with the extension "tmp", are flushed to disk and renamed
// over the target. The error of the first step that failed (a temporary file may stay behind).
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view bytes);

// Tells the page that the track list may have changed ("soundscape://catalog", null payload).
void emit_catalog(tovra::shell::AppHandle& app);

// The whole file; none when it cannot be opened or read (a folder included).
std::optional<std::string> read_file(const std::filesystem::path& path);

// The marks file at the path; two empty lists when it is missing or cannot be read. A file that
// does not parse is set aside ("soundscape-marks.json.bad", numbered when taken) and logged, and
// gives two empty lists too; the error is the move's when it could not be set aside.
std::expected<Marks, std::error_code> load_marks(const std::filesystem::path& path);
// The marks file (load_marks); two empty lists when it is missing, unreadable or damaged.
Marks read_marks(tovra::shell::AppHandle& app);
// On a first run (nothing at the marks path), every track known now counts as seen and
// announced: the built-in ids and then the catalogue's, in both lists.
void seed_marks(tovra::shell::AppHandle& app, const catalog::Manifest& catalogue);

// The soundscape start-up, called once by the setup hook (fetch.hpp).
void init(tovra::shell::AppHandle& app);

}  // namespace soundscape

}  // namespace tovra_app_lib
