/*
 * Checks RSA firmware signatures with keys and signatures that the openssl command line tool makes
 * in a temporary folder. public_key_from_der must accept only an RSA SubjectPublicKeyInfo in DER.
 * The expected signature length comes from the key's modulus, and verify_with_key and
 * verify_firmware must tell a length fault, a mismatch and a bad key apart by error kind and
 * message. The last test covers the built-in key, whether or not the build carries one.
 */
#include "tovra/firmware/verify.hpp"

#include <gtest/gtest.h>

#include "rig.hpp"

namespace tovra::firmware {
namespace {

using testing::Bytes;
using testing::openssl;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A key pair made by the openssl tool: the private key in PEM, the public key as DER SPKI.
struct KeyPair {
    // Private key file, which sign uses to make signatures.
    std::filesystem::path pem;
    // DER bytes of the public key, which public_key_from_der and verify_firmware read.
    Bytes der;
};

// The file names come from name, so several keys can share one folder. pkey -pubout with DER
// output writes the SubjectPublicKeyInfo form.
KeyPair make_key(const TempDir& dir, const std::string& name, const std::string& genpkey_args) {
    KeyPair k{dir / (name + ".pem"), {}};
    openssl("genpkey " + genpkey_args + " -out '" + k.pem.string() + "'");
    const auto der = dir / (name + ".der");
    openssl("pkey -in '" + k.pem.string() + "' -pubout -outform DER -out '" + der.string() + "'");
    k.der = read_file(der);
    return k;
}

// For an RSA key, dgst -sha256 -sign makes a PKCS#1 v1.5 signature over the SHA-256 digest. Each
// call overwrites image.bin and image.sig, so the signature is read back before the next call.
Bytes sign(const TempDir& dir, const KeyPair& key, const Bytes& image) {
    write_file(dir / "image.bin", image);
    openssl("dgst -sha256 -sign '" + key.pem.string() + "' -out '" + (dir / "image.sig").string() +
            "' '" + (dir / "image.bin").string() + "'");
    return read_file(dir / "image.sig");
}

// A fixed pattern cut to one byte: b[0] is 3, b[1] is 10, b[37] is 262 mod 256, which is 6.
Bytes image_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

TEST(Signatures, Rsa4096ImagesAndTheirFaults) {
    TempDir dir;
    const auto key = make_key(dir, "fw", "-algorithm RSA -pkeyopt rsa_keygen_bits:4096");
    ASSERT_EQ(key.der.size(), 550U);  // the built-in key's form
    const auto image = image_of(100'000);
    const auto sig = sign(dir, key, image);
    // 4096 bits make 512 bytes, and size_bytes must report the same number.
    ASSERT_EQ(sig.size(), 512U);

    auto parsed = public_key_from_der(key.der);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->size_bytes(), 512U);
    EXPECT_TRUE(verify_with_key(*parsed, image, sig));
    EXPECT_TRUE(verify_firmware(key.der, image, sig));

    auto changed = image;
    changed[54'321] ^= 0x01;
    auto flipped_sig = sig;
    flipped_sig[200] ^= 0x80;
    const Bytes short_sig(sig.begin(), sig.end() - 1);
    auto long_sig = sig;
    long_sig.push_back(0);
    // It has the right length, so it passes the length check and must fail as a mismatch rather
    // than as an encoding fault.
    const Bytes above_modulus(512, 0xFF);  // does not even decode under the key
    const auto other_sig = sign(dir, key, image_of(99));
    const auto mismatch = FirmwareError::verification_failed();
    struct Case {
        const char* what;
        const Bytes& image;
        const Bytes& sig;
        FirmwareError error;
    };
    // Only a length that differs from the modulus size gives invalid_signature. Every signature of
    // the right length that fails is a plain verification failure.
    const Case cases[] = {
        {"one image byte changed", changed, sig, mismatch},
        {"one signature bit changed", image, flipped_sig, mismatch},
        {"another image's signature", image, other_sig, mismatch},
        {"signature above the modulus", image, above_modulus, mismatch},
        {"511 bytes", image, short_sig,
         FirmwareError::invalid_signature("expected 512-byte signature, got 511")},
        {"513 bytes", image, long_sig,
         FirmwareError::invalid_signature("expected 512-byte signature, got 513")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = verify_with_key(*parsed, c.image, c.sig);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(verify_with_key(*parsed, changed, sig).error().message(),
              "signature verification failed");
    EXPECT_EQ(verify_with_key(*parsed, image, short_sig).error().message(),
              "invalid signature encoding: expected 512-byte signature, got 511");
}

TEST(Signatures, LengthComesFromTheModulus) {
    TempDir dir;
    // A 2048-bit key expects 256-byte signatures. An empty image still signs and verifies, and a
    // 512-byte signature is refused for its length under this key.
    const auto key = make_key(dir, "small", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    const auto parsed = public_key_from_der(key.der);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size_bytes(), 256U);
    const Bytes empty;
    EXPECT_TRUE(verify_with_key(*parsed, empty, sign(dir, key, empty)));
    const auto r = verify_with_key(*parsed, empty, Bytes(512, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid signature encoding: expected 256-byte signature, got 512");
}

TEST(Keys, OnlyAnRsaSubjectPublicKeyInfoIsAKey) {
    TempDir dir;
    const auto ec = make_key(dir, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    const auto pss = make_key(dir, "pss", "-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024");
    const auto rsa = make_key(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    auto trailing = rsa.der;
    trailing.push_back(0);
    const Bytes cut(rsa.der.begin(), rsa.der.end() - 1);
    // The bare PKCS#1 RSAPublicKey, without the SubjectPublicKeyInfo around it.
    openssl("rsa -in '" + rsa.pem.string() + "' -RSAPublicKey_out -outform DER -out '" +
            (dir / "pkcs1.der").string() + "'");
    const auto pkcs1 = read_file(dir / "pkcs1.der");
    ASSERT_FALSE(pkcs1.empty());
    struct Case {
        const char* what;
        const Bytes& der;
    };
    const Bytes empty;
    const Bytes junk = testing::bytes_of("not a key at all");
    // The EC and RSA-PSS keys are refused for their algorithm, a trailing or missing byte breaks
    // the DER, and the bare PKCS#1 form lacks the SubjectPublicKeyInfo wrapper. Each must give
    // InvalidKey with a detail after the prefix.
    const Case cases[] = {
        {"EC key", ec.der}, {"RSA-PSS key", pss.der}, {"trailing byte", trailing},
        {"cut short", cut}, {"PKCS#1 form", pkcs1},   {"empty", empty},
        {"junk", junk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = public_key_from_der(c.der);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FirmwareError::Kind::InvalidKey);
        EXPECT_TRUE(r.error().message().starts_with("invalid public key: ")) << r.error().message();
        EXPECT_GT(r.error().message().size(), std::string_view("invalid public key: ").size());
        // Verifying under such a key stops at the key.
        EXPECT_EQ(verify_firmware(c.der, Bytes{1}, Bytes(128)).error().kind,
                  FirmwareError::Kind::InvalidKey);
    }
    EXPECT_TRUE(public_key_from_der(rsa.der));
}

TEST(Keys, BuiltInKeyFailsClosedWhenAbsent) {
    // The two-argument verify_firmware uses the built-in key, which can be empty in a build. Then
    // the result must be an InvalidKey error that says so, never acceptance.
    const auto der = builtin_public_key_der();
    const auto r = verify_firmware(Bytes{1, 2, 3}, Bytes(512));
    ASSERT_FALSE(r);
    if (der.empty()) {
        EXPECT_EQ(r.error().message(),
                  "invalid public key: this build carries no headset firmware signing key");
    } else {
        // A build with its key: that key reads, and a zero signature is no signature.
        const auto key = public_key_from_der(der);
        ASSERT_TRUE(key) << key.error().message();
        // A 512-byte signature of zeros fails as a mismatch under a 4096-bit key and as a length
        // fault under a key of any other size.
        EXPECT_EQ(r.error().kind, key->size_bytes() == 512 ? FirmwareError::Kind::VerificationFailed
                                                           : FirmwareError::Kind::InvalidSignature);
    }
}

}  // namespace
}  // namespace tovra::firmware
