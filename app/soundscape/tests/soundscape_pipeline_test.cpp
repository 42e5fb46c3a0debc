// The pipeline with sources made here: counted samples for the exact paths, tones for the
// resampler, processed offline as fast as it goes.

#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "soundscape/pipeline.hpp"

namespace {

// The error text, or "" on success.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

using tovra_app_lib::soundscape::Pipeline;
using tovra_app_lib::soundscape::Source;

// Frame k, channel c holds k + c / 8 (exact in float up to 2^21 frames).
class CountingSource : public Source {
  public:
    CountingSource(std::uint32_t rate, std::size_t channels) : rate_(rate), channels_(channels) {}
    std::uint32_t sample_rate() const override { return rate_; }
    std::size_t channels() const override { return channels_; }
    std::expected<void, std::string> read(std::span<float> out) override {
        for (std::size_t i = 0; i + channels_ <= out.size(); i += channels_, ++frame_) {
            for (std::size_t c = 0; c < channels_; ++c) {
                out[i + c] = static_cast<float>(frame_) + static_cast<float>(c) / 8;
            }
        }
        return {};
    }

  private:
    std::uint32_t rate_;
    std::size_t channels_;
    std::uint64_t frame_ = 0;
};

// A sine on every channel, phase kept in double so it never drifts.
class ToneSource : public Source {
  public:
    ToneSource(std::uint32_t rate, double hz, double amplitude)
        : rate_(rate), hz_(hz), amplitude_(amplitude) {}
    std::uint32_t sample_rate() const override { return rate_; }
    std::size_t channels() const override { return 2; }
    std::expected<void, std::string> read(std::span<float> out) override {
        for (std::size_t i = 0; i + 2 <= out.size(); i += 2, ++frame_) {
            const double phase = std::fmod(static_cast<double>(frame_) * hz_ / rate_, 1.0);
            out[i] = out[i + 1] =
                static_cast<float>(amplitude_ * std::sin(2 * std::numbers::pi * phase));
        }
        return {};
    }

