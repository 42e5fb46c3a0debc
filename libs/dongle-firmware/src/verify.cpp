/*
 * Checks RSA PKCS#1 v1.5 signatures over SHA-256 with OpenSSL and turns raw input into types that
 * vouch for it. public_key_from_der parses a DER key into a PublicKey that owns its EVP_PKEY.
 * verify_manifest checks the signature over the raw bytes before it parses them. verify_package
 * checks that the package belongs to the release, then the image size, the hex digest and the
 * signature, hashing the image only once. KeyAccess and VerifiedAccess are this code's way into
 * PublicKey's key and Verified's constructor, and each OpenSSL failure becomes a FirmwareError
 * with the thread's error queue emptied.
 */
#include "tovra/dongle_firmware/verify.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <optional>

namespace tovra::dongle_firmware {

struct KeyAccess {
    // The PublicKey takes ownership of raw; EVP_PKEY_free runs once the last copy sharing key_
    // goes away.
    static PublicKey adopt(EVP_PKEY* raw) {
        PublicKey k;
        k.key_.reset(raw, EVP_PKEY_free);
        return k;
    }
    static EVP_PKEY* raw(const PublicKey& k) { return k.key_.get(); }
};

struct VerifiedAccess {
    template <class T>
    static Verified<T> make(T value) {
        // In this code only verify_manifest reaches this, and only after both the signature check
        // and the parse have succeeded.
        return Verified<T>(std::move(value));
    }
};

namespace {

using Digest = std::array<std::uint8_t, 32>;

// The most recent OpenSSL error of this thread as text (or `fallback`), leaving the queue empty
// so that no stale error reaches the next caller.
std::string take_openssl_error(std::string_view fallback) {
    // The newest queued error supplies the text; older entries are dropped by the clear below.
    const unsigned long code = ERR_peek_last_error();
    std::string text(fallback);
    if (code != 0) {
        char buf[256];
        // ERR_error_string_n truncates to the buffer and always NUL-terminates, so buf can be read
        // as a C string.
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    // Zero-initialised; SHA-256 writes all 32 bytes.
    Digest d{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &length, EVP_sha256(), nullptr);
    return d;
}

std::string hex(const Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(d.size() * 2);
    for (auto b : d) {
        // High nibble first, so byte 0xA5 becomes "a5" and a 32-byte digest becomes 64 lowercase
        // characters.
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Only ASCII A to Z is folded, so a manifest digest in upper-case hex such as "AB12" matches
    // the computed "ab12".
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<FirmwareError> length_error(std::span<const std::uint8_t> signature,
                                          const PublicKey& key) {
    const std::size_t n = key.signature_size();
    // A signature whose length differs from the key's signature size is refused as an encoding
    // error before OpenSSL is involved.
    if (signature.size() == n) return std::nullopt;
    return FirmwareError::invalid_signature_encoding("expected " + std::to_string(n) +
                                                     "-byte signature, got " +
                                                     std::to_string(signature.size()));
}

// PKCS#1 v1.5 verification of a SHA-256 digest: the one check behind manifests and images, so an
// image is hashed once for its digest and its signature.
std::expected<void, FirmwareError> verify_digest(const Digest& digest,
                                                 std::span<const std::uint8_t> signature,
                                                 const PublicKey& key) {
    if (auto e = length_error(signature, key)) return std::unexpected(std::move(*e));
    // The context is freed by unique_ptr on every return path below.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(KeyAccess::raw(key), nullptr), EVP_PKEY_CTX_free);
    // The setup calls short-circuit in order; the first failure is reported with OpenSSL's own
    // text, or the fallback when the queue is empty.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
        return std::unexpected(FirmwareError::invalid_signature_encoding(
            take_openssl_error("verifier could not be set up")));
    }
    // The digest is passed in already computed, so the data is not hashed again here.
    const int r = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                                  digest.size());
    if (r == 1) return {};
    // 0 means a well-formed signature that does not match; the queue is cleared so the mismatch is
    // not reported later as a stale error. A negative result falls through to the encoding error.
    if (r == 0) {
        ERR_clear_error();
        return std::unexpected(FirmwareError::signature_invalid());
    }
    return std::unexpected(
        FirmwareError::invalid_signature_encoding(take_openssl_error("verification error")));
}

}  // namespace

std::uint32_t PublicKey::bits() const {
    return static_cast<std::uint32_t>(EVP_PKEY_get_bits(key_.get()));
}

std::expected<PublicKey, FirmwareError> public_key_from_der(std::span<const std::uint8_t> der) {
    // Cleared first so that a failure below reports an error from this parse rather than an older
    // one.
    ERR_clear_error();
    const unsigned char* p = der.data();
    // d2i_PUBKEY moves p past the bytes it consumed, which the trailing-byte check relies on.
    EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (raw == nullptr) {
        return std::unexpected(FirmwareError::invalid_public_key(
            take_openssl_error("not a DER SubjectPublicKeyInfo")));
    }
    // Adopted before the remaining checks so the key is freed on their early returns.
    PublicKey key = KeyAccess::adopt(raw);
    // A valid key followed by even one extra byte is refused.
    if (p != der.data() + der.size()) {
        return std::unexpected(FirmwareError::invalid_public_key("trailing bytes after the key"));
    }
    if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) {
        return std::unexpected(FirmwareError::invalid_public_key("not an RSA key"));
    }
    return key;
}

std::expected<PublicKey, FirmwareError> embedded_public_key() {
    return public_key_from_der(embedded_public_key_der());
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return hex(sha256(bytes));
}

std::expected<void, FirmwareError> verify_rsa_sha256(std::span<const std::uint8_t> data,
                                                     std::span<const std::uint8_t> signature,
                                                     const PublicKey& key) {
    // The length rule comes before any work on the data.
    if (auto e = length_error(signature, key)) return std::unexpected(std::move(*e));
    // verify_digest repeats the length check; the one above only keeps an oversized or short
    // signature from costing a hash.
    return verify_digest(sha256(data), signature, key);
}

std::expected<Verified<Manifest>, FirmwareError> verify_manifest(
    std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> signature,
    const PublicKey& key) {
    // The signature is checked over the exact bytes received, so parse_manifest only ever sees
    // signed input.
    if (auto ok = verify_rsa_sha256(bytes, signature, key); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    auto manifest = parse_manifest(bytes);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    return VerifiedAccess::make(std::move(*manifest));
}

std::expected<VerifiedImage, FirmwareError> verify_package(std::vector<std::uint8_t> image,
                                                           std::span<const std::uint8_t> signature,
                                                           const Release& release,
                                                           const Package& package,
                                                           const PublicKey& key) {
    // Packages are compared by value, so a package missing from release.packages, or a copy with
    // any field changed, is refused before the image is touched.
    if (std::find(release.packages.begin(), release.packages.end(), package) ==
        release.packages.end()) {
        return std::unexpected(
            FirmwareError::invalid_manifest("package does not belong to the release"));
    }
    // The cheap size check runs before hashing; an image of the wrong length is never hashed.
    if (image.size() != package.size) {
        return std::unexpected(FirmwareError::size_mismatch(package.size, image.size()));
    }
    // This one digest serves both the comparison with the manifest's hex and the signature check.
    const Digest digest = sha256(image);
    if (!equal_ignoring_case(hex(digest), package.sha256)) {
        return std::unexpected(FirmwareError::sha256_mismatch());
    }
    if (auto ok = verify_digest(digest, signature, key); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // The image is moved into a shared const vector, so copies of the result share the same bytes.
    return VerifiedImage{release.version, package.path,
                         std::make_shared<const std::vector<std::uint8_t>>(std::move(image))};
}

}  // namespace tovra::dongle_firmware
