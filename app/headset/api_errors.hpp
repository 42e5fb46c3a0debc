#pragma once
// How the headset's errors become command errors (through ApiError::session and
// ApiError::transport, which find these by argument-dependent lookup). The session and the link
// know nothing of the command layer; the mapping lives here, beside the commands that answer them.

#include "commands/api_error.hpp"
#include "headset/session/status.hpp"
#include "link/transport.hpp"

namespace tovra_app_lib::session {

// The session error's code, and as detail the status name of a rejection or the carried text of
// the three text variants.
ApiErrorParts api_error_parts(const SessionError& error);

}  // namespace tovra_app_lib::session

namespace tovra_app_lib::transport {

// The variant's code, the display text as detail.
ApiErrorParts api_error_parts(const TransportError& error);

}  // namespace tovra_app_lib::transport
