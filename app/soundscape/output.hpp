#pragma once
// Plays a Source on the default audio device: a feeder thread, "audio-feeder", pulls chunks
// through a Pipeline into a lock-free sample ring; the device's callback takes whole frames from
// the ring, converts them to the device's format and counts them. The owner (the player) pauses
// and resumes the stream, reads the played-frames counter and learns of a failed stream or an
// ended source through OutputEvent.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "soundscape/audio_stream.hpp"
#include "soundscape/player.hpp"
#include "soundscape/source.hpp"

namespace tovra_app_lib::soundscape {

enum class OutputEvent {
    StreamFailed = 0,  // the stream reported an error
    SourceEnded = 1,   // the feeder stopped because the pipeline failed
};

// Called from the feeder and from the audio layer's thread.
using OutputEventFn = std::function<void(OutputEvent)>;

inline constexpr std::string_view feeder_thread_name = "audio-feeder";
// How long the feeder sleeps when the ring has no room for a chunk.
inline constexpr std::chrono::milliseconds feeder_sleep{5};

// The ring's capacity in samples: max(channels × ⌊latency_ms × rate / 1000⌋, channels × 4096),
// formed in 128 bits; an error text when that cannot be held in memory.
std::expected<std::size_t, std::string> ring_capacity(std::chrono::nanoseconds latency,
                                                      std::uint32_t rate, std::size_t channels);

class Output final : public PlayerOutput {
  public:
    // Plays from the moment it returns. `stop` starts false; true asks the feeder to end.
    static std::expected<std::unique_ptr<Output>, std::string> open(
        std::unique_ptr<Source> source, std::chrono::nanoseconds latency,
        std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const OutputEventFn> on_event);

    // Closes: no feeder outlives its output.
    ~Output() override;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::expected<void, std::string> play() override;
    std::expected<void, std::string> pause() override;
    std::uint64_t played_frames() const override;
    std::uint32_t sample_rate() const override;
    // Sets stop, ends the stream, waits for the feeder however it ended. Idempotent.
    void close() override;

    const StreamConfig& config() const;
    // Times the device was left without audio once sound had begun: the ring ran dry, or the
    // device itself underran and was restarted.
    std::uint64_t underruns() const;

    struct State;

  private:
    explicit Output(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tovra_app_lib::soundscape
