/*
 * Plays audio through the default ALSA device on a thread of its own. open_default opens the
 * device without blocking and fixes the format, channel count, rate and period. build sizes a
 * one-period buffer, collects the device's poll descriptors plus an eventfd, and starts the thread
 * paused. play and pause change want_playing under the mutex and wait for the thread to
 * acknowledge through in_loop. The thread asks the data callback for one period at a time, writes
 * it, polls while the device is full, and recovers from underruns and suspends. Any other error
 * goes through fail once and ends the thread. The destructor sets quit, wakes the thread, joins it
 * and closes the device.
 */
#include "soundscape/audio_stream.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tovra_app_lib::soundscape {

namespace {

// Our default buffer: short enough for a prompt pause and seek, long enough to ride out a busy
// moment of the machine.
constexpr unsigned buffer_us = 100'000;
// A period of 25 ms is requested, which is four periods per requested buffer. The device may grant
// other values.
constexpr unsigned period_us = 25'000;
// After 200 ms with no readiness, wait_ready returns and the thread writes again.
constexpr int stall_ms = 200;

std::string alsa_text(std::string_view what, int err) {
    return std::string(what) + ": " + snd_strerror(err);
}

// The ALSA names used here are the native-endian formats. The final return is reached only for a
// value outside the enum.
snd_pcm_format_t alsa_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32:
            return SND_PCM_FORMAT_FLOAT;
        case SampleFormat::I16:
            return SND_PCM_FORMAT_S16;
        case SampleFormat::I32:
            return SND_PCM_FORMAT_S32;
        case SampleFormat::U16:
            return SND_PCM_FORMAT_U16;
    }
    return SND_PCM_FORMAT_UNKNOWN;
}

// 16-bit formats take 2 bytes per sample; F32 and I32 take 4. This sets the frame size and the
// buffer size.
std::size_t sample_bytes(SampleFormat f) {
    return f == SampleFormat::I16 || f == SampleFormat::U16 ? 2 : 4;
}

}  // namespace

std::string_view format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::U16:
            return "U16";
    }
    return "?";
}

// Owned by AudioStream. After build, pcm, buffer and fds are used only by the thread; the flags
// and failure are shared with the callers under mutex and signalled through changed.
struct AudioStream::State {
    snd_pcm_t* pcm = nullptr;
    StreamConfig config;
    // The period in frames, read back from the device after configuration.
    snd_pcm_uframes_t period = 0;
    int wake = -1;  // eventfd: pulls the thread out of its poll for pause and shutdown
    std::vector<unsigned char> buffer;
    // The device's descriptors, with the wake eventfd in the last slot.
    std::vector<pollfd> fds;

    DataFn data;
    ErrorFn error;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    bool want_playing = false;
    bool quit = false;
    bool in_loop = false;  // the thread's acknowledgement of want_playing
    // Once set, failed stays set: the thread has returned, and play and pause answer with failure.
    bool failed = false;
    std::string failure;
    // Atomic because underruns() reads it without the mutex.
    std::atomic<std::uint64_t> underruns{0};

