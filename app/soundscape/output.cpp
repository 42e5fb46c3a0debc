/*
 * Plays a Source on the default audio device through a Pipeline, a feeder thread and a SampleRing.
 * The feeder pushes resampled chunks whenever the ring has room for a whole one; the device
 * callback pops from the ring through fill_device_buffer, converting to the device's sample
 * format, padding with silence and counting played frames and dry callbacks. The ring, counters,
 * stop flag and event callback are shared by both threads. close sets the stop flag, pauses and
 * drops the stream so no callback runs, then joins the feeder.
 */
#include "soundscape/output.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "soundscape/output_ring.hpp"
#include "soundscape/pipeline.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::soundscape {

namespace {

constexpr std::string_view output_log = "tovra_app_lib::soundscape::output";
// The ring holds at least this many frames whatever the latency asked for.
constexpr std::size_t min_ring_frames = 4096;

template <class T, SampleFormat F>
void convert(const float* in, T* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (F == SampleFormat::I16)
            out[i] = to_i16(in[i]);
        else if constexpr (F == SampleFormat::U16)
            out[i] = to_u16(in[i]);
        else
            out[i] = to_i32(in[i]);
    }
}

// Writes k samples from the ring to `out` and silence to the rest of its n.
template <class T, SampleFormat F>
void take(SampleRing& ring, T* out, std::size_t k, std::size_t n, T silence) {
    if constexpr (F == SampleFormat::F32) {
        // Float devices take the ring's samples as they are.
        ring.pop(out, k);
    } else {
        // Converted through a small stack block: the callback allocates nothing.
        float block[512];
        // Pops at most one block at a time and converts what came out.
        for (std::size_t done = 0; done < k;) {
            const std::size_t m = ring.pop(block, std::min(k - done, std::size(block)));
            convert<T, F>(block, out + done, m);
            done += m;
        }
    }
    // The U16 silence, 32768, is the middle of its range.
    std::fill(out + k, out + n, silence);
}

}  // namespace

// 0.5 gives 16384; 1.0 and above give 32767, -1.0 and below -32768; NaN gives 0.
std::int16_t to_i16(float s) {
    if (std::isnan(s)) return 0;
    const float v = s * 32768.0f;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(v);  // truncated toward zero
}

// Flips the sign bit: -1.0 gives 0, 0.0 gives 32768.
std::uint16_t to_u16(float s) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16(s)) ^ 0x8000u);
}

