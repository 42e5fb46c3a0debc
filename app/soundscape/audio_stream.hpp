#pragma once
// The audio layer under the output: the default ALSA playback device in a configuration of our
// own and a thread of the layer that asks a data callback for one period at a time and writes it
// to the device. Play and pause start and stop that loop; pausing drops what the device holds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovra_app_lib::soundscape {

enum class SampleFormat { F32, I16, I32, U16 };

std::string_view format_name(SampleFormat f);

struct StreamConfig {
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// The layer's thread name.
inline constexpr std::string_view device_thread_name = "audio-device";

class AudioStream {
  public:
    // Fills `samples` interleaved samples of the configured format at `buffer`. Runs on the
    // layer's thread; it must not wait or allocate.
    using DataFn = std::function<void(void* buffer, std::size_t samples)>;
    // A device error with the layer's text; called at most once per stream.
    using ErrorFn = std::function<void(const std::string& error)>;

    // Opens "default" and configures it: 2 channels if accepted else the nearest count, 48000 Hz
    // if accepted else the nearest rate, the first of F32, I16, I32, U16 that it takes.
    static std::expected<std::unique_ptr<AudioStream>, std::string> open_default();

    ~AudioStream();  // stops the thread and closes the device
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    const StreamConfig& config() const;

    // Starts the layer's thread, paused. The callbacks must outlive the stream.
    std::expected<void, std::string> build(DataFn data, ErrorFn error);
    // Returns once the thread runs the loop, or the layer's text when the stream has failed.
    std::expected<void, std::string> play();
    // Returns once the thread has left the loop: no data callback runs until the next play.
    std::expected<void, std::string> pause();
    // Underruns the device reported, each answered by a restart.
    std::uint64_t underruns() const;

    struct State;

  private:
    explicit AudioStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tovra_app_lib::soundscape
