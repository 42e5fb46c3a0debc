#pragma once
// A dongle's control session: one actor task that owns the control collection's pump, reads the
// dongle's information, status, peer and microphone mute, keeps them live from the dongle's
// events, and carries out the commands sent through its handle one at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "dongle/control/state.hpp"
#include "dongle/pump.hpp"
#include "tovra/runtime/cancel.hpp"
#include "tovra/runtime/mpsc.hpp"
#include "tovra/runtime/oneshot.hpp"
#include "tovra/runtime/task.hpp"
#include "tovra/runtime/watch.hpp"

namespace tovra_app_lib::dongle::control {

struct SetMode {
    std::uint8_t transport = 0xFF;  // 0 classic, 1 le, 2 auto, 0xFF keep the current policy
    std::uint8_t mode = 0;          // 0 hq, 1 gaming, 2 broadcast
    tovra::rt::oneshot::Sender<ModeResult> reply;
};
struct StartPairing {
    tovra::rt::oneshot::Sender<UnitResult> reply;
};
struct GetPeer {
    tovra::rt::oneshot::Sender<std::expected<v2::Peer, ControlError>> reply;
};
struct SetLocalMicMute {
    bool enabled = false;
    tovra::rt::oneshot::Sender<std::expected<bool, ControlError>> reply;
};
using Cmd = std::variant<SetMode, StartPairing, GetPeer, SetLocalMicMute>;

// Called on the session's task after every publish.
using OnLive = std::function<void(const Live&)>;

struct SessionOptions {
    PumpOptions pump{};
    // The request id counter's start (the first request uses the one after it).
    std::uint16_t last_request_id = 0;
};

// "dongle_link_lost" "control session ended".
ControlError session_ended();

class ControlHandle {
  public:
    static constexpr std::size_t QUEUE = 8;

    // Starts the pump "control" on the link and the actor task. The system's error text when the
    // pump thread cannot start (the link is then closed and nothing runs).
    static std::expected<std::shared_ptr<ControlHandle>, std::string> spawn(
        tovra::rt::Runtime& runtime, std::unique_ptr<tovra::dongle_hid::ReportLink> link,
        ControlTimings timings, OnLive on_live, SessionOptions options = {});

    // No task in the slot, or the task has finished.
    bool ended() const;

    tovra::rt::Task<ModeResult> set_mode(std::uint8_t mode, std::uint8_t transport);
    tovra::rt::Task<UnitResult> start_pairing();
    tovra::rt::Task<std::expected<v2::Peer, ControlError>> get_peer();
    tovra::rt::Task<std::expected<bool, ControlError>> set_local_mic_mute(bool enabled);

    // The last published live record (none before the first publish).
    tovra::rt::watch::Receiver<std::optional<Live>> live() const { return live_; }
    const tovra::rt::CancellationToken& cancel() const { return cancel_; }
    // The actor's join handle, for an owner that waits for the end; taken once.
    std::optional<tovra::rt::JoinHandle<void>> take_task();

    ControlHandle(tovra::rt::mpsc::Sender<Cmd> commands,
                  tovra::rt::watch::Receiver<std::optional<Live>> live,
                  tovra::rt::CancellationToken cancel)
        : commands_(std::move(commands)), live_(std::move(live)), cancel_(std::move(cancel)) {}

  private:
    tovra::rt::mpsc::Sender<Cmd> commands_;
    tovra::rt::watch::Receiver<std::optional<Live>> live_;
    tovra::rt::CancellationToken cancel_;
    mutable std::mutex task_mutex_;
    std::optional<tovra::rt::JoinHandle<void>> task_;
};

}  // namespace tovra_app_lib::dongle::control
