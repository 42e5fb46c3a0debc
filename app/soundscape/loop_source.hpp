#pragma once
// The gapless loop of a soundscape file: decodes its AAC track and delivers the frames
// [start, start + frames) of the decoded stream over and over, always as stereo. The source
// trims by the edit list itself (start, frames from loop_info::read), so the demuxer's and the
// decoder's own trimming stay off and every pass decodes the priming again: each pass is
// identical, and the end of one joins the start of the next without a gap.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "soundscape/source.hpp"

namespace tovra_app_lib::soundscape {

class LoopSource final : public Source {
  public:
    // Opens the first AAC track of the file; `frames` must be at least 1.
    static std::expected<LoopSource, std::string> open(const std::filesystem::path& path,
                                                       std::uint64_t start, std::uint64_t frames);

    LoopSource(LoopSource&&) noexcept;
    LoopSource& operator=(LoopSource&&) noexcept;
    ~LoopSource() override;

    // Makes frame `frame` of the loop (taken modulo its length) the next one read. The decoder
    // starts 2048 frames earlier where the track has them, so the frame comes out as it does in
    // a pass played from the start.
    std::expected<void, std::string> seek(std::uint64_t frame);

    // The track's sample rate (the codec's, not the loop's timescale).
    std::uint32_t sample_rate() const override;
    // Always 2: a mono track is doubled, channels past the second are dropped.
    std::size_t channels() const override { return 2; }
    // Fills ⌊out.size() / 2⌋ frames; an odd last sample is left as it was.
    std::expected<void, std::string> read(std::span<float> out) override;

    struct State;

  private:
    explicit LoopSource(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tovra_app_lib::soundscape
