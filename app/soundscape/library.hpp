#pragma once
// The soundscape library's commands of the page: the track list with its download state, the
// marks of seen and announced tracks, the space downloads take, the download (fetch.hpp runs its
// task), the deletion of every download and the cached artwork as a data URL.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/api_error.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib {
class Soundscapes;
}

namespace tovra_app_lib::soundscape {

using Answer = std::expected<nlohmann::ordered_json, ApiError>;

inline constexpr std::string_view download_event = "soundscape://download";

// soundscape_list: one row per track, the built-in ones first: {"id", "title", "bytes",
// "downloaded", "artwork"}, the flags true only for a cached file of exactly the catalogue's size.
nlohmann::ordered_json soundscape_list(tovra::shell::AppHandle& app, Soundscapes& state);

// soundscape_mark: adds the valid ids not yet listed to the "seen" or "announced" list; true when
// the file changed.
Answer soundscape_mark(tovra::shell::AppHandle& app, std::string kind,
                       std::vector<std::string> ids);

// soundscape_marks: {"announced", "seen"}; two empty lists when the file is missing or unreadable.
nlohmann::ordered_json soundscape_marks(tovra::shell::AppHandle& app);

// soundscape_storage: the bytes of the ".m4a" entries directly in the cache root; 0 when it
// cannot be listed.
std::uint64_t soundscape_storage(tovra::shell::AppHandle& app);

// soundscape_download: starts the download task of the track's audio unless it is complete or
// already running; answers at once. Progress and the outcome come as "soundscape://download".
Answer soundscape_download(tovra::shell::AppHandle& app, std::shared_ptr<Soundscapes> state,
                           std::string id);

// soundscape_delete_downloads: stops the player, removes every ".m4a" file of the cache root
// (with retries for one the player still holds), announces the catalogue whatever happened. A
// blocking body: the dispatcher runs it on the blocking pool.
Answer soundscape_delete_downloads(tovra::shell::AppHandle& app, Soundscapes& state);

// soundscape_artwork: "data:image/jpeg;base64,..." of the cached artwork, or null. Blocking.
nlohmann::ordered_json soundscape_artwork(tovra::shell::AppHandle& app, Soundscapes& state,
                                          std::string id);

// Removes the other audio files of the track ("{id}-*.m4a") from the folder; errors are ignored.
void drop_old_versions(const std::filesystem::path& dir, std::string_view id,
                       const std::filesystem::path& keep);

// When a download reports its progress: about once per whole per cent of the total, never at the
// total itself (only the verified end reports that); below 100 bytes, every chunk short of it.
class ProgressRule {
  public:
    explicit ProgressRule(std::uint64_t total) : total_(total) {}
    bool due(std::uint64_t received) {
        if (received >= total_ || received - last_ < total_ / 100) return false;
        last_ = received;
        return true;
    }

  private:
    std::uint64_t total_;
    std::uint64_t last_ = 0;
};

// The progress report of a download: {"id", "received", "total", "done"} and "error" only when
// given.
nlohmann::ordered_json download_progress(std::string_view id, std::uint64_t received,
                                         std::uint64_t total, bool done,
                                         std::string_view error = {});

}  // namespace tovra_app_lib::soundscape
