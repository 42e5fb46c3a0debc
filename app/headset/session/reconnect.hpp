#pragma once
// The two reconnect tasks of a session: the quick one after an unexpected link loss and the one
// after a firmware update rebooted the headset.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "headset/session/config.hpp"
#include "link/transport.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::session {

using OptionalLink = std::optional<transport::Link>;

tovra::rt::Task<OptionalLink> reconnect_quick(std::shared_ptr<transport::Connector> connector,
                                              std::string device_id, SessionConfig config);

tovra::rt::Task<OptionalLink> reconnect_after_reboot(
    std::shared_ptr<transport::Connector> connector, std::string device_id, SessionConfig config);

}  // namespace tovra_app_lib::session
