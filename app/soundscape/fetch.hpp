#pragma once
// The soundscape start-up and the catalogue fetch: init loads the cached (else the shipped)
// catalogue and starts the start-up task; fetch_manifest fetches the catalogue from the host at
// most once successfully per run and never twice at a time; soundscape_refresh starts it.

#include <cstddef>
#include <nlohmann/json.hpp>

#include "soundscape/catalog.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::shell {
class AppHandle;
}

namespace tovra_app_lib {
class Soundscapes;
}

namespace tovra_app_lib::soundscape {

// The largest catalogue document accepted from the host.
inline constexpr std::size_t max_catalog_bytes = 8 * 1024 * 1024;

// Called once by the setup hook on the main thread. Fatal ("shipped manifest") when the shipped
// catalogue does not parse.
void init(tovra::shell::AppHandle& app);

// Moves audio downloads of the older layout ("soundscapes" in the data directory, files named
// "{id}.m4a") that match a track of the catalogue in size and digest into the cache, removes the
// old folder, logs how many moved and announces the catalogue when any did.
tovra::rt::Task<void> migrate_old_downloads(tovra::shell::AppHandle& app,
                                            catalog::Manifest catalogue);

// The catalogue fetch task: ends at once while another fetch runs or after one succeeded in this
// run. A fetched catalogue that differs from the loaded one is cached as received, stored and
// announced with "soundscape://catalog"; a failure is logged and changes nothing. Then the
// artwork missing from the cache is downloaded and, when any arrived, announced again.
tovra::rt::Task<void> fetch_manifest(tovra::shell::AppHandle& app);

// The artwork pass: downloads, one after another, the artwork missing from the cache or of the
// wrong size, skipping a file that another pass is writing; answers how many arrived. Blocking.
int fetch_artwork(tovra::shell::AppHandle& app, Soundscapes& state);

// soundscape_refresh: starts fetch_manifest as a task and answers null at once.
nlohmann::json soundscape_refresh(tovra::shell::AppHandle& app);

}  // namespace tovra_app_lib::soundscape
