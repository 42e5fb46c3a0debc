#pragma once
// The firmware library's error: a manifest that does not read, a key or signature that does not
// decode, or an image whose signature does not match.

#include <cstdint>
#include <string>

namespace tovra::firmware {

struct FirmwareError {
    enum class Kind : std::uint8_t { Json, InvalidKey, InvalidSignature, VerificationFailed };

    Kind kind = Kind::Json;
    std::string detail;  // the reader's, key parser's or decoder's message; empty for a mismatch

    static FirmwareError json(std::string what) { return {Kind::Json, std::move(what)}; }
    static FirmwareError invalid_key(std::string what) {
        return {Kind::InvalidKey, std::move(what)};
    }
    static FirmwareError invalid_signature(std::string what) {
        return {Kind::InvalidSignature, std::move(what)};
    }
    static FirmwareError verification_failed() { return {Kind::VerificationFailed, {}}; }

    // "failed to parse JSON: …", "invalid public key: …", "invalid signature encoding: …",
    // "signature verification failed".
    std::string message() const;

    friend bool operator==(const FirmwareError&, const FirmwareError&) = default;
};

}  // namespace tovra::firmware
