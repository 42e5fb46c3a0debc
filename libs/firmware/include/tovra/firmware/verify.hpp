#pragma once
// Detached signatures of firmware images: RSASSA-PKCS1-v1_5 with SHA-256 under an RSA public key
// given as a DER SubjectPublicKeyInfo.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "tovra/firmware/error.hpp"

namespace tovra::firmware {

class RsaPublicKey {
  public:
    RsaPublicKey(RsaPublicKey&&) noexcept;
    RsaPublicKey& operator=(RsaPublicKey&&) noexcept;
    ~RsaPublicKey();

    // The modulus length in whole bytes: the length every signature must have.
    std::size_t size_bytes() const;

  private:
    struct Impl;
    explicit RsaPublicKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;

    friend std::expected<RsaPublicKey, FirmwareError> public_key_from_der(
        std::span<const std::uint8_t> der);
    friend std::expected<void, FirmwareError> verify_with_key(
        const RsaPublicKey& key, std::span<const std::uint8_t> image,
        std::span<const std::uint8_t> signature);
};

// An RSA key from its DER SubjectPublicKeyInfo; anything else is InvalidKey.
std::expected<RsaPublicKey, FirmwareError> public_key_from_der(std::span<const std::uint8_t> der);

// A signature of other than the key's length is InvalidSignature; a mismatch VerificationFailed.
std::expected<void, FirmwareError> verify_with_key(const RsaPublicKey& key,
                                                   std::span<const std::uint8_t> image,
                                                   std::span<const std::uint8_t> signature);

// The headset firmware signing key this build carries (a build setting); empty when it has none.
std::span<const std::uint8_t> builtin_public_key_der();

// `verify_with_key` under the key given as DER; a key that does not read fails as InvalidKey.
std::expected<void, FirmwareError> verify_firmware(std::span<const std::uint8_t> key_der,
                                                   std::span<const std::uint8_t> image,
                                                   std::span<const std::uint8_t> signature);
// The same under the built-in key. A build without one verifies nothing (InvalidKey).
std::expected<void, FirmwareError> verify_firmware(std::span<const std::uint8_t> image,
                                                   std::span<const std::uint8_t> signature);

}  // namespace tovra::firmware