    // quit is set under the lock. notify wakes a paused thread, and poke wakes one blocked in
    // poll. The join comes before snd_pcm_close because the thread uses the device until it
    // returns.
    ~State() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(mutex);
                quit = true;
            }
            changed.notify_all();
            poke();
            thread.join();
        }
        if (pcm) snd_pcm_close(pcm);
        if (wake >= 0) ::close(wake);
    }

    // Adds 1 to the eventfd counter, which makes its descriptor readable.
    void poke() const {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // Reading an eventfd returns its counter and resets it to zero. The descriptor is
    // non-blocking, so an empty counter does not block.
    void drain_wake() const {
        std::uint64_t v;
        (void)!::read(wake, &v, sizeof v);
    }

    // Waits until the device may take frames or someone pokes; an error text when the device
    // reports one.
    std::optional<std::string> wait_ready() {
        // The wake descriptor's index, which is also the number of device descriptors.
        const int n = static_cast<int>(fds.size()) - 1;
        for (;;) {
            // Some plug-ins never wake their poll when the server goes away: a stalled device
            // is written again after a while, which then reports the error.
            const int n_ready = ::poll(fds.data(), fds.size(), stall_ms);
            if (n_ready < 0) {
                if (errno == EINTR) continue;
                return std::system_category().message(errno);
            }
            // A timeout, a poke or a ready device all return nothing. Any device error then
            // surfaces from the next write.
            if (n_ready == 0) return std::nullopt;
            // The wake is checked before the device, so a pause or shutdown takes effect even
            // while the device is also ready.
            if (fds[n].revents & POLLIN) {
                drain_wake();
                return std::nullopt;
            }
            unsigned short revents = 0;
            // ALSA descriptors need translating into playback events, and only the first n belong
            // to the device.
            if (int e = snd_pcm_poll_descriptors_revents(pcm, fds.data(), n, &revents); e < 0)
                return alsa_text("poll", e);
            // POLLERR, POLLHUP and POLLNVAL also return, so the following snd_pcm_writei reports
            // the device's error.
            if (revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) return std::nullopt;
        }
    }

    // Clearing in_loop and notifying releases any play or pause that is waiting. The error
    // callback runs outside the lock. Every caller returns from run right after, so it is called
    // once.
    void fail(std::string text) {
        {
            std::lock_guard lock(mutex);
            failed = true;
            failure = text;
            in_loop = false;
        }
        changed.notify_all();
        error(text);
    }

    void run() {
        // For example, 2 channels of F32 make an 8-byte frame; a granted period of 1200 frames
        // makes 2400 samples and a buffer of 9600 bytes.
        const std::size_t frame_bytes = config.channels * sample_bytes(config.format);
        const std::size_t samples = period * config.channels;
        snd_pcm_uframes_t pending = 0, offset = 0;
        bool running = false;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                // On pause, the queued frames are dropped and pending is cleared, so playback
                // resumes with a fresh period. Clearing in_loop acknowledges the pause to pause().
                if (!want_playing && !quit) {
                    if (running) snd_pcm_drop(pcm);  // pause drops what is queued
                    running = false;
                    pending = 0;
                    in_loop = false;
                    changed.notify_all();
                    changed.wait(lock, [&] { return want_playing || quit; });
                }
                if (quit) return;
                // Setting in_loop acknowledges play() once per start.
                if (!in_loop) {
                    in_loop = true;
                    changed.notify_all();
                }
            }
            // snd_pcm_prepare is needed on the first run and after each drop before snd_pcm_writei
            // accepts frames.
            if (!running) {
                if (int r = snd_pcm_prepare(pcm); r < 0) return fail(alsa_text("prepare", r));
                running = true;
            }
            // The callback is asked for a new period only after the previous one is fully written;
            // a partial write continues from offset.
            if (pending == 0) {
                data(buffer.data(), samples);
                pending = period;
                offset = 0;
            }
            const snd_pcm_sframes_t r =
                snd_pcm_writei(pcm, buffer.data() + offset * frame_bytes, pending);
            if (r >= 0) {
                pending -= static_cast<snd_pcm_uframes_t>(r);
                offset += static_cast<snd_pcm_uframes_t>(r);
                // A full write loops straight back for the next period. A partial write means the
                // device is full, so the thread waits for room.
                if (pending != 0)
                    if (auto e = wait_ready()) return fail(*e);
            } else if (r == -EAGAIN) {
                if (auto e = wait_ready()) return fail(*e);
            } else if (r == -EPIPE) {
                // An underrun: start again with the same frames.
                underruns.fetch_add(1, std::memory_order_relaxed);
                if (int e = snd_pcm_prepare(pcm); e < 0) return fail(alsa_text("underrun", e));
            } else if (r == -ESTRPIPE) {
                int e;
                while ((e = snd_pcm_resume(pcm)) == -EAGAIN)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (e < 0 && (e = snd_pcm_prepare(pcm)) < 0) return fail(alsa_text("resume", e));
            } else {
                return fail(alsa_text("write", static_cast<int>(r)));
            }
        }
    }
};

AudioStream::AudioStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioStream::~AudioStream() = default;

const StreamConfig& AudioStream::config() const {
    return state_->config;
}

