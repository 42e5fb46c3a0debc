#pragma once
// The two reconnect tasks of a session: the quick one after an unexpected link loss and the one
// after a firmware update rebooted the headset.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "headset/session/config.hpp"
#include "headset/transport/transport.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::session {

using OptionalLink = std::optional<transport::Link>;

// Switches a freshly opened link to the V4 transport; the error text on failure.
using NegotiateV4 = std::function<tovra::rt::Task<std::expected<void, std::string>>(
    transport::Link&, tovra::rt::Duration)>;

// Sends SET_TRANSPORT_PARAMETER (protocol version 4) and waits for its answer on the link.
tovra::rt::Task<std::expected<void, std::string>> negotiate_v4(transport::Link& link,
                                                               tovra::rt::Duration limit);

tovra::rt::Task<OptionalLink> reconnect_quick(std::shared_ptr<transport::Connector> connector,
                                              std::string device_id, SessionConfig config);

tovra::rt::Task<OptionalLink> reconnect_after_reboot(
    std::shared_ptr<transport::Connector> connector, std::string device_id, SessionConfig config,
    NegotiateV4 negotiate = negotiate_v4);

}  // namespace tovra_app_lib::session
