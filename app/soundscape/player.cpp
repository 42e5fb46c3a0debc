/*
 * Runs the soundscape player. Player::start spawns a thread whose Thread object pops commands from
 * the CmdQueue and applies each to the single Active track and its output. After every wake-up it
 * publishes a PlayerState to the shared copy and the page. Seek and a lost device both close the
 * output and open a new one at a computed loop frame, since PlayerOutput has no seek of its own.
 * The queue closes when its last counted Sender is destroyed, which ends the loop and closes the
 * output; the free functions convert between device frames, loop frames and milliseconds.
 */
#include "soundscape/player.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "soundscape/loop_source.hpp"
#include "soundscape/output.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::soundscape {

namespace {

constexpr std::string_view player_log = "tovra_app_lib::soundscape";

// The loaded track, owned by the player thread alone.
struct Active {
    Track track;
    std::unique_ptr<PlayerOutput> output;
    std::uint64_t start = 0;  // loop frame at which this output was opened
    // Mirrors the last successful play or pause request; outputs start playing, so open sets it
    // true.
    bool playing = false;
};

class Thread {
  public:
    Thread(std::shared_ptr<CmdQueue> queue, std::shared_ptr<Player::Shared> shared, Emitter emit,
           Opener open)
        : queue_(std::move(queue)),
          shared_(std::move(shared)),
          emit_(std::move(emit)),
          open_(std::move(open)) {}

    // Wakes at least every publish_interval, so positions are published while nothing is sent. It
    // leaves only when the queue is closed and empty, so commands queued before the close are
    // still applied.
    void run() {
        for (;;) {
            bool closed = false;
            auto cmd =
                queue_->pop_until(std::chrono::steady_clock::now() + publish_interval, closed);
            if (closed) break;
            if (cmd) apply(std::move(*cmd));
            publish();
        }
        // Closing waits for the output's feeder, so no feeder outlives this thread.
        if (active_) active_->output->close();
        active_.reset();
    }

  private:
    // On failure the text is kept in error_ for the caller's log and nullopt is returned, leaving
    // the player idle.
    std::optional<Active> open(const Track& t, std::uint64_t frame) {
        auto output = open_(t, frame, queue_);
        if (!output) {
            error_ = std::move(output.error());
            return std::nullopt;
        }
        tovra::log::info(player_log, "soundscape playing",
                         {{"id", t.id}, {"start", std::to_string(frame)}});
        return Active{t, std::move(*output), frame, true};
    }

    // Example: 96000 frames played on a 48000 Hz device, a 44100 loop rate, start 0 and a
    // 441000-frame loop give loop frame 88200, published as 2000 ms.
    std::uint64_t current_frame() const {
        const auto& a = *active_;
        return loop_frame(a.output->played_frames(), a.track.info.rate, a.output->sample_rate(),
                          a.start, a.track.info.frames);
    }

    void drop_active() {
        active_->output->close();
        active_.reset();
    }

    void apply(Cmd cmd) {
        std::visit([this](auto& c) { on(c); }, cmd.value);
    }

    void on(Cmd::Play& c) {
        if (active_ && active_->track.id == c.track.id) {
            // The loaded track again: resumed if paused, never restarted.
            if (!active_->playing && active_->output->play()) active_->playing = true;
            return;
        }
        // Any other track replaces the loaded one from its loop start. The old output is closed
        // first, so its feeder has ended before the new output opens.
        if (active_) drop_active();
        active_ = open(c.track, 0);
        if (!active_) tovra::log::warn(player_log, "soundscape output failed", {{"error", error_}});
    }
    void on(Cmd::Pause&) {
        if (!active_ || !active_->playing) return;
        (void)active_->output->pause();
        active_->playing = false;
    }
    void on(Cmd::Resume&) {
        if (!active_ || active_->playing) return;
        if (active_->output->play()) active_->playing = true;
    }
    void on(Cmd::Seek& c) {
        if (!active_) return;
        const std::uint64_t frame =
            seek_frame(c.position_ms, active_->track.info.rate, active_->track.info.frames);
        const bool was_playing = active_->playing;
        // Copied because drop_active destroys the Active that holds the track.
        Track track = active_->track;
        drop_active();
        active_ = open(track, frame);
        if (!active_) {
            tovra::log::warn(player_log, "soundscape seek failed", {{"error", error_}});
            return;
        }
        // The new output starts playing, so a paused player pauses it at once and stays paused.
        if (!was_playing) {
            (void)active_->output->pause();
            active_->playing = false;
        }
    }
    void on(Cmd::DeviceLost&) {
        if (!active_) return;
        tovra::log::info(player_log, "soundscape output device lost, paused");
        // Read before drop_active, since the frame comes from the old output's played counter.
        const std::uint64_t frame = current_frame();
        Track track = active_->track;
        drop_active();
        active_ = open(track, frame);  // the default device, anew
        // If reopening fails the player goes idle; otherwise it waits paused for a Resume.
        if (!active_) return;
        (void)active_->output->pause();
        active_->playing = false;
    }
    // Queued by the output's event callback when its feeder stops; the track is unloaded, not
    // reopened.
    void on(Cmd::SourceEnded&) {
        if (!active_) return;
        tovra::log::warn(player_log, "soundscape source failed, stopped",
                         {{"id", active_->track.id}});
        drop_active();
    }
    void on(Cmd::Stop&) {
        if (!active_) return;
        tovra::log::info(player_log, "soundscape stopped", {{"id", active_->track.id}});
        drop_active();
    }

