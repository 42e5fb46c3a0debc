/*
 * Implements the soundscape pipeline. create sizes every buffer once from the source's channel
 * count and the device's rate and channels, and builds a libsoxr resampler only when the two rates
 * differ. Each next_chunk reads one block, splits it into per-channel planes, resamples them when
 * a resampler exists, and writes the first two planes out interleaved for the device. All mutable
 * data lives in State behind a unique_ptr.
 */
#include "soundscape/pipeline.hpp"

#include <soxr.h>

#include <algorithm>
#include <utility>

namespace tovra_app_lib::soundscape {

namespace {

using Error = std::unexpected<std::string>;

// Lets a unique_ptr own a soxr handle and free it through soxr_delete.
struct SoxrDeleter {
    void operator()(soxr_t s) const { soxr_delete(s); }
};

}  // namespace

struct Pipeline::State {
    std::unique_ptr<Source> source;
    std::size_t in_channels = 1;
    std::size_t out_channels = 1;
    std::vector<float> input;                // in_channels × block_frames, interleaved
    std::vector<std::vector<float>> planar;  // in_channels lists of block_frames
    std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter> resampler;
    std::size_t out_cap = block_frames;         // frames a call can give
    std::vector<std::vector<float>> resampled;  // in_channels lists of out_cap
    // Per-channel pointers handed to soxr_process. They are filled only when a resampler exists
    // and point into planar and resampled, which nothing resizes after create.
    std::vector<const float*> in_ptrs;
    std::vector<float*> out_ptrs;
};

Pipeline::Pipeline(std::unique_ptr<State> state) : state_(std::move(state)) {}
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&&) noexcept = default;
Pipeline::~Pipeline() = default;

std::expected<Pipeline, std::string> Pipeline::create(std::unique_ptr<Source> source,
                                                      std::uint32_t device_rate,
                                                      std::size_t device_channels) {
    auto s = std::make_unique<State>();
    const std::uint32_t in_rate = source->sample_rate();
    // A source reporting 0 channels is treated as mono, so planar[0] always exists for next_chunk.
    s->in_channels = std::max<std::size_t>(source->channels(), 1);
    s->out_channels = std::max<std::size_t>(device_channels, 1);
    s->source = std::move(source);
    s->input.assign(s->in_channels * block_frames, 0.0f);
    s->planar.assign(s->in_channels, std::vector<float>(block_frames, 0.0f));

    if (in_rate != device_rate) {
        // Twice the average output of one block. soxr takes only as much input as it thinks
        // fits the output room, so the room must always cover a whole block's worth; what it
        // has made beyond the room it keeps for the next call.
        const std::uint64_t average =
            (static_cast<std::uint64_t>(block_frames) * device_rate + in_rate - 1) /
            std::max<std::uint32_t>(in_rate, 1);
        // Worked example: 44100 Hz into 48000 Hz gives ⌈1024 × 48000 ÷ 44100⌉ = 1115. So out_cap
        // is 2230 frames and, for a stereo device, max_chunk_samples is 4460.
        s->out_cap = static_cast<std::size_t>(2 * std::max<std::uint64_t>(average, 1));

        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_t resampler = soxr_create(in_rate, device_rate, static_cast<unsigned>(s->in_channels),
                                       &error, &io, &quality, &runtime);
        // The handle is freed here before returning because the unique_ptr does not own it yet.
        if (error) {
            soxr_delete(resampler);
            return Error(error);
        }
        s->resampler.reset(resampler);
        s->resampled.assign(s->in_channels, std::vector<float>(s->out_cap, 0.0f));
        for (std::size_t c = 0; c < s->in_channels; ++c) {
            s->in_ptrs.push_back(s->planar[c].data());
            s->out_ptrs.push_back(s->resampled[c].data());
        }
    }
    return Pipeline(std::move(s));
}

// Without a resampler out_cap stays block_frames, so a stereo device gets at most 2048 samples a
// chunk.
std::size_t Pipeline::max_chunk_samples() const {
    return state_->out_cap * state_->out_channels;
}

std::expected<void, std::string> Pipeline::next_chunk(std::vector<float>& chunk) {
    State& s = *state_;
    // The source fills the whole interleaved block. Its failure returns before chunk is cleared,
    // so the caller's previous chunk is left as it was.
    if (auto r = s.source->read(s.input); !r) {
        return r;
    }
    // Deinterleave: frame i of channel c sits at input[i × in_channels + c]. soxr's split-channel
    // float format needs these planes, and the mixing below reads them directly when no resampler
    // runs.
    for (std::size_t c = 0; c < s.in_channels; ++c) {
        float* plane = s.planar[c].data();
        for (std::size_t i = 0; i < block_frames; ++i) {
            plane[i] = s.input[i * s.in_channels + c];
        }
    }

    const float* left = s.planar[0].data();
    // A mono source uses plane 0 for both sides; source channels past the second are never read.
    const float* right = s.planar[s.in_channels > 1 ? 1 : 0].data();
    std::size_t frames = block_frames;
    if (s.resampler) {
        std::size_t used = 0;
        std::size_t made = 0;
        const soxr_error_t error = soxr_process(s.resampler.get(), s.in_ptrs.data(), block_frames,
                                                &used, s.out_ptrs.data(), s.out_cap, &made);
        if (error) {
            return Error(error);
        }
        left = s.resampled[0].data();
        right = s.resampled[s.in_channels > 1 ? 1 : 0].data();
        // made can be anything from 0 to out_cap, so the chunk below may be empty.
        frames = made;
    }

    chunk.clear();
    // A mono device gets the mean of the two sides, which for a mono source is the sample itself.
    if (s.out_channels == 1) {
        chunk.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            chunk[i] = (left[i] + right[i]) * 0.5f;
        }
        return {};
    }
    // The 0.0f fill leaves every device channel past the second silent.
    chunk.resize(frames * s.out_channels, 0.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        chunk[i * s.out_channels] = left[i];
        chunk[i * s.out_channels + 1] = right[i];
    }
    return {};
}

}  // namespace tovra_app_lib::soundscape