// The device is opened non-blocking, so snd_pcm_writei answers EAGAIN instead of blocking and the
// thread can wait in poll together with the wake eventfd. ENOENT and ENODEV are reported as "no
// output device".
std::expected<std::unique_ptr<AudioStream>, std::string> AudioStream::open_default() {
    auto s = std::make_unique<State>();
    if (int r = snd_pcm_open(&s->pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        r < 0) {
        s->pcm = nullptr;
        if (r == -ENOENT || r == -ENODEV) return std::unexpected(std::string("no output device"));
        return std::unexpected(alsa_text("open default", r));
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // On any early return, `s` frees the State, and its destructor closes the device; no thread
    // has been started yet.
    auto fail = [](std::string_view what, int r) { return std::unexpected(alsa_text(what, r)); };
    if (int r = snd_pcm_hw_params_any(s->pcm, hw); r < 0) return fail("configuration", r);
    if (int r = snd_pcm_hw_params_set_access(s->pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); r < 0)
        return fail("interleaved access", r);
    bool have_format = false;
    // The first format the device accepts, in this order, becomes the stream's format.
    for (auto f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::U16}) {
        if (snd_pcm_hw_params_test_format(s->pcm, hw, alsa_format(f)) == 0) {
            s->config.format = f;
            have_format = true;
            break;
        }
    }
    if (!have_format) {
        // Name the device's own format, as the output would have to convert to it.
        constexpr std::array<std::pair<snd_pcm_format_t, const char*>, 5> others{
            {{SND_PCM_FORMAT_S8, "I8"},
             {SND_PCM_FORMAT_U8, "U8"},
             {SND_PCM_FORMAT_U32, "U32"},
             {SND_PCM_FORMAT_FLOAT64, "F64"},
             {SND_PCM_FORMAT_S24, "I24"}}};
        for (auto [f, name] : others)
            if (snd_pcm_hw_params_test_format(s->pcm, hw, f) == 0)
                return std::unexpected("unsupported sample format " + std::string(name));
        return std::unexpected(std::string("unsupported sample format"));
    }
    if (int r = snd_pcm_hw_params_set_format(s->pcm, hw, alsa_format(s->config.format)); r < 0)
        return fail("sample format", r);
    unsigned channels = 2;
    // set_channels_near and set_rate_near write the accepted values back into channels and rate.
    if (int r = snd_pcm_hw_params_set_channels_near(s->pcm, hw, &channels); r < 0)
        return fail("channels", r);
    unsigned rate = 48000;
    int dir = 0;
    if (int r = snd_pcm_hw_params_set_rate_near(s->pcm, hw, &rate, &dir); r < 0)
        return fail("sample rate", r);
    // The buffer and period times are only requests, and failures are ignored. The real period
    // size is read back after snd_pcm_hw_params.
    unsigned buffer = buffer_us, period = period_us;
    dir = 0;
    (void)snd_pcm_hw_params_set_buffer_time_near(s->pcm, hw, &buffer, &dir);
    dir = 0;
    (void)snd_pcm_hw_params_set_period_time_near(s->pcm, hw, &period, &dir);
    if (int r = snd_pcm_hw_params(s->pcm, hw); r < 0) return fail("configuration", r);
    snd_pcm_uframes_t frames = 0;
    dir = 0;
    // A period of zero frames is reported as EINVAL.
    if (int r = snd_pcm_hw_params_get_period_size(hw, &frames, &dir); r < 0 || frames == 0)
        return fail("period size", r < 0 ? r : -EINVAL);
    s->config.channels = std::max(channels, 1u);
    s->config.rate = rate;
    s->period = frames;

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if (int r = snd_pcm_sw_params_current(s->pcm, sw); r < 0) return fail("software setup", r);
    // Start as soon as one period is in, wake when one period has room.
    (void)snd_pcm_sw_params_set_start_threshold(s->pcm, sw, frames);
    (void)snd_pcm_sw_params_set_avail_min(s->pcm, sw, frames);
    if (int r = snd_pcm_sw_params(s->pcm, sw); r < 0) return fail("software setup", r);
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<AudioStream>(new AudioStream(std::move(s)));
}

std::expected<void, std::string> AudioStream::build(DataFn data, ErrorFn error) {
    auto& s = *state_;
    s.data = std::move(data);
    s.error = std::move(error);
    // One period of interleaved samples, the size the data callback fills on each call.
    s.buffer.assign(s.period * s.config.channels * sample_bytes(s.config.format), 0);
    const int n = snd_pcm_poll_descriptors_count(s.pcm);
    if (n < 0) return std::unexpected(alsa_text("poll descriptors", n));
    s.fds.resize(static_cast<std::size_t>(n) + 1);
    if (int r = snd_pcm_poll_descriptors(s.pcm, s.fds.data(), static_cast<unsigned>(n)); r < 0)
        return std::unexpected(alsa_text("poll descriptors", r));
    s.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wake < 0) return std::unexpected(std::system_category().message(errno));
    // The wake descriptor goes last, at the index wait_ready computes as n.
    s.fds[static_cast<std::size_t>(n)] = pollfd{s.wake, POLLIN, 0};
    try {
        // The thread holds a reference to the State, which the unique_ptr keeps at a fixed address
        // until the destructor joins. With want_playing false, run starts by waiting, so the
        // stream is built paused.
        s.thread = std::thread([&s] { s.run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    const std::string name(device_thread_name);
    ::pthread_setname_np(s.thread.native_handle(), name.c_str());
    return {};
}

std::expected<void, std::string> AudioStream::play() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.failed) return std::unexpected(s.failure);
    if (!s.thread.joinable()) return std::unexpected(std::string("stream not built"));
    s.want_playing = true;
    s.changed.notify_all();
    // play waits for the thread to enter the loop, or for a failure such as a failed
    // snd_pcm_prepare, and returns that failure's text.
    s.changed.wait(lock, [&] { return s.in_loop || s.failed; });
    if (s.failed) return std::unexpected(s.failure);
    return {};
}

std::uint64_t AudioStream::underruns() const {
    return state_->underruns.load(std::memory_order_relaxed);
}

std::expected<void, std::string> AudioStream::pause() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.failed) return std::unexpected(s.failure);
    if (!s.thread.joinable()) return std::unexpected(std::string("stream not built"));
    s.want_playing = false;
    // The poke pulls a thread that is blocked in poll back to the top of its loop, where it sees
    // the pause. A failure in the meantime also ends the wait.
    s.poke();
    s.changed.wait(lock, [&] { return !s.in_loop || s.failed; });
    return {};
}

}  // namespace tovra_app_lib::soundscape
