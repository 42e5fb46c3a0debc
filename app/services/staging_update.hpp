#pragma once
// Managed state of the staging self-update: the update offered by the last check and not yet
// installed, behind a shared async mutex. Empty at start; the update service fills it in.

#include <optional>
#include <string>

#include "tovra/runtime/sync.hpp"

namespace tovra_app_lib {

struct PendingStagingUpdate {
    std::string version;
};

struct StagingUpdate {
    tovra::rt::AsyncMutex<std::optional<PendingStagingUpdate>> pending;
};

}  // namespace tovra_app_lib
