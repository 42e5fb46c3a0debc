/*
 * Implements the minisign readers and checker on top of OpenSSL's EVP interface. Files are split
 * into lines by `lines_of`, each base64 line is decoded strictly, and fixed byte positions are
 * copied into `PublicKey` or `Signature`. `Verifier::start` checks the key id and the global
 * signature over the 64 signature bytes followed by the trusted comment. It then either opens a
 * BLAKE2b-512 context (prehashed) or collects the message in memory (legacy). `update` feeds bytes
 * and `finish` runs one Ed25519 check through `ed25519_verify`, and `verify` chains these three
 * calls for a whole message.
 */
#include "tovra/minisign/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace tovra::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Generous for a comment line; the CLI itself stops at 1024 bytes.
constexpr std::size_t max_line = 8192;

// Maps one character of the standard alphabet to its 6-bit value. '=' and every other character
// give -1, so padding is left to the caller.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Splits at '\n'; a line's trailing '\r' goes. An empty last piece (after the final line end) is
// not a line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    // "a\r\nb\n" gives "a" and "b". "a\n\nb" gives "a", "" and "b", so an empty middle line still
    // counts toward the line totals the parsers check.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Answers whether the signature holds, and gives an error only when OpenSSL cannot build the key
// or the context. Ed25519 takes no separate digest, hence the null digest argument. Any result
// other than 1 from `EVP_DigestVerify` counts as a signature that does not hold.
std::expected<bool, Error> ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> sig,
                                          std::span<const std::uint8_t> message) {
    PkeyPtr pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
        &EVP_PKEY_free);
    if (!pkey) return std::unexpected(Error::crypto_failure);
    MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return std::unexpected(Error::crypto_failure);
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

}  // namespace

// Every enumerator has a case, so the final return is reached only for a value outside the enum,
// such as one made by a cast.
std::string_view message(Error error) {
    switch (error) {
        case Error::bad_base64:
            return "invalid base64 text";
        case Error::bad_public_key:
            return "not a minisign public key";
        case Error::bad_signature_file:
            return "not a minisign signature";
        case Error::unsupported_algorithm:
            return "unsupported signature algorithm";
        case Error::key_id_mismatch:
            return "the signature was made with another key";
        case Error::bad_trusted_comment_signature:
            return "the trusted comment's signature does not verify";
        case Error::bad_signature:
            return "the signature does not verify";
        case Error::crypto_failure:
            return "the crypto library failed";
    }
    return "unknown error";
}

std::expected<std::vector<std::uint8_t>, Error> base64_decode(std::string_view text) {
    // Each group of four characters gives up to three bytes. Text that is not a whole number of
    // groups is refused, and so is white space, which has no `base64_value`.
    if (text.size() % 4 != 0) return std::unexpected(Error::bad_base64);
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is taken only in the third or fourth place of the last group. "====" fails on
            // its first character, "TW=u" fails on the u after the pad, and "TWF=TWFu" fails
            // because padding is not in the last group.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return std::unexpected(Error::bad_base64);  // data after '='
            v[k] = base64_value(c);
            if (v[k] < 0) return std::unexpected(Error::bad_base64);
        }
        // Packs the four 6-bit values into 24 bits, first character highest. "TWE=" keeps a zero
        // low byte and yields 'M', 'a'. "TR==" leaves R's low bits set in the dropped part and is
        // refused.
        const std::uint32_t n =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        // Bits that padding drops must be zero, so one text has one meaning.
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
            return std::unexpected(Error::bad_base64);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::expected<PublicKey, Error> parse_public_key(std::string_view text) {
    if (text.size() > 2 * max_line) return std::unexpected(Error::bad_public_key);
    const auto lines = lines_of(text);
    std::string_view key_line;
    // A two-line file needs the untrusted comment first, while a single line is taken as the bare
    // key line. Empty text yields no lines and is refused.
    if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) {
        key_line = lines[1];
    } else if (lines.size() == 1) {
        key_line = lines[0];
    } else {
        return std::unexpected(Error::bad_public_key);
    }
    auto raw = base64_decode(key_line);
    // The decoded key line must be 42 bytes: "Ed", then the 8-byte key id at offset 2, then the
    // 32-byte Ed25519 key at offset 10.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(Error::bad_public_key);
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<PublicKey, Error> parse_public_key_base64(std::string_view text) {
    // The outer base64 wraps the whole key file, comment line included, so the decoded text goes
    // through the same line rules as `parse_public_key`.
    auto file = base64_decode(text);
    if (!file) return std::unexpected(Error::bad_public_key);
    return parse_public_key(
        std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<Signature, Error> parse_signature(std::string_view text) {
    if (text.size() > 4 * max_line) return std::unexpected(Error::bad_signature_file);
    const auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix))
        return std::unexpected(Error::bad_signature_file);
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // Sizes are checked before the algorithm bytes, so a line of the wrong length reports
    // `bad_signature_file` rather than `unsupported_algorithm`. The signature line must decode to
    // 74 bytes: 2 algorithm bytes, an 8-byte key id and a 64-byte signature. The global line must
    // decode to 64 bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(Error::bad_signature_file);
    Signature out;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
        out.algorithm = Algorithm::legacy;
    } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        out.algorithm = Algorithm::prehashed;
    } else {
        return std::unexpected(Error::unsupported_algorithm);
    }
    std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
    std::copy_n(sig->begin() + 10, 64, out.signature.begin());
    // `lines_of` has already dropped any '\r', so a CR LF file yields the same comment as an LF
    // one.
    out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy_n(global->begin(), 64, out.global_signature.begin());
    return out;
}

