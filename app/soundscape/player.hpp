#pragma once
// The soundscape player: one thread, "soundscape-player", that owns the loaded track and its
// audio output, driven by commands from an unbounded FIFO queue. After every command, and at
// least every 500 ms, it publishes its state to a shared copy and, when that changed or while a
// track plays, to the page as "soundscape://state".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "soundscape/loop_info.hpp"
#include "soundscape/source.hpp"

namespace tovra_app_lib::soundscape {

// The player thread's name (the kernel keeps its first 15 bytes).
inline constexpr std::string_view player_thread_name = "soundscape-player";
inline constexpr std::string_view state_event = "soundscape://state";
inline constexpr std::chrono::milliseconds publish_interval{500};
inline constexpr std::chrono::milliseconds output_latency{500};

// What to play: the catalogue id, the complete audio file in the cache and its loop points.
struct Track {
    std::string id;
    std::filesystem::path path;
    LoopInfo info;
};

// The queue's message.
struct Cmd {
    struct Play {
        Track track;
    };
    struct Pause {};
    struct Resume {};
    struct Seek {
        std::uint64_t position_ms = 0;
    };
    struct DeviceLost {};   // the output's device-error event
    struct SourceEnded {};  // any other output event
    struct Stop {};
    std::variant<Play, Pause, Resume, Seek, DeviceLost, SourceEnded, Stop> value;
};

// The payload of "soundscape://state" and the answer of soundscape_state.
struct PlayerState {
    std::optional<std::string> id;  // none: idle
    bool playing = false;
    std::uint64_t position_ms = 0;
    std::uint64_t duration_ms = 0;

    bool operator==(const PlayerState&) const = default;
    // {"id", "playing", "positionMs", "durationMs"} in this order.
    nlohmann::ordered_json to_json() const;
};

// Position arithmetic over the output's played-frames counter (truncating, unsigned 64-bit).
// The current loop frame: (played × loop rate ÷ max(device rate, 1) + start) mod max(length, 1).
std::uint64_t loop_frame(std::uint64_t played, std::uint32_t loop_rate, std::uint32_t device_rate,
                         std::uint64_t start, std::uint64_t length);
// The frame of a seek to `position_ms`, formed in 128 bits and passed on unreduced (the source and
// the position reduce it modulo the loop length); reduced here only where it exceeds 64 bits.
std::uint64_t seek_frame(std::uint64_t position_ms, std::uint32_t loop_rate, std::uint64_t length);
// A loop frame in milliseconds, truncated.
std::uint64_t position_ms(std::uint64_t frame, std::uint32_t loop_rate);
// The loop length rounded to the nearest millisecond.
std::uint64_t duration_ms(std::uint64_t length, std::uint32_t loop_rate);

// The command queue shared by the player handle, the thread and the output callbacks. It closes
// when the last Sender is gone; weak senders (the output callbacks') do not keep it open.
class CmdQueue {
  public:
    // False when the queue is closed.
    bool push(Cmd cmd);
    // The next command, waiting until `deadline`; none when it passed or the queue is closed and
    // empty. `closed` tells which.
    std::optional<Cmd> pop_until(std::chrono::steady_clock::time_point deadline, bool& closed);

    class Sender {
      public:
        explicit Sender(std::shared_ptr<CmdQueue> q);
        Sender(const Sender& other);
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        bool send(Cmd cmd) const { return queue_->push(std::move(cmd)); }
        // A sender that does not keep the queue open.
        std::shared_ptr<CmdQueue> weak() const { return queue_; }

      private:
        std::shared_ptr<CmdQueue> queue_;
    };

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Cmd> items_;
    std::size_t senders_ = 0;
    bool closed_ = false;
};

// What the player uses of the open audio output of a track.
class PlayerOutput {
  public:
    virtual ~PlayerOutput() = default;
    virtual std::expected<void, std::string> play() = 0;
    virtual std::expected<void, std::string> pause() = 0;
    // Frames played by the device since the output was opened (read without a lock).
    virtual std::uint64_t played_frames() const = 0;
    virtual std::uint32_t sample_rate() const = 0;
    // Ends the output and waits for its feeder thread.
    virtual void close() = 0;
};

// Opens the track's output at a loop frame (from the loop start); the output plays from the
// moment it is open and reports its events as Cmd::DeviceLost or Cmd::SourceEnded through the
// queue. An error text when the source or the device cannot be opened.
using Opener = std::function<std::expected<std::unique_ptr<PlayerOutput>, std::string>(
    const Track&, std::uint64_t frame, std::shared_ptr<CmdQueue>)>;

// Sends an event to every page; a failure is ignored.
using Emitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// The handle kept in Soundscapes: the sending end of the command queue and the shared state.
class Player {
  public:
    // Starts the thread "soundscape-player". Fatal when the thread cannot be created.
    static std::unique_ptr<Player> start(Emitter emit, Opener open);
    // Closes the queue and waits for the thread, which closes any open output.
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // A copy of the shared state.
    PlayerState state() const;
    // Queues a command; a failure to queue is ignored.
    void send(Cmd cmd) const { (void)sender_->send(std::move(cmd)); }

    struct Shared {
        mutable std::mutex mutex;
        PlayerState state;
    };

  private:
    Player(std::shared_ptr<CmdQueue> queue, std::shared_ptr<Shared> shared);

    std::optional<CmdQueue::Sender> sender_;  // reset at the end: the queue closes
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// The track's gapless loop source. Refused when the decoder's rate is not the loop's timescale:
// positions and seeks would count in the wrong unit.
std::expected<std::unique_ptr<Source>, std::string> open_track_source(const Track& track);

// The opener of the audio chain: the track's loop source at `frame`, played on the default
// device with a latency of 500 ms; the output's events reach the queue without keeping it open.
std::expected<std::unique_ptr<PlayerOutput>, std::string> open_output(
    const Track& track, std::uint64_t frame, std::shared_ptr<CmdQueue> queue);

}  // namespace tovra_app_lib::soundscape