  private:
    std::uint32_t rate_;
    double hz_;
    double amplitude_;
    std::uint64_t frame_ = 0;
};

class FailingSource : public Source {
  public:
    std::uint32_t sample_rate() const override { return 48000; }
    std::size_t channels() const override { return 2; }
    std::expected<void, std::string> read(std::span<float>) override {
        return std::unexpected(std::string("decoder gone"));
    }
};

Pipeline make(std::unique_ptr<Source> s, std::uint32_t rate, std::size_t channels) {
    auto p = Pipeline::create(std::move(s), rate, channels);
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
}

// Least-squares fit of a sine of known angular frequency w (radians per sample) to
// x[n0 .. n0 + len), with n counted from the first output sample, so a phase drift between two
// windows shows as a phase difference.
struct Fit {
    double amplitude = 0;
    double phase = 0;
    double snr_db = 0;
};

Fit fit_sine(const std::vector<float>& left, std::size_t n0, std::size_t len, double w) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (std::size_t n = n0; n < n0 + len; ++n) {
        const double s = std::sin(w * static_cast<double>(n));
        const double c = std::cos(w * static_cast<double>(n));
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += left[n] * s;
        xc += left[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    double signal = 0, noise = 0;
    for (std::size_t n = n0; n < n0 + len; ++n) {
        const double model =
            a * std::sin(w * static_cast<double>(n)) + b * std::cos(w * static_cast<double>(n));
        signal += model * model;
        noise += (left[n] - model) * (left[n] - model);
    }
    return {std::hypot(a, b), std::atan2(b, a), 10 * std::log10(signal / std::max(noise, 1e-300))};
}

}  // namespace

TEST(Pipeline, EqualRatesPassAudioThroughUnchanged) {
    Pipeline p = make(std::make_unique<CountingSource>(48000, 2), 48000, 2);
    EXPECT_EQ(p.max_chunk_samples(), 2048u);
    std::vector<float> chunk;
    for (std::uint64_t call = 0; call < 3; ++call) {
        ASSERT_TRUE(p.next_chunk(chunk));
        ASSERT_EQ(chunk.size(), 2048u);
        for (std::size_t i = 0; i < 1024; ++i) {
            const float frame = static_cast<float>(call * 1024 + i);
            ASSERT_EQ(chunk[2 * i], frame);
            ASSERT_EQ(chunk[2 * i + 1], frame + 0.125f);
        }
    }
}

TEST(Pipeline, ChannelMappings) {
    struct Case {
        std::size_t source_channels, device_channels;
        std::vector<float> frame7;  // what frame 7 becomes
    };
    const Case cases[] = {
        {2, 1, {(7.0f + 7.125f) * 0.5f}},
        {2, 6, {7.0f, 7.125f, 0, 0, 0, 0}},
        {1, 2, {7.0f, 7.0f}},
        {1, 1, {7.0f}},
        {3, 2, {7.0f, 7.125f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.source_channels) + " to " +
                     std::to_string(c.device_channels));
        Pipeline p = make(std::make_unique<CountingSource>(44100, c.source_channels), 44100,
                          c.device_channels);
        EXPECT_EQ(p.max_chunk_samples(), 1024 * c.device_channels);
        std::vector<float> chunk(5, 9.0f);  // replaced, not appended to
        ASSERT_TRUE(p.next_chunk(chunk));
        ASSERT_EQ(chunk.size(), 1024 * c.device_channels);
        const std::vector<float> frame7(
            chunk.begin() + 7 * static_cast<std::ptrdiff_t>(c.device_channels),
            chunk.begin() + 8 * static_cast<std::ptrdiff_t>(c.device_channels));
        EXPECT_EQ(frame7, c.frame7);
    }
}

TEST(Pipeline, ResamplingKeepsTheRatioAndTheTone) {
    struct Case {
        std::uint32_t in, out;
    };
    for (const auto c : {Case{44100, 48000}, Case{48000, 44100}}) {
        SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
        const double hz = 997;
        const double amplitude = std::pow(10.0, -6.0 / 20);  // -6 dBFS
        Pipeline p = make(std::make_unique<ToneSource>(c.in, hz, amplitude), c.out, 2);
        const std::size_t cap = p.max_chunk_samples();

        // Five minutes of audio. Output counts against input × out / in at every call: their
        // difference (the resampler's latency plus what it holds back) must stay bounded.
        const std::size_t calls = static_cast<std::size_t>(300.0 * c.in / 1024);
        std::vector<float> chunk, left;
        left.reserve(static_cast<std::size_t>(300.0 * c.out) + 4096);
        double min_lag = 1e18, max_lag = -1e18;
        for (std::size_t call = 1; call <= calls; ++call) {
            ASSERT_TRUE(p.next_chunk(chunk));
            ASSERT_LE(chunk.size(), cap);
            ASSERT_EQ(chunk.size() % 2, 0u);
            for (std::size_t i = 0; i < chunk.size(); i += 2) {
                left.push_back(chunk[i]);
            }
            if (call > 20) {
                const double lag = static_cast<double>(call * 1024) * c.out / c.in -
                                   static_cast<double>(left.size());
                min_lag = std::min(min_lag, lag);
                max_lag = std::max(max_lag, lag);
            }
        }
        EXPECT_LE(max_lag - min_lag, static_cast<double>(cap / 2));
        EXPECT_GT(min_lag, 0);  // some latency, never output ahead of input

        // The tone's phase at the end, counted from the first output sample, is its phase near
        // the start: a drift of a hundredth of a frame would show. Both windows keep 90 dB.
        const double w = 2 * std::numbers::pi * hz / c.out;
        const std::size_t window = 48000;
        const Fit early = fit_sine(left, 10 * 1024, window, w);
        const Fit late = fit_sine(left, left.size() - window, window, w);
        EXPECT_NEAR(early.amplitude, amplitude, amplitude * 1e-3);
        EXPECT_GE(early.snr_db, 90);
        EXPECT_GE(late.snr_db, 90);
        const double drift = std::remainder(late.phase - early.phase, 2 * std::numbers::pi);
        EXPECT_LT(std::abs(drift), w * 0.01) << "drift " << drift / w << " frames";
    }
}

TEST(Pipeline, Failures) {
    // The resampler's own text for a rate it cannot use.
    soxr_error_t want = nullptr;
    soxr_delete(soxr_create(0, 48000, 2, &want, nullptr, nullptr, nullptr));
    ASSERT_TRUE(want);
    auto zero = Pipeline::create(std::make_unique<CountingSource>(0, 2), 48000, 2);
    EXPECT_EQ(error_of(zero), want);

    Pipeline p = make(std::make_unique<FailingSource>(), 44100, 2);
    std::vector<float> chunk;
    EXPECT_EQ(error_of(p.next_chunk(chunk)), "decoder gone");
}
