/*
 * Keeps a parsed OpenSSL public key behind RsaPublicKey's Impl, with the modulus length cached,
 * and checks detached signatures against it. public_key_from_der accepts only a DER
 * SubjectPublicKeyInfo that is consumed to its last byte and holds a plain RSA key.
 * verify_with_key checks the signature length, then verifies SHA-256 with PKCS#1 v1.5 padding. The
 * thread's error queue is cleared around each step so that any message taken from it belongs to
 * the current call, and verify_firmware parses the key afresh on every call.
 */
#include "tovra/firmware/verify.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

namespace tovra::firmware {

namespace {
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
}  // namespace

struct RsaPublicKey::Impl {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
    std::size_t size_bytes = 0;
};

RsaPublicKey::RsaPublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;
RsaPublicKey::~RsaPublicKey() = default;

// A moved-from key has no Impl, so call this only on a key that still owns one.
std::size_t RsaPublicKey::size_bytes() const {
    return impl_->size_bytes;
}

namespace {

// The oldest queued crypto error as text, and an empty queue for whoever comes next on this
// thread.
std::string take_crypto_error(std::string_view fallback) {
    // ERR_get_error pops the oldest code, and the clear drops the rest; the text is cut to fit 256
    // bytes.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

std::expected<RsaPublicKey, FirmwareError> public_key_from_der(std::span<const std::uint8_t> der) {
    ERR_clear_error();
    if (der.empty()) return std::unexpected(FirmwareError::invalid_key("empty key"));
    const unsigned char* p = der.data();
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!pkey)
        return std::unexpected(
            FirmwareError::invalid_key(take_crypto_error("not a SubjectPublicKeyInfo")));
    // d2i_PUBKEY advances p past what it decoded, so any bytes left over are counted and refused.
    if (p != der.data() + der.size())
        return std::unexpected(FirmwareError::invalid_key(
            fmt::format("{} bytes after the SubjectPublicKeyInfo", der.data() + der.size() - p)));
    // An RSA-PSS or any other algorithm's key is not a firmware signing key.
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
        return std::unexpected(FirmwareError::invalid_key("not an RSA key"));
    const int bits = EVP_PKEY_get_bits(pkey.get());
    if (bits <= 0) return std::unexpected(FirmwareError::invalid_key("RSA key without a modulus"));
    auto impl = std::make_unique<RsaPublicKey::Impl>();
    impl->pkey = std::move(pkey);
    // The division rounds up: a 2048-bit modulus gives 256 bytes, and a 2047-bit one also gives
    // 256.
    impl->size_bytes = (static_cast<std::size_t>(bits) + 7) / 8;
    return RsaPublicKey(std::move(impl));
}

std::expected<void, FirmwareError> verify_with_key(const RsaPublicKey& key,
                                                   std::span<const std::uint8_t> image,
                                                   std::span<const std::uint8_t> signature) {
    const std::size_t k = key.size_bytes();
    // Example: a 256-byte key with a 255-byte signature fails as "expected 256-byte signature, got
    // 255" before any crypto runs.
    if (signature.size() != k)
        return std::unexpected(FirmwareError::invalid_signature(
            fmt::format("expected {}-byte signature, got {}", k, signature.size())));
    struct FreeCtx {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    ERR_clear_error();
    std::unique_ptr<EVP_MD_CTX, FreeCtx> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // After init, pctx belongs to ctx and is not freed separately; PKCS#1 v1.5 padding is set on
    // it explicitly.
    if (!ctx ||
        EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.impl_->pkey.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        return std::unexpected(
            FirmwareError::invalid_key(take_crypto_error("key cannot verify signatures")));
    const int r =
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), image.data(), image.size());
    // The queue is cleared whatever the result, so a failed verify leaves no codes behind for a
    // later take_crypto_error.
    ERR_clear_error();
    // 0 is a mismatch; below 0 the signature did not even decode under the key (a value at or
    // above the modulus), which is no valid signature of this image either.
    if (r != 1) return std::unexpected(FirmwareError::verification_failed());
    return {};
}

std::expected<void, FirmwareError> verify_firmware(std::span<const std::uint8_t> key_der,
                                                   std::span<const std::uint8_t> image,
                                                   std::span<const std::uint8_t> signature) {
    auto key = public_key_from_der(key_der);
    if (!key) return std::unexpected(std::move(key.error()));
    return verify_with_key(*key, image, signature);
}

std::expected<void, FirmwareError> verify_firmware(std::span<const std::uint8_t> image,
                                                   std::span<const std::uint8_t> signature) {
    const auto der = builtin_public_key_der();
    if (der.empty())
        return std::unexpected(
            FirmwareError::invalid_key("this build carries no headset firmware signing key"));
    return verify_firmware(der, image, signature);
}

}  // namespace tovra::firmware
