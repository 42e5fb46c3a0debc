// The audio output: the ring's size, the data callback's conversions and counting, and what the
// device receives through ALSA's file plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "soundscape/loop_info.hpp"
#include "soundscape/loop_source.hpp"
#include "soundscape/output.hpp"
#include "soundscape/output_ring.hpp"
#include "soundscape_audio.hpp"
#include "tovra/audio_rig/rig.hpp"
#include "tovra/log/log.hpp"
#include "tovra/media_fixtures/fixtures.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "tovra/test_support/wait.hpp"

// Allocations made by the thread that counts them.
namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

// Every unaligned form is replaced, so each pair of new and delete stays ours (the sanitizers
// check that they match).
namespace {
void* counted(std::size_t n) noexcept {
    if (counting) ++allocations;
    return std::malloc(n ? n : 1);
}
}  // namespace
void* operator new(std::size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return counted(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

using namespace tovra_app_lib::soundscape;
using namespace std::chrono_literals;
using soundscape_test::Events;
using soundscape_test::SineSource;
using tovra::audio_rig::AlsaConfig;
using tovra::test_support::wait_until;
namespace media = tovra::media_fixtures;

namespace {

TEST(OutputRing, CapacityFollowsLatencyRateAndChannels) {
    struct Case {
        std::chrono::nanoseconds latency;
        std::uint32_t rate;
        std::size_t channels, want;
    };
    for (const auto& c : std::vector<Case>{
             {500ms, 48000, 2, 48000},
             {500ms, 44100, 2, 44100},
             {500ms, 8000, 1, 4096},                // 4000 is below the floor
             {500ms + 999'999ns, 48000, 2, 48000},  // whole milliseconds only
             {1s, 192000, 6, 6 * 192000},
             {0ns, 48000, 0, 4096},  // at least one channel
         }) {
        auto got = ring_capacity(c.latency, c.rate, c.channels);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want) << c.rate << " " << c.channels;
    }
    // The longest latency there is: whole milliseconds times the rate, without a wrap.
    auto longest = ring_capacity(std::chrono::nanoseconds::max(), 192000, 8);
    ASSERT_TRUE(longest);
    EXPECT_EQ(*longest, 9'223'372'036'854ull * 192 * 8);
}

// The callback on `samples` in a ring, for a buffer of `n` samples of format F.
template <class T>
std::vector<T> callback(SampleFormat f, std::vector<float> samples, std::size_t channels,
                        std::size_t n, DeviceCounters& counters, SampleRing& ring) {
    ring.push(samples.data(), samples.size());
    std::vector<T> out(n, T(7));
    counting = true;
    allocations = 0;
    fill_device_buffer(ring, channels, f, out.data(), out.size(), counters);
    counting = false;
    EXPECT_EQ(allocations, 0) << format_name(f);  // the callback never allocates
    return out;
}

TEST(OutputCallback, ConvertsToEachFormatAndFillsSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in{0.5f, 1.0f, -1.5f, nan, 0.0f, -1.0f, 0.25f, -0.25f};
    DeviceCounters c;
    SampleRing ring(4096);
    // 8 samples in, a buffer of 10 on a stereo device: 4 frames, then one frame of silence.
    {
        auto f = callback<float>(SampleFormat::F32, in, 2, 10, c, ring);
        EXPECT_EQ(f[0], 0.5f);
        EXPECT_TRUE(std::isnan(f[3]));  // unchanged
        EXPECT_EQ(f[7], -0.25f);
        EXPECT_EQ(f[8], 0.0f);
        EXPECT_EQ(f[9], 0.0f);
    }
    EXPECT_EQ(callback<std::int16_t>(SampleFormat::I16, in, 2, 10, c, ring),
              (std::vector<std::int16_t>{16384, 32767, -32768, 0, 0, -32768, 8192, -8192, 0, 0}));
    EXPECT_EQ(
        callback<std::uint16_t>(SampleFormat::U16, in, 2, 10, c, ring),
        (std::vector<std::uint16_t>{49152, 65535, 0, 32768, 32768, 0, 40960, 24576, 32768, 32768}));
    EXPECT_EQ(callback<std::int32_t>(SampleFormat::I32, in, 2, 10, c, ring),
              (std::vector<std::int32_t>{1073741824, 2147483647, -2147483647 - 1, 0, 0,
                                         -2147483647 - 1, 536870912, -536870912, 0, 0}));
    EXPECT_EQ(c.played.load(), 4u * 4);
    EXPECT_EQ(c.dry.load(), 4u);  // each call ended in silence after sound
    // Truncation toward zero.
    EXPECT_EQ(to_i16(0.99999f), 32767);
    EXPECT_EQ(to_i16(-1.0f / 32768 * 1.5f), -1);
    EXPECT_EQ(to_i16(1.0f / 32768 * 1.5f), 1);
    EXPECT_EQ(to_i32(-1.0f), std::numeric_limits<std::int32_t>::min());
}

TEST(OutputCallback, TakesWholeFramesAndCountsOnlyThem) {
    DeviceCounters c;
    SampleRing ring(4096);
    // Three samples on a stereo device: one frame taken, one sample left for the next call.
    auto out = callback<float>(SampleFormat::F32, {0.1f, 0.2f, 0.3f}, 2, 8, c, ring);
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(c.played.load(), 1u);
    EXPECT_EQ(c.dry.load(), 1u);
    EXPECT_EQ(ring.read_available(), 1u);
    // An underrun: silence, no frame counted, one dry call.
    SampleRing empty(4096);
    EXPECT_EQ(callback<std::uint16_t>(SampleFormat::U16, {}, 2, 4, c, empty),
              (std::vector<std::uint16_t>(4, 32768)));
    EXPECT_EQ(c.played.load(), 1u);
    EXPECT_EQ(c.dry.load(), 2u);
    // A full buffer is not dry; silence before the first frame is the start, not a gap.
    (void)callback<float>(SampleFormat::F32, {0.1f, 0.2f}, 2, 2, c, empty);
    EXPECT_EQ(c.dry.load(), 2u);
    DeviceCounters fresh;
    (void)callback<float>(SampleFormat::F32, {}, 2, 4, fresh, empty);
    EXPECT_EQ(fresh.dry.load(), 0u);
    // A large buffer in one call (past the conversion block) still allocates nothing.
    std::vector<float> many(3000, 0.5f);
    auto big = callback<std::int16_t>(SampleFormat::I16, many, 2, 4000, c, empty);
    EXPECT_EQ(big[2999], 16384);
    EXPECT_EQ(big[3000], 0);
    EXPECT_EQ(c.played.load(), 2u + 1500);
}

std::unique_ptr<Source> loop_source(const std::filesystem::path& file) {
    auto info = loop_info::read(file);
    EXPECT_TRUE(info);
    auto s = LoopSource::open(file, info->start, info->frames);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return std::make_unique<LoopSource>(std::move(*s));
}

// A one-second loop at 44.1 kHz: the output resamples it to the device's 48 kHz.
std::filesystem::path one_second_loop() {
    return media::make(media::Recipe{.rate = 44100, .channels = 2, .samples = 44100});
}

TEST(OutputCapture, TheFilePluginReceivesThePipelinesOutputExactly) {
    tovra::test_support::TempDir dir("tovra-capture");
    const auto raw = dir.path / "f32.raw";
    AlsaConfig config(AlsaConfig::file_over_null(raw));
    const auto file = one_second_loop();
    Events events;
    auto out = Output::open(loop_source(file), 500ms, std::make_shared<std::atomic<bool>>(false),
                            events.callable());
    ASSERT_TRUE(out) << out.error();
    const auto& cfg = (*out)->config();
    EXPECT_EQ(cfg.format, SampleFormat::F32);
    EXPECT_EQ(cfg.channels, 2u);
    EXPECT_EQ(cfg.rate, 48000u);
    const std::uint64_t want = 3ull * cfg.rate;  // three passes of the loop, two seams
    ASSERT_TRUE(wait_until([&] { return (*out)->played_frames() >= want; }));
    (*out)->close();
    const auto played = (*out)->played_frames();

    auto reference = soundscape_test::pipeline_output(loop_source(file), cfg.rate, 2, played);
    auto captured = tovra::audio_rig::read_samples<float>(raw);
    // Every frame counted as played reached the device in order, sample for sample; the rest is
    // the silence of underruns (the null device takes frames faster than real time).
    const auto matched = soundscape_test::match_with_underruns(captured, reference, 2);
    EXPECT_GE(matched, static_cast<long long>(played));
    EXPECT_EQ(events.stream_failed + events.source_ended, 0);
}

TEST(OutputCapture, AnS16OnlyDeviceReceivesTheI16Conversion) {
    tovra::test_support::TempDir dir("tovra-capture");
    const auto raw = dir.path / "s16.raw";
    AlsaConfig config(AlsaConfig::file_over_s16(raw));
    const auto file = one_second_loop();
    Events events;
    auto out = Output::open(loop_source(file), 500ms, std::make_shared<std::atomic<bool>>(false),
                            events.callable());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)->config().format, SampleFormat::I16);
    const auto rate = (*out)->sample_rate();
    ASSERT_TRUE(wait_until([&] { return (*out)->played_frames() >= 3ull * rate; }));
    (*out)->close();
    const auto played = (*out)->played_frames();
    auto reference = soundscape_test::pipeline_output(loop_source(file), rate, 2, played);
    std::vector<std::int16_t> converted(reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) converted[i] = to_i16(reference[i]);
    auto captured = tovra::audio_rig::read_samples<std::int16_t>(raw);
    EXPECT_GE(soundscape_test::match_with_underruns(captured, converted, 2),
              static_cast<long long>(played));
}

TEST(OutputFeeder, AFailingSourceEndsTheFeederOnceAndCloseReturnsAtOnce) {
    tovra::test_support::TempDir dir("tovra-capture");
    AlsaConfig config(AlsaConfig::file_over_null(dir.path / "x.raw"));
    tovra::log::Capture logs;
    Events events;
    auto counters = std::make_shared<SineSource::Counters>();
    auto out = Output::open(std::make_unique<SineSource>(48000, counters, 3), 500ms,
                            std::make_shared<std::atomic<bool>>(false), events.callable());
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(wait_until([&] { return events.source_ended == 1; }));
    // The feeder is gone; the device plays what was left and then silence.
    ASSERT_TRUE(wait_until([] { return tovra::audio_rig::threads_named("audio-feeder").empty(); }));
    EXPECT_TRUE(wait_until([&] { return (*out)->played_frames() == 3u * 1024; }));
    (*out)->close();
    EXPECT_EQ(events.source_ended, 1);
    EXPECT_EQ(events.stream_failed, 0);
    const auto ended = logs.matching("audio source ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].field("error"), "the test source broke");
}

TEST(OutputOpen, AFailedOpenLeavesNoFeederBehind) {
    tovra::test_support::TempDir dir("tovra-capture");
    auto counters = std::make_shared<SineSource::Counters>();
    Events events;
    auto open = [&](std::uint32_t source_rate) {
        return Output::open(std::make_unique<SineSource>(source_rate, counters), 500ms,
                            std::make_shared<std::atomic<bool>>(false), events.callable());
    };
    {
        AlsaConfig config(AlsaConfig::file_over_null(dir.path / "x.raw"));
        auto zero = open(0);  // the resampler refuses a rate of 0
        ASSERT_FALSE(zero);
        EXPECT_FALSE(zero.error().empty());
        // 1 kHz into 48 kHz: one resampled chunk is more than half a second of ring.
        auto odd = open(1000);
        ASSERT_FALSE(odd);
        EXPECT_NE(odd.error().find("cannot hold one resampled chunk"), std::string::npos)
            << odd.error();
    }
    {
        // A pulse device whose server is not there.
        AlsaConfig config(AlsaConfig::pulse("unix:" + (dir.path / "nobody").string()));
        auto gone = open(48000);
        ASSERT_FALSE(gone);
    }
    EXPECT_TRUE(
        wait_until([&] { return tovra::audio_rig::threads_named("audio-feeder").empty(); }));
    EXPECT_EQ(counters->reads.load(), 0u);
    EXPECT_EQ(events.source_ended + events.stream_failed, 0);
}

TEST(OutputFeeder, ClosingAPausedOutputWithAFullRingTakesOneSleep) {
    tovra::test_support::TempDir dir("tovra-capture");
    AlsaConfig config(AlsaConfig::file_over_null(dir.path / "x.raw"));
    auto counters = std::make_shared<SineSource::Counters>();
    Events events;
    auto out = Output::open(std::make_unique<SineSource>(48000, counters), 500ms,
                            std::make_shared<std::atomic<bool>>(false), events.callable());
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE((*out)->pause());
    // Full: the ring has no room for another 1024-frame chunk, and the feeder sleeps.
    const auto capacity = *ring_capacity(500ms, 48000, 2);
    ASSERT_TRUE(wait_until([&] {
        return capacity - 2 * (counters->frames.load() - (*out)->played_frames()) < 2 * 1024;
    }));
    const auto start = std::chrono::steady_clock::now();
    (*out)->close();
    // One sleep, held to a hundred (a loaded ASan run took twenty): a close that waited for room
    // in the paused ring would never return, one that waited out its latency would take 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100 * feeder_sleep);
    EXPECT_TRUE(wait_until(
        [&] { return tovra::audio_rig::threads_named(std::string(feeder_thread_name)).empty(); }));
}

TEST(OutputOpen, DroppingAnOutputClosesIt) {
    tovra::test_support::TempDir dir("tovra-capture");
    AlsaConfig config(AlsaConfig::file_over_null(dir.path / "x.raw"));
    auto counters = std::make_shared<SineSource::Counters>();
    Events events;
    auto out = Output::open(std::make_unique<SineSource>(48000, counters), 500ms,
                            std::make_shared<std::atomic<bool>>(false), events.callable());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(tovra::audio_rig::threads_named(std::string(feeder_thread_name)).size(), 1u);
    EXPECT_EQ(tovra::audio_rig::threads_named(std::string(device_thread_name)).size(), 1u);
    out->reset();
    EXPECT_TRUE(wait_until(
        [&] { return tovra::audio_rig::threads_named(std::string(feeder_thread_name)).empty(); }));
    EXPECT_TRUE(wait_until(
        [&] { return tovra::audio_rig::threads_named(std::string(device_thread_name)).empty(); }));
    EXPECT_EQ(events.source_ended + events.stream_failed, 0);  // a closed output reports nothing
}

}  // namespace