    // Idle leaves every field at its default: no id, not playing, 0 ms.
    void publish() {
        PlayerState now;
        if (active_) {
            const auto& info = active_->track.info;
            now.id = active_->track.id;
            now.playing = active_->playing;
            now.position_ms = position_ms(current_frame(), info.rate);
            now.duration_ms = duration_ms(info.frames, info.rate);
        }
        bool changed;
        {
            std::lock_guard lock(shared_->mutex);
            changed = !(shared_->state == now);
            shared_->state = now;
        }
        // A playing track is emitted even when unchanged, carrying the advancing position. The
        // emitter runs after the lock is released, so state() callers are not held up by it.
        if ((changed || now.playing) && emit_) emit_(state_event, now.to_json());
    }

    std::shared_ptr<CmdQueue> queue_;
    std::shared_ptr<Player::Shared> shared_;
    Emitter emit_;
    Opener open_;
    std::optional<Active> active_;
    std::string error_;  // of the last failed open
};

}  // namespace

nlohmann::ordered_json PlayerState::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
    j["playing"] = playing;
    j["positionMs"] = position_ms;
    j["durationMs"] = duration_ms;
    return j;
}

// Example: 4800 played at 48000 Hz, loop rate 44100, start 440000, length 441000: 4800 × 44100 ÷
// 48000 = 4410, plus 440000 gives 444410, mod 441000 gives 3410.
std::uint64_t loop_frame(std::uint64_t played, std::uint32_t loop_rate, std::uint32_t device_rate,
                         std::uint64_t start, std::uint64_t length) {
    // Zero rates and lengths become 1, so neither division can be by zero.
    const std::uint64_t device = std::max<std::uint64_t>(device_rate, 1);
    const std::uint64_t loop = std::max<std::uint64_t>(length, 1);
    // A seek's start may lie far past the loop; reduced first, the sum cannot wrap.
    return (played * loop_rate / device + start % loop) % loop;
}

std::uint64_t seek_frame(std::uint64_t position_ms, std::uint32_t loop_rate, std::uint64_t length) {
    // 128 bits: any u64 reaches the command, and the product must not wrap.
    __extension__ using u128 = unsigned __int128;
    // Example: 2000 ms at 44100 gives frame 88200, returned as is even when it lies past the
    // loop's end.
    const u128 frame = static_cast<u128>(position_ms) * loop_rate / 1000;
    if (frame <= std::numeric_limits<std::uint64_t>::max())
        return static_cast<std::uint64_t>(frame);
    return static_cast<std::uint64_t>(frame % std::max<std::uint64_t>(length, 1));
}

std::uint64_t position_ms(std::uint64_t frame, std::uint32_t loop_rate) {
    // Truncates: frame 88199 at 44100 gives 1999 ms.
    return frame * 1000 / std::max<std::uint64_t>(loop_rate, 1);
}

std::uint64_t duration_ms(std::uint64_t length, std::uint32_t loop_rate) {
    // Adding half the rate rounds: 44123 frames at 44100 give 1001 ms, where truncation would give
    // 1000.
    return (length * 1000 + loop_rate / 2) / std::max<std::uint64_t>(loop_rate, 1);
}

bool CmdQueue::push(Cmd cmd) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(cmd));
    }
    // Notified after the lock is released, so the woken thread need not wait for it.
    ready_.notify_one();
    return true;
}

