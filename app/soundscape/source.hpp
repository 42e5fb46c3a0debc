#pragma once
// What the audio output plays: interleaved 32-bit float frames pulled on the feeder thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tovra_app_lib::soundscape {

// Owned by one holder at a time; may be moved to another thread.
class Source {
  public:
    virtual ~Source() = default;
    // Frames per second of what read delivers.
    virtual std::uint32_t sample_rate() const = 0;
    // Samples per frame of what read delivers.
    virtual std::size_t channels() const = 0;
    // Fills `out` with whole interleaved frames; a failure is a text and ends the source's use.
    virtual std::expected<void, std::string> read(std::span<float> out) = 0;
};

}  // namespace tovra_app_lib::soundscape
