#pragma once
// The headset update's bookkeeping commands and the two that need no link: `upgrade_active`,
// `abort`, `confirm`, `stage_firmware_file` and `check_firmware`.

#include <string>

#include "commands/table.hpp"
#include "state/app_state.hpp"

namespace tovra_app_lib::session {
class SessionManager;
}

namespace tovra_app_lib::firmware {

using commands::AsyncResult;

AsyncResult upgrade_active(AppState& state);
// Answers a pending question with "no"; otherwise stops the update (or its preparation).
AsyncResult abort(AppState& state);
AsyncResult confirm(AppState& state, std::string kind, bool proceed);

// Keeps a local upgrade file for a later update of the branch "file"; answers its size, SHA-256
// and variant.
AsyncResult stage_firmware_file(AppState& state, commands::RawBodyIfAny body);

// The branches the firmware host offers for the connected headset and whether one is newer.
AsyncResult check_firmware(tovra::shell::AppHandle& app, AppState& state,
                           session::SessionManager& sessions);

}  // namespace tovra_app_lib::firmware
