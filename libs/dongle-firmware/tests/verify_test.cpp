/*
 * Tests signature, key and package verification using signatures made by test_keys. The Signatures
 * fixture holds the matching public key and a second, unrelated one. Packages extends it with a
 * release of two packages, the second listing the digest of "abc" in upper case. The tests pin the
 * order of checks. For manifests, the signature is checked before the document is parsed. For
 * packages, membership in the release is checked first, then size, digest and signature. They also
 * cover DER key parsing, the exact error texts, and that the embedded key is a different 4096-bit
 * key with exponent 65537.
 */
#include "tovra/dongle_firmware/verify.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support.hpp"
#include "tovra/dongle_firmware/test_keys.hpp"

namespace tovra::dongle_firmware {
namespace {

using namespace testing;
using Kind = FirmwareError::Kind;
using Bytes = std::vector<std::uint8_t>;

// SHA-256 of "abc" (FIPS 180-2 test vector).
constexpr std::string_view abc_sha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Upper-cases ASCII letters only. The cast keeps toupper defined for bytes above 0x7F.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class Signatures : public ::testing::Test {
  protected:
    // Both DER blobs are expected to parse, since each result is dereferenced directly.
    PublicKey key = *public_key_from_der(test_keys::signing_public_der());
    PublicKey other_key = *public_key_from_der(test_keys::other_public_der());

    // Signs with the main private key by default. Passing other_private_pem gives a signature that
    // `key` must reject.
    static Bytes sign(const Bytes& data,
                      const std::string& pem = test_keys::signing_private_pem()) {
        return test_keys::sign(data, pem);
    }
};

TEST_F(Signatures, SignedManifestVerifiesAndAnyChangeIsRefused) {
    const Bytes doc = bytes(manifest_json());
    const Bytes sig = sign(doc);
    // 512 bytes is the signature size of the 4096-bit key, as PublicKeys asserts.
    ASSERT_EQ(sig.size(), 512U);

    const auto verified = verify_manifest(doc, sig, key);
    ASSERT_TRUE(verified) << verified.error().message();
    // The result dereferences to the parsed manifest, which must equal a separate parse of the
    // same bytes.
    EXPECT_EQ(verified->get(), *parse_manifest(doc));
    EXPECT_EQ((*verified)->releases.at(0).version, "1.4.0");

    Bytes changed = doc;
    // A one-bit change that keeps the length must be caught by the signature check.
    changed[changed.size() / 2] ^= 0x01;
    EXPECT_EQ(verify_manifest(changed, sig, key).error(), FirmwareError::signature_invalid());
    Bytes bad_sig = sig;
    // The flipped signature keeps its 512 bytes, so this fails as an invalid signature rather than
    // as an encoding error.
    bad_sig[100] ^= 0x80;
    EXPECT_EQ(verify_rsa_sha256(doc, bad_sig, key).error(), FirmwareError::signature_invalid());

    // The same document signed by another pair is not ours.
    EXPECT_EQ(verify_manifest(doc, sign(doc, test_keys::other_private_pem()), key).error(),
              FirmwareError::signature_invalid());
    EXPECT_EQ(verify_manifest(doc, sig, other_key).error(), FirmwareError::signature_invalid());
}

TEST_F(Signatures, SignatureIsCheckedBeforeTheDocumentIsRead) {
    // Not JSON at all: a bad signature is what is reported, not the document.
    const Bytes junk = bytes("{\"schema\": 1, \"schema\": [");
    // Duplicate keys and an unclosed array make this invalid JSON. With a signature over other
    // bytes, only the signature error is reported.
    EXPECT_EQ(verify_manifest(junk, sign(bytes("something else")), key).error(),
              FirmwareError::signature_invalid());
    // Properly signed but not a manifest of ours: the reader's error, unchanged.
    const Bytes wrong_model = bytes(manifest_json("", "1", R"("other")"));
    // Once the signature passes, the reader's wrong_model error is passed through with its model
    // text.
    EXPECT_EQ(verify_manifest(wrong_model, sign(wrong_model), key).error(),
              FirmwareError::wrong_model("other"));
    // The same junk, correctly signed, now fails in parsing with kind Json.
    EXPECT_EQ(verify_manifest(junk, sign(junk), key).error().kind, Kind::Json);
}

TEST_F(Signatures, EncodingErrors) {
    const Bytes doc = bytes(manifest_json());
    Bytes sig = sign(doc);
    // Dropping one byte gives 511, which fails the length check before any RSA operation. The
    // message names both sizes.
    sig.pop_back();
    EXPECT_EQ(verify_manifest(doc, sig, key).error().message(),
              "invalid signature encoding: expected 512-byte signature, got 511");
    EXPECT_EQ(verify_rsa_sha256(doc, {}, key).error().message(),
              "invalid signature encoding: expected 512-byte signature, got 0");
    EXPECT_EQ(verify_rsa_sha256(doc, Bytes(513, 1), key).error().message(),
              "invalid signature encoding: expected 512-byte signature, got 513");
    // Of the right length but no signature of this key: beyond the modulus, or below it.
    EXPECT_EQ(verify_rsa_sha256(doc, Bytes(512, 0xFF), key).error(),
              FirmwareError::signature_invalid());
    // Only a wrong length is an encoding error. A 512-byte value that is at or above the modulus,
    // or below it but not a signature, is reported as signature_invalid.
    EXPECT_EQ(verify_rsa_sha256(doc, Bytes(512, 0x01), key).error(),
              FirmwareError::signature_invalid());
}

TEST_F(Signatures, PublicKeys) {
    EXPECT_EQ(key.bits(), 4096U);
    EXPECT_EQ(key.signature_size(), 512U);

    // Copies the signing key's DER, which is 550 bytes for this 4096-bit key.
    Bytes der(test_keys::signing_public_der().begin(), test_keys::signing_public_der().end());
    EXPECT_EQ(der.size(), 550U);
    // One extra byte after a valid key is refused, so the decoder must consume the whole input.
    Bytes trailing = der;
    trailing.push_back(0);
    EXPECT_EQ(public_key_from_der(trailing).error().kind, Kind::InvalidPublicKey);
    Bytes truncated(der.begin(), der.end() - 1);
    // A truncated key is refused, and `text` carries the decoder's own message.
    const auto cut = public_key_from_der(truncated);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, Kind::InvalidPublicKey);
    EXPECT_GT(cut.error().text.size(), 0U);  // the decoder's own text
    // Empty input is also refused as InvalidPublicKey.
    EXPECT_EQ(public_key_from_der({}).error().kind, Kind::InvalidPublicKey);

