#pragma once
// AAC-in-MP4 files made at test time by the ffmpeg CLI from a lavfi tone, kept in a cache folder
// of the build (TOVRA_MEDIA_DIR overrides it) so the many test processes of one run share them;
// copies patched in one place each; and what ffprobe says of a file, to cross-check readers.
//
// Every file is made with -movie_timescale equal to its sample rate: otherwise the muxer rounds
// the edit list to milliseconds and the loop points are no longer exact. Failures throw
// std::runtime_error with the tool's own output.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovra::media_fixtures {

enum class Layout {
    moov_last,  // the muxer's default: the media box first, the moov after it
    faststart,  // +faststart: the moov moved to the front
};

struct Recipe {
    std::uint32_t rate = 44100;
    unsigned channels = 2;          // 1, 2 and 6 have named layouts; others are "<n>c"
    std::uint64_t samples = 44100;  // frames generated, exactly
    // Channel c plays a sine of (c + 1) × tone_hz; 0 means rate / 100, a period of 100 frames,
    // so any multiple of 100 frames holds whole periods on the first two channels.
    double tone_hz = 0;
    double amplitude = 0.5;
    Layout layout = Layout::moov_last;
    bool edit_list = true;      // false: -use_editlist 0
    unsigned bitrate_kbps = 0;  // 0: the encoder's default
};

// The cache folder, made when missing.
std::filesystem::path cache_dir();

// The file for `recipe`, made on first use. Safe to call from several processes at once: each
// file is written under a private name and renamed into place.
std::filesystem::path make(const Recipe& recipe);

// The single edit of the file's audio track as ffprobe's mov reader logs it.
struct Edit {
    std::uint64_t duration = 0;   // movie timescale units
    std::int64_t media_time = 0;  // media timescale units
};
std::optional<Edit> probe_edit(const std::filesystem::path& file);

// The packets of the first audio stream, in file order.
struct Packet {
    std::int64_t pts = 0;
    std::uint64_t pos = 0;
    std::uint64_t size = 0;
};
std::vector<Packet> probe_packets(const std::filesystem::path& file);

// The boxes at the top level of a file, in order.
struct Box {
    std::string type;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;  // header included
};
std::vector<Box> top_level_boxes(const std::filesystem::path& file);

// Copies of `src` beside it, each changed in one place:
// packet `index` of the audio stream overwritten with a raw data block that the AAC decoder
// refuses as invalid (an element for a channel the stream does not have);
std::filesystem::path with_corrupt_packet(const std::filesystem::path& src, std::size_t index);
// the edit's segment duration set to `duration` (movie timescale units);
std::filesystem::path with_edit_duration(const std::filesystem::path& src, std::uint64_t duration);
// the audio track's media timescale set to `timescale`, the sample rate left as it is.
std::filesystem::path with_media_timescale(const std::filesystem::path& src,
                                           std::uint32_t timescale);

// Runs a program with its arguments (no shell); stdout is returned, and a non-zero exit throws
// with stderr.
std::string run(const std::vector<std::string>& argv);

}  // namespace tovra::media_fixtures
