#include "soundscape/soundscapes.hpp"

#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::soundscape {

void init(tovra::shell::AppHandle& app) {
    // Nothing is loaded or fetched until the soundscape catalogue and player exist; the state
    // stays as registered.
    if (!app.state().get<Soundscapes>())
        tovra::log::warn("tovra_app_lib::soundscape", "soundscape state is not managed");
}

}  // namespace tovra_app_lib::soundscape