std::optional<Cmd> CmdQueue::pop_until(std::chrono::steady_clock::time_point deadline,
                                       bool& closed) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return !items_.empty() || closed_; });
    // closed is true only when nothing remains, so commands pushed before the close are still
    // delivered.
    closed = items_.empty() && closed_;
    if (items_.empty()) return std::nullopt;
    Cmd cmd = std::move(items_.front());
    items_.pop_front();
    return cmd;
}

// Every Sender, copies included, counts in senders_. A bare shared_ptr to the queue does not
// count, which is what makes a sender weak.
CmdQueue::Sender::Sender(std::shared_ptr<CmdQueue> q) : queue_(std::move(q)) {
    std::lock_guard lock(queue_->mutex_);
    ++queue_->senders_;
}

CmdQueue::Sender::Sender(const Sender& other) : Sender(other.queue_) {}

// The last counted sender closes the queue and wakes every waiter; later pushes return false.
CmdQueue::Sender::~Sender() {
    {
        std::lock_guard lock(queue_->mutex_);
        if (--queue_->senders_ != 0) return;
        queue_->closed_ = true;
    }
    queue_->ready_.notify_all();
}

// The in-place sender is the handle's one counted sender. The thread and the outputs' callbacks
// hold the queue only by shared_ptr.
Player::Player(std::shared_ptr<CmdQueue> queue, std::shared_ptr<Shared> shared)
    : sender_(std::in_place, std::move(queue)), shared_(std::move(shared)) {}

std::unique_ptr<Player> Player::start(Emitter emit, Opener open) {
    auto queue = std::make_shared<CmdQueue>();
    auto shared = std::make_shared<Shared>();
    std::unique_ptr<Player> player(new Player(queue, shared));
    try {
        // The Thread object is moved into the lambda, so the spawned thread owns it and the output
        // it holds.
        player->thread_ = std::thread([body = Thread(queue, shared, std::move(emit),
                                                     std::move(open))]() mutable { body.run(); });
        // Named before start() returns; the kernel keeps 15 bytes of a name.
        const std::string name(player_thread_name.substr(0, 15));
        ::pthread_setname_np(player->thread_.native_handle(), name.c_str());
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "spawn soundscape player: %s\n", e.what());
        std::abort();
    }
    return player;
}

Player::~Player() {
    // Dropping the handle's sender closes the queue; the thread ends after closing its output.
    sender_.reset();
    if (thread_.joinable()) {
        // Joining from the player thread itself would throw, so the destructor detaches there
        // instead.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

// Reflects the last publish, not commands still waiting in the queue.
PlayerState Player::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

std::expected<std::unique_ptr<Source>, std::string> open_track_source(const Track& track) {
    auto source = LoopSource::open(track.path, track.info.start, track.info.frames);
    if (!source) return std::unexpected(std::move(source.error()));
    // Positions and seeks count the loop's timescale units as frames of the decoded audio.
    if (source->sample_rate() != track.info.rate)
        return std::unexpected("the audio's sample rate (" + std::to_string(source->sample_rate()) +
                               " Hz) differs from the loop's timescale (" +
                               std::to_string(track.info.rate) + ")");
    return std::make_unique<LoopSource>(std::move(*source));
}

std::expected<std::unique_ptr<PlayerOutput>, std::string> open_output(
    const Track& track, std::uint64_t frame, std::shared_ptr<CmdQueue> queue) {
    // Each output gets its own stop flag, starting false.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto source = open_track_source(track);
    if (!source) return std::unexpected(std::move(source.error()));
    if (frame != 0) {
        // The cast relies on open_track_source having built a LoopSource.
        if (auto r = static_cast<LoopSource&>(**source).seek(frame); !r)
            return std::unexpected(std::move(r.error()));
    }
    // A weak sender: an output never keeps the player's queue open.
    auto on_event = std::make_shared<const OutputEventFn>([queue](OutputEvent e) {
        (void)queue->push(e == OutputEvent::StreamFailed ? Cmd{Cmd::DeviceLost{}}
                                                         : Cmd{Cmd::SourceEnded{}});
    });
    // The output plays on return, from the frame the source was seeked to. Its events arrive as
    // DeviceLost for StreamFailed and SourceEnded otherwise; a push after the queue closed is
    // dropped.
    auto output =
        Output::open(std::move(*source), output_latency, std::move(stop), std::move(on_event));
    if (!output) return std::unexpected(std::move(output.error()));
    return std::unique_ptr<PlayerOutput>(std::move(*output));
}

}  // namespace tovra_app_lib::soundscape
