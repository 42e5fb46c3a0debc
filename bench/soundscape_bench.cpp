// The soundscape audio chain short of the device: LoopSource::read and Pipeline::next_chunk on a
// ten-second loop made by the media rig, at equal rates and at 44.1 -> 48 kHz. Counters:
//   x_realtime          seconds of audio made per second of CPU
//   cpu_ms_per_audio_s  CPU milliseconds per second of audio (target at 44.1 -> 48 kHz: < 5)
// And the resampler's quality, measured on tones from a synthetic source:
//   BM_ResamplerSnr     997 Hz at -6 dBFS, SNR in dB both ways
//   BM_ResamplerSweep   tones across the band: gain_db (flatness) and, for tones above the
//                       output's Nyquist frequency, what is left of them (aliasing), in dB.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "soundscape/loop_info.hpp"
#include "soundscape/loop_source.hpp"
#include "soundscape/pipeline.hpp"
#include "tovra/media_fixtures/fixtures.hpp"

namespace {

namespace ss = tovra_app_lib::soundscape;
namespace mf = tovra::media_fixtures;

void BM_LoopChain(benchmark::State& state) {
    // range(0) is the device rate: 44100 leaves the rate as it is, and 48000 makes the pipeline
    // convert 44.1 to 48 kHz.
    const auto device_rate = static_cast<std::uint32_t>(state.range(0));
    // 441000 frames at 44100 Hz make the ten-second loop.
    const auto file = mf::make({.rate = 44100, .channels = 2, .samples = 441000});
    const auto info = ss::loop_info::read(file);
    if (!info) {
        state.SkipWithError(info.error().c_str());
        return;
    }
    auto source = ss::LoopSource::open(file, info->start, info->frames);
    if (!source) {
        state.SkipWithError(source.error().c_str());
        return;
    }
    auto pipeline =
        ss::Pipeline::create(std::make_unique<ss::LoopSource>(std::move(*source)), device_rate, 2);
    if (!pipeline) {
        state.SkipWithError(pipeline.error().c_str());
        return;
    }
    std::vector<float> chunk;
    // Capacity for the largest chunk the pipeline reports is reserved here, outside the timing.
    chunk.reserve(pipeline->max_chunk_samples());
    // One iteration: one second of source audio.
    const std::size_t calls = 44100 / ss::Pipeline::block_frames + 1;
    // The extra call rounds up to just over a second. If block_frames were 1024, that would be 43
    // + 1 = 44 calls, 45056 frames, about 1.022 s of audio per iteration.
    const double seconds = static_cast<double>(calls * ss::Pipeline::block_frames) / 44100;
    for (auto _ : state) {
        for (std::size_t i = 0; i < calls; ++i) {
            if (auto r = pipeline->next_chunk(chunk); !r) {
                state.SkipWithError(r.error().c_str());
                return;
            }
            benchmark::DoNotOptimize(chunk.data());
        }
    }
    const double audio = seconds * static_cast<double>(state.iterations());
    // A rate counter is divided by the run's CPU time (no UseRealTime here), so this gives seconds
    // of audio made per CPU second.
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    // audio / 1000 as a rate is thousands of audio seconds per CPU second, and kInvert turns that
    // into CPU milliseconds per audio second. For example, 10 s of audio in 0.02 s of CPU gives
    // 0.01 / 0.02 = 0.5, inverted to 2 ms.
    state.counters["cpu_ms_per_audio_s"] =
        benchmark::Counter(audio / 1000, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoopChain)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

// Tone writes the same sine to both channels. n_ counts frames across reads, so the phase runs on
// from one read to the next.
class Tone : public ss::Source {
  public:
    Tone(std::uint32_t rate, double hz, double amplitude) : rate_(rate), hz_(hz), amp_(amplitude) {}
    std::uint32_t sample_rate() const override { return rate_; }
    std::size_t channels() const override { return 2; }
    std::expected<void, std::string> read(std::span<float> out) override {
        // The i + 2 <= size test leaves a trailing odd float untouched rather than writing past
        // the span.
        for (std::size_t i = 0; i + 2 <= out.size(); i += 2, ++n_) {
            // Wrapping the phase into [0, 1) keeps the sine's argument small however large n_
            // grows. For example, n_ = 48000, 997 Hz at 48000 Hz gives 997.0, which wraps to phase
            // 0.
            const double phase = std::fmod(static_cast<double>(n_) * hz_ / rate_, 1.0);
            out[i] = out[i + 1] = static_cast<float>(amp_ * std::sin(2 * std::numbers::pi * phase));
        }
        return {};
    }

  private:
    std::uint32_t rate_;
    double hz_;
    double amp_;
    std::uint64_t n_ = 0;
};

// Two seconds of the tone through the pipeline; the left channel after the first 8192 frames.
std::vector<double> resample_tone(std::uint32_t in, std::uint32_t out, double hz, double amp) {
    auto p = ss::Pipeline::create(std::make_unique<Tone>(in, hz, amp), out, 2);
    std::vector<double> left;
    std::vector<float> chunk;
    // The goal is two seconds at the output rate plus the 8192 frames dropped below. The last
    // chunk may overshoot this, and a failed next_chunk stops the loop early.
    while (left.size() < 2 * out + 8192) {
        if (!p->next_chunk(chunk)) {
            break;
        }
        for (std::size_t i = 0; i < chunk.size(); i += 2) {
            left.push_back(chunk[i]);
        }
    }
    // Dropping the first 8192 frames keeps the start of the output out of the fit.
    left.erase(left.begin(), left.begin() + 8192);
    return left;
}

struct Fit {
    double amplitude = 0;
    double residual = 0;  // energy per sample left after removing the tone
};

// fit is a least-squares fit of a·sin(wn) + b·cos(wn), with w in radians per sample. It solves the
// 2×2 normal equations by Cramer's rule and then measures what the fitted tone leaves behind.
Fit fit(const std::vector<double>& x, double w) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double s = std::sin(w * static_cast<double>(n));
        const double c = std::cos(w * static_cast<double>(n));
        ss += s * s, cc += c * c, sc += s * c, xs += x[n] * s, xc += x[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    double noise = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double e = x[n] - a * std::sin(w * static_cast<double>(n)) -
                         b * std::cos(w * static_cast<double>(n));
        noise += e * e;
    }
    // hypot(a, b) is the tone's amplitude whatever its phase.
    return {std::hypot(a, b), noise / static_cast<double>(x.size())};
}

void BM_ResamplerSnr(benchmark::State& state) {
    const auto in = static_cast<std::uint32_t>(state.range(0));
    const auto out = static_cast<std::uint32_t>(state.range(1));
    // -6 dBFS as a linear amplitude: 10^(-0.3) ≈ 0.501.
    const double amp = std::pow(10.0, -6.0 / 20);
    double snr = 0;
    for (auto _ : state) {
        const auto x = resample_tone(in, out, 997, amp);
        const Fit f = fit(x, 2 * std::numbers::pi * 997 / out);
        // A sine of amplitude A has power A²/2. With A = 0.501 and a residual of 1e-10, that is
        // 0.1256 / 1e-10, about 91 dB.
        snr = 10 * std::log10(f.amplitude * f.amplitude / 2 / f.residual);
    }
    state.counters["snr_db"] = snr;
}
// A single iteration is enough, since these runs report counters rather than speed.
BENCHMARK(BM_ResamplerSnr)
    ->Args({44100, 48000})
    ->Args({48000, 44100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ResamplerSweep(benchmark::State& state) {
    const auto in = static_cast<std::uint32_t>(state.range(0));
    const auto out = static_cast<std::uint32_t>(state.range(1));
    const auto hz = static_cast<double>(state.range(2));
    const double amp = 0.5;
    for (auto _ : state) {
        const auto x = resample_tone(in, out, hz, amp);
        // Below the output's Nyquist frequency the tone should survive and is fitted. At or above
        // it, the output should be near silence, so its whole energy is measured against the
        // tone's power.
        if (hz < out / 2.0) {
            const Fit f = fit(x, 2 * std::numbers::pi * hz / out);
            state.counters["gain_db"] = 20 * std::log10(f.amplitude / amp);
            state.counters["rest_db"] = 10 * std::log10(f.residual / (amp * amp / 2));
        } else {
            double energy = 0;
            for (double v : x) {
                energy += v * v;
            }
            // The 1e-30 keeps log10 finite on exact silence, bottoming out at -300 dB.
            state.counters["left_db"] =
                10 * std::log10(energy / static_cast<double>(x.size()) / (amp * amp / 2) + 1e-30);
        }
    }
}
// At 48000 Hz out, Nyquist is 24000, so every tone of the first sweep is fitted. At 44100 Hz out,
// Nyquist is 22050, so 22500, 23000 and 23900 Hz take the aliasing branch.
BENCHMARK(BM_ResamplerSweep)
    ->ArgsProduct({{44100},
                   {48000},
                   {20, 100, 1000, 5000, 10000, 15000, 18000, 19000, 20000, 21000}})
    ->ArgsProduct({{48000},
                   {44100},
                   {20, 1000, 10000, 18000, 19000, 20000, 21000, 22500, 23000, 23900}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
