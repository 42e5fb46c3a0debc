/*
 * Turns session and transport errors into the code and optional detail of a command error.
 */
#include "headset/api_errors.hpp"

namespace tovra_app_lib::session {

ApiErrorParts api_error_parts(const SessionError& error) {
    ApiErrorParts parts{std::string(error.code()), std::nullopt};
    switch (error.kind()) {
        // A rejection's detail is the name of the status the headset answered with.
        case SessionError::Kind::Rejected:
            parts.detail = std::string(error.status().name());
            break;
        case SessionError::Kind::InvalidArgument:
        case SessionError::Kind::Protocol:
        case SessionError::Kind::Internal:
            parts.detail = error.text();
            break;
        // Any other kind carries only its code, for example NotConnected.
        default:
            break;
    }
    return parts;
}

}  // namespace tovra_app_lib::session

namespace tovra_app_lib::transport {

ApiErrorParts api_error_parts(const TransportError& error) {
    // Every transport error carries its message as detail.
    return ApiErrorParts{std::string(error.code()), error.message()};
}

}  // namespace tovra_app_lib::transport
