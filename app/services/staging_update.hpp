#pragma once
// Managed state of the staging self-update: the update record the shell's updater offered at the
// last check and that no install has taken yet, behind a shared async mutex. Empty at start.

#include <optional>

#include "tovra/runtime/sync.hpp"
#include "tovra/shell/updater.hpp"

namespace tovra_app_lib {

struct StagingUpdate {
    tovra::rt::AsyncMutex<std::optional<tovra::shell::Update>> pending;
};

// The event the staging install reports its download on: {"percent": n}.
inline constexpr const char* app_update_progress_event = "app-update://progress";

}  // namespace tovra_app_lib
