#pragma once
// The headset update command: checks, the image (downloaded and verified, or the staged file),
// the chunk size negotiated over the live session, the session's link on lease, and the upgrade
// driver started as a task of its own whose handle AppState keeps.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib::session {
class SessionManager;
}
namespace tovra_app_lib::dongle {
class DongleService;
}

namespace tovra_app_lib::firmware {

using commands::AsyncResult;

// Answers null once the update task runs, and also when an abort ended the preparation.
AsyncResult start_upgrade(tovra::shell::AppHandle& app, AppState& state,
                          session::SessionManager& sessions, dongle::DongleService& dongles,
                          std::string branch_id);

// A preparation that an abort (or a disconnect) stopped: the page hears of it only while a
// headset is still recorded.
tovra::rt::Task<void> finish_cancelled_before_transfer(tovra::shell::AppHandle& app,
                                                       AppState& state);
void emit_cancelled_before_transfer(tovra::shell::AppHandle& app);

// The chunk size a link's frame limit allows: each frame carries 13 bytes besides the chunk, and
// limits below 14 bytes are taken as no limit.
std::uint32_t chunk_within_frame(std::uint32_t chunk, std::optional<std::size_t> frame_limit);

}  // namespace tovra_app_lib::firmware
