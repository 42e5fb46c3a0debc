#pragma once
// The soundscape catalogue: its records and JSON form, the parser with its validation rules, the
// two tracks built into the application and the catalogue shipped inside it. No I/O apart from
// the warnings the parser logs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra_app_lib::soundscape::catalog {

// One downloadable file.
struct Asset {
    std::string url;  // on the catalogue host
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits

    bool operator==(const Asset&) const = default;
};

struct ManifestTrack {
    std::string id;  // also the stem of the track's file names in the cache
    std::string title;
    Asset audio;                   // AAC in MP4 (".m4a")
    std::optional<Asset> artwork;  // JPEG; the built-in tracks have none

    bool operator==(const ManifestTrack&) const = default;
};

struct Manifest {
    std::uint32_t version = 1;
    std::vector<ManifestTrack> tracks;

    bool operator==(const Manifest&) const = default;
};

// The catalogue host's base address; the environment variable TOVRA_SOUNDSCAPE_HOST replaces it
// (a test host).
inline constexpr std::string_view default_host = "https://soundscapes.tovra.com";
std::string host_base();

inline constexpr std::uint64_t max_audio_bytes = 524'288'000;  // 500 MiB
inline constexpr std::uint64_t max_artwork_bytes = 5'242'880;  // 5 MiB
inline constexpr std::size_t max_id_bytes = 64;
inline constexpr std::size_t max_title_bytes = 200;

// Reads a catalogue document. A malformed document (a missing required key, a key given twice,
// a wrong type or range, trailing text) or a version other than 1 is an error text, for logs
// only. Tracks that are well formed but break a validation rule are dropped with the warning
// "soundscape manifest: track skipped" (fields id, why); a later duplicate of an accepted id with
// "soundscape manifest: duplicate id skipped" (field id).
std::expected<Manifest, std::string> parse(std::string_view text);

// True for an id of 1 to 64 bytes of 0-9, '_' and a-z (catalogue ids and marks).
bool valid_id(std::string_view id);

// The two built-in tracks, "rain_and_thunder" then "rethymno".
std::vector<ManifestTrack> app_tracks();

// The catalogue document shipped inside the application, its addresses on host_base().
std::string shipped_catalog();

}  // namespace tovra_app_lib::soundscape::catalog
