#pragma once
// Key pairs of a test build, made by the openssl CLI when the build folder is configured, and
// signatures made with them by the same CLI. For tests and benches only.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tovra::dongle_firmware::test_keys {

// The test build's RSA-4096 pair: the public half as DER, the private half as a PEM file.
std::span<const std::uint8_t> signing_public_der();
std::string signing_private_pem();

// A second RSA-4096 pair, trusted by nothing.
std::span<const std::uint8_t> other_public_der();
std::string other_private_pem();

std::string openssl_cli();

// Runs a program with these arguments (no shell) and answers its exit status (-1 when it could
// not start or did not exit normally).
int run(const std::vector<std::string>& argv);

// The raw PKCS#1 v1.5 SHA-256 signature of `data`, made by `openssl dgst -sha256 -sign`.
// Throws std::runtime_error when the CLI fails.
std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const std::string& private_pem);

}  // namespace tovra::dongle_firmware::test_keys
