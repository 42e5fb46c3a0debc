#pragma once
// One running headset session: its spawn, the owner's handle and the application's holder of
// the one current session.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "headset/session/client.hpp"
#include "headset/session/cmd.hpp"
#include "headset/session/config.hpp"
#include "headset/session/snapshot.hpp"
#include "headset/session/status.hpp"
#include "link/transport.hpp"
#include "tovra/device/state.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::session {

// The process-wide source of session ids: starts at 1, one fetch-and-add per connect.
inline std::atomic<std::uint64_t> NEXT_SESSION_ID{1};

inline constexpr std::size_t command_queue_capacity = 64;
inline constexpr std::size_t update_capacity = 256;

class SessionHandle {
  public:
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;
    SessionHandle(SessionHandle&&) noexcept = default;
    SessionHandle& operator=(SessionHandle&&) noexcept = default;

    // The supervisor has ended, or the status says the session ended.
    bool is_finished() const;
    // Asks the session to close and waits for it: at most `timeout` for the acknowledgement and
    // `timeout` again for the task, which is aborted after that. Never fails.
    tovra::rt::Task<void> close(tovra::rt::Duration timeout) &&;

    GaiaClient client() const { return GaiaClient(cmd, status, snapshot); }

    std::string device_id;
    CmdSender cmd;
    tovra::rt::watch::Receiver<SessionStatus> status;
    tovra::rt::watch::Receiver<SharedSnapshot> snapshot;
    tovra::rt::broadcast::Sender<tovra::device::DeviceUpdate> updates;
    tovra::rt::JoinHandle<void> task;
    std::uint64_t id = 0;

  private:
    friend SessionHandle spawn_session(tovra::rt::Runtime&, std::uint64_t, std::string, std::string,
                                       transport::Link, std::shared_ptr<transport::Connector>,
                                       SessionConfig);
    SessionHandle() = default;
};

// Starts the actor on the link just opened and its supervisor. The actor runs the handshake at
// once; the status starts as Handshaking.
SessionHandle spawn_session(tovra::rt::Runtime& runtime, std::uint64_t session_id,
                            std::string device_id, std::string bt_name, transport::Link link,
                            std::shared_ptr<transport::Connector> connector, SessionConfig config);

// The application's one current session. Each operation holds the lock only for itself; a
// replaced or taken handle is closed by the caller after the lock is released.
class SessionManager {
  public:
    tovra::rt::Task<std::optional<SessionHandle>> take();
    // A client of the current session while it has not finished.
    tovra::rt::Task<std::optional<GaiaClient>> client();
    tovra::rt::Task<std::optional<SharedSnapshot>> snapshot();
    // Makes the handle current; answers the one it replaced.
    tovra::rt::Task<std::optional<SessionHandle>> install(SessionHandle handle);
    tovra::rt::Task<bool> is_current(std::uint64_t session_id);
    // Takes the installed handle out only when it belongs to this session; another session's
    // handle stays installed. One step under the lock.
    tovra::rt::Task<std::optional<SessionHandle>> take_if_current(std::uint64_t session_id);

  private:
    tovra::rt::AsyncMutex<std::optional<SessionHandle>> current_;
};

}  // namespace tovra_app_lib::session
