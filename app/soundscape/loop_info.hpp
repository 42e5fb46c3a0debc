#pragma once
// A track's gapless loop points, from the edit list of the audio track of an MP4 file. Read with
// a box walker of our own rather than the demuxer: only the moov box is read, and this unit
// depends on nothing but the standard library (the fuzz build links it alone).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovra_app_lib::soundscape {

// `start` and `frames` count units of `rate`, the media timescale; the player uses them as frame
// counts, so a track is expected to carry its sample rate as its media timescale.
struct LoopInfo {
    std::uint64_t start = 0;   // decoded frames before the loop: the encoder's priming
    std::uint64_t frames = 0;  // frames in one pass, at least 1
    std::uint32_t rate = 0;    // media timescale, not 0

    bool operator==(const LoopInfo&) const = default;
};

namespace loop_info {

// A moov box larger than this (header included) is refused.
inline constexpr std::uint64_t max_moov_size = 16ull * 1024 * 1024;
// Container levels a walk follows; real files use five (moov/trak/mdia/minf/stbl).
inline constexpr int max_depth = 32;

struct Edit {
    std::uint64_t segment_duration = 0;  // movie timescale units
    std::int64_t media_time = 0;         // media timescale units
};

// What the walk gathers of one trak box.
struct TrackBoxes {
    std::optional<Edit> edit;
    std::array<std::uint8_t, 4> handler_type{};
    std::array<std::uint8_t, 4> entry_type{};
    std::uint32_t media_timescale = 0;
};

// The loop of the file's first sound track. Errors are texts: the operating system's for I/O,
// fixed ones for the format.
std::expected<LoopInfo, std::string> read(const std::filesystem::path& path);

// Scans one range of boxes, descending into the containers on the way to the audio fields.
std::expected<void, std::string> walk(std::span<const std::uint8_t> bytes,
                                      std::uint32_t& movie_timescale,
                                      std::vector<TrackBoxes>& tracks);

// The loop described by the body of a moov box.
std::expected<LoopInfo, std::string> parse_moov(std::span<const std::uint8_t> body);

}  // namespace loop_info
}  // namespace tovra_app_lib::soundscape
