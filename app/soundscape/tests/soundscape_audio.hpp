#pragma once
// Sources and helpers shared by the output and playback tests.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "soundscape/output.hpp"
#include "soundscape/pipeline.hpp"
#include "soundscape/source.hpp"

namespace soundscape_test {

// A stereo sine at `rate` (left 440 Hz, right 660 Hz); counts its reads and fails the read after
// `fail_after` successful ones.
class SineSource final : public tovra_app_lib::soundscape::Source {
  public:
    struct Counters {
        std::atomic<std::uint64_t> reads{0};
        std::atomic<std::uint64_t> frames{0};
    };
    SineSource(std::uint32_t rate, std::shared_ptr<Counters> counters,
               std::uint64_t fail_after = ~std::uint64_t{0})
        : rate_(rate), counters_(std::move(counters)), fail_after_(fail_after) {}
    std::uint32_t sample_rate() const override { return rate_; }
    std::size_t channels() const override { return 2; }
    std::expected<void, std::string> read(std::span<float> out) override {
        if (counters_->reads.load() >= fail_after_)
            return std::unexpected(std::string("the test source broke"));
        for (std::size_t i = 0; i + 1 < out.size(); i += 2, ++n_) {
            const double t = static_cast<double>(n_) / std::max<std::uint32_t>(rate_, 1);
            out[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
            out[i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 660 * t));
        }
        counters_->frames += out.size() / 2;
        ++counters_->reads;
        return {};
    }

  private:
    std::uint32_t rate_;
    std::shared_ptr<Counters> counters_;
    std::uint64_t fail_after_;
    std::uint64_t n_ = 0;
};

// Records the output's events.
struct Events {
    std::atomic<int> stream_failed{0};
    std::atomic<int> source_ended{0};
    std::shared_ptr<const tovra_app_lib::soundscape::OutputEventFn> callable() {
        return std::make_shared<const tovra_app_lib::soundscape::OutputEventFn>(
            [this](tovra_app_lib::soundscape::OutputEvent e) {
                ++(e == tovra_app_lib::soundscape::OutputEvent::StreamFailed ? stream_failed
                                                                             : source_ended);
            });
    }
};

// The first `frames` frames the pipeline gives for `source` at the device's rate and channels.
inline std::vector<float> pipeline_output(std::unique_ptr<tovra_app_lib::soundscape::Source> source,
                                          std::uint32_t rate, std::size_t channels,
                                          std::uint64_t frames) {
    auto p = tovra_app_lib::soundscape::Pipeline::create(std::move(source), rate, channels);
    std::vector<float> out, chunk;
    while (p && out.size() < frames * channels) {
        if (!p->next_chunk(chunk)) break;
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// Checks that `captured` is `reference` with whole frames of silence put in (the device's
// underruns): every captured frame is either the next reference frame or silence. Answers how
// many reference frames were matched, or -1 at the first frame that is neither.
template <class T>
long long match_with_underruns(const std::vector<T>& captured, const std::vector<T>& reference,
                               std::size_t channels) {
    std::size_t j = 0;
    for (std::size_t i = 0; i + channels <= captured.size(); i += channels) {
        const bool silence = [&] {
            for (std::size_t c = 0; c < channels; ++c)
                if (captured[i + c] != T{}) return false;
            return true;
        }();
        if (j + channels <= reference.size() &&
            std::equal(captured.begin() + static_cast<long>(i),
                       captured.begin() + static_cast<long>(i + channels),
                       reference.begin() + static_cast<long>(j))) {
            j += channels;
        } else if (!silence) {
            return -1;
        }
    }
    return static_cast<long long>(j / channels);
}

}  // namespace soundscape_test
