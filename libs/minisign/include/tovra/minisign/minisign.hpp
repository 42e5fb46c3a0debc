#pragma once
// Minisign public keys and signatures: reading the files and checking a message against them.
// Keys are Ed25519 ("Ed"); signatures are either over the message's BLAKE2b-512 digest ("ED",
// what the CLI makes by default) or over the message itself (legacy "Ed"). A signature counts
// only when its key id is the key's and its global signature over the signature and the trusted
// comment holds. Pure code: no I/O, no clock, no logging.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::minisign {

enum class Error {
    bad_base64,
    bad_public_key,
    bad_signature_file,
    unsupported_algorithm,
    key_id_mismatch,
    bad_trusted_comment_signature,
    bad_signature,
    crypto_failure,
};

// The fixed English text of an error.
std::string_view message(Error error);

enum class Algorithm {
    legacy,     // "Ed": Ed25519 over the message
    prehashed,  // "ED": Ed25519 over BLAKE2b-512 of the message
};

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    Algorithm algorithm = Algorithm::prehashed;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 with padding; white space is not allowed.
std::expected<std::vector<std::uint8_t>, Error> base64_decode(std::string_view text);

// A public-key file: an "untrusted comment: " line and the key line. The key line alone is taken
// too (the form the CLI's -P option takes).
std::expected<PublicKey, Error> parse_public_key(std::string_view text);
// The base64 text of a whole public-key file (the form application settings carry).
std::expected<PublicKey, Error> parse_public_key_base64(std::string_view text);

// A ".minisig" file: untrusted comment, signature line, trusted comment, global signature line.
std::expected<Signature, Error> parse_signature(std::string_view text);

// Checks a message as it arrives. Made only when the key ids match and the trusted comment's
// signature holds, so a forged comment is refused before any message byte is read. A legacy
// signature keeps the message until finish (Ed25519 signs the whole message in one piece).
class Verifier {
  public:
    static std::expected<Verifier, Error> start(const PublicKey& key, const Signature& signature);
    Verifier(Verifier&&) noexcept;
    Verifier& operator=(Verifier&&) noexcept;
    ~Verifier();

    // A failure here is a crypto library failure; the message is then refused at finish.
    void update(std::span<const std::uint8_t> bytes);
    std::expected<void, Error> finish();

  private:
    struct Impl;
    explicit Verifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The whole message at once.
std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> message);

}  // namespace tovra::minisign
