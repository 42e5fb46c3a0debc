#pragma once
// The staging channel's check and install, run as tasks by the command table.

#include "commands/table.hpp"
#include "services/staging_update.hpp"

namespace tovra_app_lib::services {

// The staging manifests' offer kept as the pending update; answers its version or null.
commands::AsyncResult staging_update_check(tovra::shell::AppHandle& app, StagingUpdate& state);
// Takes the pending update, downloads, verifies and installs it with "app-update://progress";
// answers null. Refused while a firmware update may run, before anything is taken.
commands::AsyncResult staging_update_install(tovra::shell::AppHandle& app, StagingUpdate& state);

}  // namespace tovra_app_lib::services
