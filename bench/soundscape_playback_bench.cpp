// The soundscape player on a real device: a private PulseAudio's null sink (tests/audio), ALSA's
// pulse plug-in as the default device, parec on the sink's monitor. One iteration per case.
//   BM_Playing/<loop rate>  a ten-second loop playing for 5 s, the sink at 48 kHz:
//     <thread>_cpu_pct      CPU of the thread per second of audio, in % of one core, for the
//                           player ("soundscape-play"), feeder ("audio-feeder") and device
//                           ("audio-device") threads (target: each under 1)
//     <thread>_wakes_per_s  its voluntary context switches per second
//     offline_cpu_pct       the same loop through LoopSource and Pipeline on this thread, no
//                           device: CPU per second of audio, in % of one core
//   BM_Paused               paused for 3 s once the feeder's ring is full: <thread>_wakes_per_s
//                           (target: no periodic wake-up)
//   BM_SeekToAudio          a loop of one silent second and one second of tone; from a seek into
//                           the tone while the silence plays, to its first sample in the monitor
//                           recording: seek_ms_min, seek_ms_mean, seek_ms_max over 8 seeks
//                           (target: under 100). parec's own capture latency (10 ms) is included.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "soundscape/audio_stream.hpp"
#include "soundscape/loop_info.hpp"
#include "soundscape/loop_source.hpp"
#include "soundscape/output.hpp"
#include "soundscape/pipeline.hpp"
#include "soundscape/player.hpp"
#include "tovra/audio_rig/rig.hpp"
#include "tovra/media_fixtures/fixtures.hpp"

