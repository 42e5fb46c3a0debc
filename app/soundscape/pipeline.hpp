#pragma once
// Between a Source and the output's ring: reads 1024 frames a call, converts them to the
// device's rate with libsoxr when the rates differ, and maps them to the device's channels.
// Used only by the output's feeder thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "soundscape/source.hpp"

namespace tovra_app_lib::soundscape {

class Pipeline {
  public:
    // Frames read from the source on every call.
    static constexpr std::size_t block_frames = 1024;

    // A source rate the resampler refuses (0) gives its text.
    static std::expected<Pipeline, std::string> create(std::unique_ptr<Source> source,
                                                       std::uint32_t device_rate,
                                                       std::size_t device_channels);

    Pipeline(Pipeline&&) noexcept;
    Pipeline& operator=(Pipeline&&) noexcept;
    ~Pipeline();

    // Replaces `chunk` with the next chunk, interleaved by the device's channel count. With a
    // resampler it may hold anything from 0 frames up to max_chunk_samples(). The source's and
    // the resampler's failures are given back unchanged; the pipeline is not used after one.
    std::expected<void, std::string> next_chunk(std::vector<float>& chunk);

    // The largest chunk next_chunk gives, in samples.
    std::size_t max_chunk_samples() const;

    struct State;

  private:
    explicit Pipeline(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tovra_app_lib::soundscape
