#pragma once
// Signature and package checks: RSASSA-PKCS1-v1_5 over SHA-256 with the dongle firmware key.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tovra/dongle_firmware/error.hpp"
#include "tovra/dongle_firmware/manifest.hpp"

struct evp_pkey_st;

namespace tovra::dongle_firmware {

// An RSA public key; cheap to copy, shared between threads (it is never changed).
class PublicKey {
  public:
    // Bits of the modulus (4096 for the dongle firmware key).
    std::uint32_t bits() const;
    // The length every signature made with it has: the modulus length in whole bytes.
    std::size_t signature_size() const { return (bits() + 7) / 8; }

  private:
    friend struct KeyAccess;
    PublicKey() = default;
    std::shared_ptr<evp_pkey_st> key_;
};

struct VerifiedAccess;

// A value that passed its checks. A Verified<Manifest> is only made by verify_manifest.
template <class T>
class Verified {
  public:
    const T& get() const& { return value_; }
    const T& operator*() const& { return value_; }
    const T* operator->() const { return &value_; }

  private:
    friend struct VerifiedAccess;
    explicit Verified(T value) : value_(std::move(value)) {}
    T value_;
};

// A package image that passed verify_package.
struct VerifiedImage {
    std::string version;  // the release's version text
    std::string path;     // the package's path
    std::shared_ptr<const std::vector<std::uint8_t>> data;
};

// A DER SubjectPublicKeyInfo holding an RSA key; InvalidPublicKey with the decoder's text
// otherwise.
std::expected<PublicKey, FirmwareError> public_key_from_der(std::span<const std::uint8_t> der);

// The dongle firmware key built into the application (the build setting's 550-byte DER file),
// decoded.
std::expected<PublicKey, FirmwareError> embedded_public_key();
std::span<const std::uint8_t> embedded_public_key_der();

// Success when `signature` is the key's PKCS#1 v1.5 SHA-256 signature of `data`. A signature
// whose length is not the modulus length is refused before any verification.
std::expected<void, FirmwareError> verify_rsa_sha256(std::span<const std::uint8_t> data,
                                                     std::span<const std::uint8_t> signature,
                                                     const PublicKey& key);

// The signature is checked before a byte of the document is parsed; nothing of a failed manifest
// is kept.
std::expected<Verified<Manifest>, FirmwareError> verify_manifest(
    std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> signature,
    const PublicKey& key);

// Checks, in this order, that the package is one of the release's, the image's size, its digest
// (letter case ignored) and its signature. The image moves into the result.
std::expected<VerifiedImage, FirmwareError> verify_package(std::vector<std::uint8_t> image,
                                                           std::span<const std::uint8_t> signature,
                                                           const Release& release,
                                                           const Package& package,
                                                           const PublicKey& key);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace tovra::dongle_firmware
