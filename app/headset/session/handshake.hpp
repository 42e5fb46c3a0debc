#pragma once
// The connection handshake: takes a new link's device state from empty to complete through the
// session's own client, one request at a time.

#include "headset/session/client.hpp"
#include "headset/session/config.hpp"

namespace tovra_app_lib::session::handshake {

// The most supported-feature pages read (the first and fifteen more).
inline constexpr int max_feature_pages = 16;

tovra::rt::Task<Done> run(GaiaClient client, SessionConfig config);
// The identity reads; true when the firmware gate then blocks the headset.
tovra::rt::Task<std::expected<bool, SessionError>> fetch_identity(GaiaClient& client);
tovra::rt::Task<Done> fetch_features(GaiaClient& client);
tovra::rt::Task<Done> fetch_leakthrough(GaiaClient& client);

}  // namespace tovra_app_lib::session::handshake
