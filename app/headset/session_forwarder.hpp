#pragma once
// The forwarder of one session: turns the session's status, snapshot and update channels into
// the page's events "session://status", "device://snapshot" and "device://update". It only
// reads; it runs by itself until the session ends.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "headset/session/session.hpp"
#include "tovra/device/state.hpp"
#include "tovra/runtime/broadcast.hpp"
#include "tovra/runtime/watch.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::session::forward {

inline constexpr std::string_view log_target = "tovra_app_lib::session::forward";
inline constexpr std::string_view status_event = "session://status";
inline constexpr std::string_view snapshot_event = "device://snapshot";
inline constexpr std::string_view update_event = "device://update";

// {"sessionId","deviceId","state"} and, for a lost session, "reason" and "expected".
nlohmann::ordered_json status_event_json(std::uint64_t session_id, std::string_view device_id,
                                         const SessionStatus& status);

// Where session events leave the core: the application handle. A failed emission is logged as a
// warning and otherwise ignored; nothing is retried.
class UiEmitter {
  public:
    explicit UiEmitter(tovra::shell::AppHandle& app) : app_(&app) {}

    void emit_event(std::string_view event, const SessionStatus& status, std::uint64_t session_id,
                    std::string_view device_id) const;
    void emit_event(std::string_view event, const DeviceSnapshot& snapshot) const;
    void emit_event(std::string_view event, const tovra::device::DeviceUpdate& update) const;

  private:
    template <class Build>
    void deliver(std::string_view event, Build build) const;
    tovra::shell::AppHandle* app_;
};

// Emits "session://status" for this session.
void emit_status(tovra::shell::AppHandle& app, std::uint64_t session_id, std::string_view device_id,
                 const SessionStatus& status);

// What the forwarder reads, taken from a session's channels: its own receivers, its own update
// subscription, and the status and snapshot current when they were taken (marked seen on the
// receivers, so that only later changes wake the forwarder).
struct Sources {
    static Sources of(const SessionHandle& handle);

    std::uint64_t session_id = 0;
    std::string device_id;
    tovra::rt::watch::Receiver<SessionStatus> status;
    tovra::rt::watch::Receiver<SharedSnapshot> snapshot;
    tovra::rt::broadcast::Receiver<tovra::device::DeviceUpdate> updates;
    SessionStatus initial;
    SharedSnapshot initial_snapshot;
};

// The forwarder task over these sources.
tovra::rt::Task<void> run(UiEmitter ui, Sources sources);

// Starts the forwarder of a session on the application's runtime.
tovra::rt::JoinHandle<void> spawn_forwarder(tovra::shell::AppHandle& app,
                                            const SessionHandle& handle);

}  // namespace tovra_app_lib::session::forward