// `hash` is set only for prehashed signatures and `message` is filled only for legacy ones, so
// `update` and `finish` choose their branch by whether `hash` is null. `failed` latches a digest
// error until `finish`.
struct Verifier::Impl {
    PublicKey key;
    Signature signature;
    MdCtxPtr hash{nullptr, &EVP_MD_CTX_free};
    std::vector<std::uint8_t> message;  // legacy only
    bool failed = false;
};

// These members are defined here, where `Impl` is a complete type, because `unique_ptr` needs the
// complete type to destroy it.
Verifier::Verifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

std::expected<Verifier, Error> Verifier::start(const PublicKey& key, const Signature& signature) {
    // The key-id check runs first and needs no crypto. The global signature then covers the 64
    // signature bytes followed by the comment bytes, so a change to either fails with
    // `bad_trusted_comment_signature` before any message byte is read.
    if (key.key_id != signature.key_id) return std::unexpected(Error::key_id_mismatch);
    std::vector<std::uint8_t> global_message(signature.signature.begin(),
                                             signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    auto global = ed25519_verify(key, signature.global_signature, global_message);
    if (!global) return std::unexpected(global.error());
    if (!*global) return std::unexpected(Error::bad_trusted_comment_signature);

    auto impl = std::make_unique<Impl>();
    impl->key = key;
    impl->signature = signature;
    // A legacy signature gets no context. Its message is collected in memory and checked as a
    // whole in `finish`.
    if (signature.algorithm == Algorithm::prehashed) {
        impl->hash.reset(EVP_MD_CTX_new());
        if (!impl->hash || EVP_DigestInit_ex(impl->hash.get(), EVP_blake2b512(), nullptr) != 1)
            return std::unexpected(Error::crypto_failure);
    }
    return Verifier(std::move(impl));
}

void Verifier::update(std::span<const std::uint8_t> bytes) {
    // After a failed digest update all further bytes are ignored, and empty spans are skipped in
    // every case.
    if (impl_->failed || bytes.empty()) return;
    if (impl_->hash) {
        if (EVP_DigestUpdate(impl_->hash.get(), bytes.data(), bytes.size()) != 1)
            impl_->failed = true;
    } else {
        impl_->message.insert(impl_->message.end(), bytes.begin(), bytes.end());
    }
}

std::expected<void, Error> Verifier::finish() {
    if (impl_->failed) return std::unexpected(Error::crypto_failure);
    std::expected<bool, Error> ok;
    if (impl_->hash) {
        std::array<std::uint8_t, 64> digest{};
        unsigned int size = 0;
        // BLAKE2b-512 must give exactly 64 bytes. The prehashed signature is then checked over
        // this digest, not over the message.
        if (EVP_DigestFinal_ex(impl_->hash.get(), digest.data(), &size) != 1 || size != 64)
            return std::unexpected(Error::crypto_failure);
        ok = ed25519_verify(impl_->key, impl_->signature.signature, digest);
    } else {
        ok = ed25519_verify(impl_->key, impl_->signature.signature, impl_->message);
    }
    if (!ok) return std::unexpected(ok.error());
    // False means the signature does not match, while an error means OpenSSL could not set up the
    // check.
    if (!*ok) return std::unexpected(Error::bad_signature);
    return {};
}

// Needs the whole message in one span. Callers that receive the message in pieces use `Verifier`
// directly.
std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> message) {
    auto verifier = Verifier::start(key, signature);
    if (!verifier) return std::unexpected(verifier.error());
    verifier->update(message);
    return verifier->finish();
}

}  // namespace tovra::minisign