// The float 2147483648 is 2^31, past int32's maximum, so it and above clamp; -2^31 fits, hence the
// strict test below.
std::int32_t to_i32(float s) {
    if (std::isnan(s)) return 0;
    const float v = s * 2147483648.0f;
    if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Device callback: `n` counts samples, all channels together.
void fill_device_buffer(SampleRing& ring, std::size_t channels, SampleFormat format, void* out,
                        std::size_t n, DeviceCounters& counters) {
    // Whole frames only: 1001 samples ready, n 1024 and 2 channels give k = 1000.
    const std::size_t k = std::min(ring.read_available(), n) / channels * channels;
    switch (format) {
        case SampleFormat::F32:
            take<float, SampleFormat::F32>(ring, static_cast<float*>(out), k, n, 0.0f);
            break;
        case SampleFormat::I16:
            take<std::int16_t, SampleFormat::I16>(ring, static_cast<std::int16_t*>(out), k, n, 0);
            break;
        case SampleFormat::U16:
            take<std::uint16_t, SampleFormat::U16>(ring, static_cast<std::uint16_t*>(out), k, n,
                                                   32768);
            break;
        case SampleFormat::I32:
            take<std::int32_t, SampleFormat::I32>(ring, static_cast<std::int32_t*>(out), k, n, 0);
            break;
    }
    // Silence before the first frame is the start, not a gap.
    if (k < n && (k > 0 || counters.played.load(std::memory_order_relaxed) > 0))
        counters.dry.fetch_add(1, std::memory_order_relaxed);
    // Counts the frames written this call.
    counters.played.fetch_add(k / channels, std::memory_order_seq_cst);
}

// Samples, not frames. 200 ms at 48000 Hz and 2 channels: 9600 frames, 19200 samples, above the
// minimum of 8192. A 128-bit count keeps the product from overflowing; a negative latency counts
// as 0.
std::expected<std::size_t, std::string> ring_capacity(std::chrono::nanoseconds latency,
                                                      std::uint32_t rate, std::size_t channels) {
    __extension__ using u128 = unsigned __int128;
    const auto ns = std::max<std::chrono::nanoseconds::rep>(latency.count(), 0);
    const u128 latency_ms = static_cast<u128>(ns / 1'000'000'000) * 1000 +
                            static_cast<u128>(ns % 1'000'000'000) / 1'000'000;
    const u128 ch = std::max<std::size_t>(channels, 1);
    const u128 want = std::max(ch * (latency_ms * rate / 1000), ch * min_ring_frames);
    // Refused when the ring's floats would need more bytes than size_t can count.
    if (want > std::numeric_limits<std::size_t>::max() / sizeof(float))
        return std::unexpected(std::string("audio ring too large"));
    return static_cast<std::size_t>(want);
}

struct Output::State {
    std::unique_ptr<AudioStream> stream;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<const OutputEventFn> on_event;
    std::unique_ptr<SampleRing> ring;
    DeviceCounters counters;
    std::thread feeder;
    StreamConfig config;

    // Read by underruns once the stream is gone.
    std::uint64_t device_underruns = 0;  // the stream's count, kept when it closes

    // Safe to call twice: a second call finds no stream and a joined feeder.
    void close() {
        stop->store(true);
        if (stream) {
            (void)stream->pause();  // the layer's loop has ended: the count is final
            device_underruns = stream->underruns();
        }
        stream.reset();  // its thread ends: no callback runs after this
        if (feeder.joinable()) feeder.join();
    }
};

namespace {

// The feeder thread's body: keeps the ring as full as one chunk allows, otherwise sleeps.
void feed(Pipeline pipeline, SampleRing& ring, std::shared_ptr<std::atomic<bool>> stop,
          std::shared_ptr<const OutputEventFn> on_event) {
    const std::size_t max_chunk = pipeline.max_chunk_samples();
    std::vector<float> chunk;
    chunk.reserve(max_chunk);
    while (!stop->load()) {
        // Waits until a whole chunk fits, so a push never needs to be split.
        if (ring.write_available() < max_chunk) {
            std::this_thread::sleep_for(feeder_sleep);
            continue;
        }
        if (auto r = pipeline.next_chunk(chunk); !r) {
            tovra::log::warn(output_log, "audio source ended", {{"error", r.error()}});
            break;
        }
        ring.push(chunk.data(), chunk.size());
    }
    // Set when the source ended on its own rather than being stopped.
    if (!stop->load()) (*on_event)(OutputEvent::SourceEnded);
}

}  // namespace

Output::Output(std::unique_ptr<State> state) : state_(std::move(state)) {}

Output::~Output() {
    close();
}

void Output::close() {
    if (state_) state_->close();
}

std::expected<void, std::string> Output::play() {
    return state_->stream->play();
}
std::expected<void, std::string> Output::pause() {
    return state_->stream->pause();
}
std::uint64_t Output::played_frames() const {
    return state_->counters.played.load();
}
// Dry callbacks plus the device's own underruns: live while the stream is open, the count saved by
// close after.
std::uint64_t Output::underruns() const {
    const auto& s = *state_;
    return s.counters.dry.load() + (s.stream ? s.stream->underruns() : s.device_underruns);
}
std::uint32_t Output::sample_rate() const {
    return state_->config.rate;
}
const StreamConfig& Output::config() const {
    return state_->config;
}

std::expected<std::unique_ptr<Output>, std::string> Output::open(
    std::unique_ptr<Source> source, std::chrono::nanoseconds latency,
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const OutputEventFn> on_event) {
    auto stream = AudioStream::open_default();
    if (!stream) return std::unexpected(std::move(stream.error()));
    auto s = std::make_unique<State>();
    s->stream = std::move(*stream);
    s->stop = std::move(stop);
    s->on_event = std::move(on_event);
    s->config = s->stream->config();
    // At least one channel, so the ring and frame counts never divide by zero.
    const std::size_t channels = std::max<std::uint32_t>(s->config.channels, 1);

    auto pipeline = Pipeline::create(std::move(source), s->config.rate, channels);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    auto capacity = ring_capacity(latency, s->config.rate, channels);
    if (!capacity) return std::unexpected(std::move(capacity.error()));
    // A ring smaller than one chunk would never be written: the device would play silence.
    if (*capacity < pipeline->max_chunk_samples())
        return std::unexpected("the output's buffer (" + std::to_string(*capacity) +
                               " samples) cannot hold one resampled chunk (" +
                               std::to_string(pipeline->max_chunk_samples()) + " samples)");
    try {
        // The ring is allocated here, and a failed allocation is returned as an error text.
        s->ring = std::make_unique<SampleRing>(*capacity);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("audio ring too large"));
    }

    try {
        // The ring is captured by reference: State owns it and close joins the thread before State
        // can go.
        s->feeder =
            std::thread([p = std::move(*pipeline), &ring = *s->ring, stop = s->stop,
                         ev = s->on_event]() mutable { feed(std::move(p), ring, stop, ev); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    const std::string feeder_name(feeder_thread_name);
    ::pthread_setname_np(s->feeder.native_handle(), feeder_name.c_str());

    // The callback keeps a plain pointer: State outlives the stream, which close drops before
    // anything else.
    State* st = s.get();
    auto built = st->stream->build(
        [st, channels](void* out, std::size_t n) {
            fill_device_buffer(*st->ring, channels, st->config.format, out, n, st->counters);
        },
        [ev = st->on_event](const std::string& error) {
            tovra::log::warn(output_log, "audio output error", {{"error", error}});
            (*ev)(OutputEvent::StreamFailed);
        });
    if (built) built = st->stream->play();
    // On failure close stops and joins the feeder already started.
    if (!built) {
        st->close();
        return std::unexpected(std::move(built.error()));
    }
    tovra::log::info(output_log, "audio output open",
                     {{"out_rate", std::to_string(st->config.rate)},
                      {"channels", std::to_string(channels)},
                      {"format", std::string(format_name(st->config.format))}});
    return std::unique_ptr<Output>(new Output(std::move(s)));
}

}  // namespace tovra_app_lib::soundscape