    // A well-formed public key of another algorithm.
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("tovra-ec-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         std::to_string(::getpid()));
    // The directory name joins gtest's random seed and the process id, so concurrent runs use
    // separate directories.
    std::filesystem::create_directories(dir);
    // The openssl command line generates a P-256 key and exports its public half as DER. This
    // gives a well-formed public key of a non-RSA algorithm.
    ASSERT_EQ(test_keys::run({test_keys::openssl_cli(), "genpkey", "-algorithm", "EC", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-out", (dir / "ec.pem").string()}),
              0);
    ASSERT_EQ(test_keys::run({test_keys::openssl_cli(), "pkey", "-in", (dir / "ec.pem").string(),
                              "-pubout", "-outform", "DER", "-out", (dir / "ec.der").string()}),
              0);
    std::ifstream in(dir / "ec.der", std::ios::binary);
    const Bytes ec{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The directory is removed as soon as the bytes are read, before the assertions below can
    // return early.
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(ec.empty());
    // The EC key decodes as DER but fails the RSA check with a fixed text.
    EXPECT_EQ(public_key_from_der(ec).error().message(), "invalid public key: not an RSA key");
}

TEST(EmbeddedKey, IsAnRsa4096KeyWithExponent65537) {
    // The embedded key's DER has the same 550-byte length as the test key.
    const auto der = embedded_public_key_der();
    EXPECT_EQ(der.size(), 550U);
    const auto key = embedded_public_key();
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->bits(), 4096U);

    // OpenSSL decodes the DER directly so the public exponent can be read. d2i_PUBKEY advances
    // `p`, which is a copy, so `der` is untouched.
    const unsigned char* p = der.data();
    EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(raw, nullptr);
    BIGNUM* e = nullptr;
    // On success `e` is allocated by OpenSSL and must be freed, as is the key, below.
    ASSERT_EQ(EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_TRUE(BN_is_word(e, 65537));
    BN_free(e);
    EVP_PKEY_free(raw);

    // Not the test build's key: test signatures never pass with the product key.
    EXPECT_FALSE(std::equal(der.begin(), der.end(), test_keys::signing_public_der().begin(),
                            test_keys::signing_public_der().end()));
}

// Adds a release and two packages to the signing fixture so tests can cover package checks.
class Packages : public Signatures {
  protected:
    // Listed first, so `package` is found only by looking past another entry. Its all-zero digest
    // matches nothing.
    const Package other_package{
        {"1.2"}, TrustAnchor::AdkReference, "mosker-dongle/fw/a.bin", std::string(64, '0'), 3};
    // The digest is stored upper-case to show that matching against the computed digest ignores
    // letter case.
    const Package package{{"1.3"},
                          TrustAnchor::AdkReference,
                          "mosker-dongle/fw/b.bin",
                          upper(std::string(abc_sha256)),
                          3};
    const Release release{"1.4.0", "b1", Channel::Production, {other_package, package}};
    const Bytes image = bytes("abc");
};

TEST_F(Packages, UpperCaseDigestMatchesAndTheImageIsKept) {
    // sha256_hex gives lower-case hex, as the comparison with abc_sha256 shows.
    EXPECT_EQ(sha256_hex(image), abc_sha256);
    const auto verified = verify_package(image, sign(image), release, package, key);
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->version, "1.4.0");
    EXPECT_EQ(verified->path, "mosker-dongle/fw/b.bin");
    // `data` is checked before it is dereferenced to compare the kept image.
    ASSERT_TRUE(verified->data);
    EXPECT_EQ(*verified->data, image);
}

TEST_F(Packages, ChecksInOrder) {
    const Bytes sig = sign(image);
    // Copies that differ from the listed package only in digest case or in size are not members.
    // So membership compares every field exactly, unlike the case-insensitive digest check.
    Package lower_case = package;
    lower_case.sha256 = std::string(abc_sha256);
    Package other_size = package;
    other_size.size = 4;

    struct Case {
        std::string_view name;
        Bytes image;
        Bytes signature;
        Package package;
        std::string_view message;
    };
    // The cases together fix the order: membership before size, size before digest (the "short"
    // image's digest differs too), and size before signature ("long" has an empty signature). The
    // digest is checked before the signature, and an RSA check with the wrong key fails last.
    const Case cases[] = {
        // Same package but for the digest's letter case: not one of the release's.
        {"digest case", image, sig, lower_case,
         "invalid manifest: package does not belong to the release"},
        {"other field", image, sig, other_size,
         "invalid manifest: package does not belong to the release"},
        // One byte short, whose digest would differ too: the size is reported.
        {"short", bytes("ab"), sig, package, "size mismatch: manifest says 3 bytes, got 2"},
        {"long", bytes("abcd"), {}, package, "size mismatch: manifest says 3 bytes, got 4"},
        {"digest", bytes("abd"), sig, package, "sha256 mismatch"},
        {"signature length", image, Bytes(sig.begin(), sig.end() - 1), package,
         "invalid signature encoding: expected 512-byte signature, got 511"},
        {"other key", image, sign(image, test_keys::other_private_pem()), package,
         "signature verification failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const auto r = verify_package(c.image, c.signature, release, c.package, key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // A package given with another release is refused as well.
    const Release other_release{"1.4.0", "b1", Channel::Production, {other_package}};
    // Membership is judged against the release passed in: `package` is missing from
    // other_release's list.
    EXPECT_EQ(verify_package(image, sig, other_release, package, key).error().message(),
              "invalid manifest: package does not belong to the release");
}

}  // namespace
}  // namespace tovra::dongle_firmware
