/*
 * Maps each error kind to its display text, prefixing the stored detail for the three kinds that
 * carry one.
 */
#include "tovra/firmware/error.hpp"

namespace tovra::firmware {

std::string FirmwareError::message() const {
    switch (kind) {
        case Kind::Json:
            return "failed to parse JSON: " + detail;
        case Kind::InvalidKey:
            return "invalid public key: " + detail;
        case Kind::InvalidSignature:
            return "invalid signature encoding: " + detail;
        // VerificationFailed, and any value outside the enum, reach the fixed text after the
        // switch.
        case Kind::VerificationFailed:
            break;
    }
    return "signature verification failed";
}

}  // namespace tovra::firmware