namespace {

namespace ss = tovra_app_lib::soundscape;
namespace mf = tovra::media_fixtures;
namespace rig = tovra::audio_rig;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A private PulseAudio and ALSA's default device pointed at it.
struct PulseRig {
    rig::PulseServer server;
    rig::AlsaConfig config{rig::AlsaConfig::pulse(server.server())};
};

// The thread's CPU time from the kernel's per-thread clock, in nanoseconds: /proc's stat counts
// 10 ms ticks, too coarse for threads that use a fraction of a percent.
double thread_cpu_ns(pid_t tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) {
        return static_cast<double>(rig::thread_cpu(tid).count());
    }
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Watched {
    const char* label;
    std::string name;
    pid_t tid = 0;
    double cpu_ns = 0;
    std::uint64_t switches = 0;
};

std::array<Watched, 3> watched() {
    return {Watched{"player", std::string(ss::player_thread_name)},
            Watched{"feeder", std::string(ss::feeder_thread_name)},
            Watched{"device", std::string(ss::device_thread_name)}};
}

// Finds each thread by name; an error text when one is missing or doubled.
std::string find_threads(std::array<Watched, 3>& threads) {
    for (auto& t : threads) {
        const auto tids = rig::threads_named(t.name);
        if (tids.size() != 1) {
            return std::to_string(tids.size()) + " threads named " + t.name;
        }
        t.tid = tids[0];
    }
    return {};
}

void sample(std::array<Watched, 3>& threads) {
    for (auto& t : threads) {
        t.cpu_ns = thread_cpu_ns(t.tid);
        t.switches = rig::voluntary_switches(t.tid);
    }
}

// Waits up to `limit` for `ok`, polling every 5 ms.
template <class F>
bool wait_for(F&& ok, Clock::duration limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!ok()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::unique_ptr<ss::Player> start_player() {
    return ss::Player::start([](std::string_view, const nlohmann::ordered_json&) {},
                             ss::open_output);
}

bool play(ss::Player& player, const std::string& id, const fs::path& file, std::string& error) {
    auto info = ss::loop_info::read(file);
    if (!info) {
        error = info.error();
        return false;
    }
    player.send(ss::Cmd{ss::Cmd::Play{ss::Track{id, file, *info}}});
    return true;
}

// CPU per second of audio, in % of one core, of the loop through source and pipeline alone.
double offline_cpu_pct(const fs::path& file, std::uint32_t device_rate, std::string& error) {
    const auto info = ss::loop_info::read(file);
    if (!info) {
        error = info.error();
        return 0;
    }
    auto source = ss::LoopSource::open(file, info->start, info->frames);
    if (!source) {
        error = source.error();
        return 0;
    }
    auto pipeline =
        ss::Pipeline::create(std::make_unique<ss::LoopSource>(std::move(*source)), device_rate, 2);
    if (!pipeline) {
        error = pipeline.error();
        return 0;
    }
    std::vector<float> chunk;
    const std::size_t want = std::size_t{20} * device_rate * 2;  // twenty seconds, twice the loop
    std::size_t made = 0;
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    while (made < want) {
        if (auto r = pipeline->next_chunk(chunk); !r) {
            error = r.error();
            return 0;
        }
        made += chunk.size();
        benchmark::DoNotOptimize(chunk.data());
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    const double cpu =
        static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
    return 100 * cpu / (static_cast<double>(made) / 2 / device_rate);
}

void BM_Playing(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto file = mf::make({.rate = rate, .channels = 2, .samples = std::uint64_t{10} * rate});
    for (auto _ : state) {
        PulseRig pulse;
        auto player = start_player();
        std::string error;
        if (!play(*player, "bench", file, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        // Past the start: the feeder's first fill of its ring is not the steady state.
        if (!wait_for([&] {
                const auto s = player->state();
                return s.playing && s.position_ms >= 1000;
            })) {
            state.SkipWithError("the player did not reach one second of playback");
            return;
        }
        auto threads = watched();
        if (auto e = find_threads(threads); !e.empty()) {
            state.SkipWithError(e.c_str());
            return;
        }
        auto before = threads;
        sample(before);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(5s);  // the span measured
        auto after = threads;
        sample(after);
        const double span = seconds(Clock::now() - t0);
        if (!player->state().playing) {
            state.SkipWithError("playback stopped during the measurement");
            return;
        }
        for (std::size_t i = 0; i < threads.size(); ++i) {
            const std::string label = threads[i].label;
            state.counters[label + "_cpu_pct"] =
                100 * (after[i].cpu_ns - before[i].cpu_ns) / 1e9 / span;
            state.counters[label + "_wakes_per_s"] =
                static_cast<double>(after[i].switches - before[i].switches) / span;
        }
        player.reset();
        state.counters["offline_cpu_pct"] = offline_cpu_pct(file, pulse.server.rate(), error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
}
BENCHMARK(BM_Playing)->Arg(48000)->Arg(44100)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Paused(benchmark::State& state) {
    const auto file = mf::make({.rate = 48000, .channels = 2, .samples = 480000});
    for (auto _ : state) {
        PulseRig pulse;
        auto player = start_player();
        std::string error;
        if (!play(*player, "bench", file, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        if (!wait_for([&] {
                const auto s = player->state();
                return s.playing && s.position_ms >= 500;
            })) {
            state.SkipWithError("the player did not start");
            return;
        }
        player->send(ss::Cmd{ss::Cmd::Pause{}});
        if (!wait_for([&] { return !player->state().playing; })) {
            state.SkipWithError("the player did not pause");
            return;
        }
        auto threads = watched();
        if (auto e = find_threads(threads); !e.empty()) {
            state.SkipWithError(e.c_str());
            return;
        }
        // The ring is full when the feeder's CPU stands still over 100 ms (it only tops it up).
        double last = thread_cpu_ns(threads[1].tid);
        if (!wait_for([&] {
                std::this_thread::sleep_for(100ms);
                const double now = thread_cpu_ns(threads[1].tid);
                return now - std::exchange(last, now) < 1e6;
            })) {
            state.SkipWithError("the feeder did not settle");
            return;
        }
        auto before = threads;
        sample(before);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(3s);  // the span measured
        auto after = threads;
        sample(after);
        const double span = seconds(Clock::now() - t0);
        for (std::size_t i = 0; i < threads.size(); ++i) {
            state.counters[std::string(threads[i].label) + "_wakes_per_s"] =
                static_cast<double>(after[i].switches - before[i].switches) / span;
        }
    }
}
BENCHMARK(BM_Paused)->Iterations(1)->Unit(benchmark::kSecond);

// One second of silence, then one second of 480 Hz (left) and 960 Hz (right) at 0.5, as AAC with
// an edit list exact to the frame, like the media rig's files.
fs::path silence_then_tone() {
    const fs::path target = mf::cache_dir() / "bench-silence-tone-48000-2ch-96000.m4a";
    if (fs::exists(target)) {
        return target;
    }
    const fs::path part = target.string() + ".part-" + std::to_string(::getpid());
    mf::run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "aevalsrc=exprs=0.5*sin(2*PI*480*t)*gte(t\\,1)|0.5*sin(2*PI*960*t)*gte(t\\,1)"
             ":s=48000:c=stereo:d=3",
             "-af", "atrim=end_sample=96000", "-c:a", "aac", "-movie_timescale", "48000", "-f",
             "mp4", part.string()});
    fs::rename(part, target);
    return target;
}

// The first frame in [from, to) of the monitor recording whose left sample is loud; none when
// there is none yet.
std::optional<std::uint64_t> first_loud(const fs::path& raw, std::uint64_t from,
                                        std::uint64_t to = ~std::uint64_t{0}) {
    std::ifstream in(raw, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from * 8));
    std::array<float, 2> frame{};
    for (std::uint64_t f = from; f < to && in.read(reinterpret_cast<char*>(frame.data()), 8); ++f) {
        if (std::abs(frame[0]) > 0.1f) {
            return f;
        }
    }
    return std::nullopt;
}

void BM_SeekToAudio(benchmark::State& state) {
    const auto file = silence_then_tone();
    const fs::path dir =
        fs::temp_directory_path() / ("tovra-seek-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (auto _ : state) {
        PulseRig pulse;
        const fs::path raw = dir / "monitor.raw";
        rig::PulseServer::Recording recording(pulse.server, raw);
        if (!recording.started()) {
            state.SkipWithError("parec recorded nothing");
            return;
        }
        auto player = start_player();
        std::string error;
        if (!play(*player, "bench", file, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::vector<double> ms;
        for (int n = 0; n < 8; ++n) {
            // Into the silence. The anchor is the recording's end once its last 200 ms are
            // quiet, which leaves most of the 900 ms of silence still to come.
            const std::uint64_t quiet = pulse.server.rate() / 5;
            const std::uint64_t sent = recording.bytes() / 8;
            player->send(ss::Cmd{ss::Cmd::Seek{100}});
            std::uint64_t from = 0;
            if (!wait_for([&] {
                    from = recording.bytes() / 8;
                    return from >= sent + quiet && !first_loud(raw, from - quiet, from);
                })) {
                error = "the silence did not reach the monitor";
                break;
            }
            player->send(ss::Cmd{ss::Cmd::Seek{1200}});
            std::optional<std::uint64_t> heard;
            if (!wait_for([&] { return (heard = first_loud(raw, from)).has_value(); }, 2s)) {
                error = "the seek was not heard within 2 s";
                break;
            }
            ms.push_back(1000.0 * static_cast<double>(*heard - from) / pulse.server.rate());
        }
        player.reset();
        recording.stop();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        double sum = 0;
        for (double v : ms) {
            sum += v;
        }
        state.counters["seek_ms_min"] = *std::min_element(ms.begin(), ms.end());
        state.counters["seek_ms_mean"] = sum / static_cast<double>(ms.size());
        state.counters["seek_ms_max"] = *std::max_element(ms.begin(), ms.end());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_SeekToAudio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
