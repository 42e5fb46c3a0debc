/*
 * Checks the minisign library against keys and signatures made by the real CLI. A suite-wide
 * fixture makes two key pairs once in a temporary folder. Each case writes a message, signs it
 * with the CLI and reads the signature file back as text. The cases cover strict base64, the three
 * public-key forms, and verification of both algorithms whole and in pieces. They also cover
 * refusal of any changed message, comment, key or algorithm, and the error for each malformed
 * signature file.
 */
#include "tovra/minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovra/minisign/cli.hpp"
#include "tovra/test_support/temp_dir.hpp"

namespace ms = tovra::minisign;
using tovra::test_support::read_all;
using tovra::test_support::TempDir;
using tovra::test_support::write_file;

namespace {

// Views the string's bytes without copying, so the span is valid only while `s` lives and is
// unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One key pair and a second one for every test in the suite: key generation is the slow part.
class Minisign : public ::testing::Test {
  protected:
    // Built once per suite on the heap and freed in `TearDownTestSuite`, where the keys go before
    // the folder that holds them.
    static void SetUpTestSuite() {
        dir_ = new TempDir("minisign-test");
        keys_ = new ms::testing::Keys(ms::testing::make_keys(dir_->path / "a"));
        other_ = new ms::testing::Keys(ms::testing::make_keys(dir_->path / "b"));
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete other_;
        delete dir_;
    }

    // Writes the message, signs it and answers the parsed signature file's text.
    std::string signed_text(const std::string& message, const ms::testing::SignOptions& o = {},
                            const ms::testing::Keys* keys = nullptr) {
        // Every call rewrites the same message.bin and its signature file. The returned string
        // already holds the signature text, so it outlives the next call.
        const auto file = dir_->path / "message.bin";
        write_file(file, message);
        return read_all((keys ? *keys : *keys_).sign(file, o));
    }
    ms::PublicKey key() { return *ms::parse_public_key(keys_->public_text()); }

    static TempDir* dir_;
    static ms::testing::Keys* keys_;
    static ms::testing::Keys* other_;
};
TempDir* Minisign::dir_ = nullptr;
ms::testing::Keys* Minisign::keys_ = nullptr;
ms::testing::Keys* Minisign::other_ = nullptr;

TEST(Base64, DecodesStrictly) {
    // "TWF" is short and "T===" pads the second place. "TR==" keeps dropped bits set, "TWF=TWFu"
    // pads a group that is not last, and '-' is outside the alphabet.
    EXPECT_EQ(*ms::base64_decode(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(*ms::base64_decode("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
    EXPECT_EQ(*ms::base64_decode("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
    EXPECT_EQ(*ms::base64_decode("TQ=="), (std::vector<std::uint8_t>{'M'}));
    for (const char* bad :
         {"TWF", "TW=u", "T===", "TR==", "TWF=TWFu", "TW u", "TWFu\n", "====", "TWE-"})
        EXPECT_EQ(ms::base64_decode(bad).error(), ms::Error::bad_base64) << bad;
}

TEST_F(Minisign, ReadsTheKeyFileItsKeyLineAndTheSettingsForm) {
    const auto text = keys_->public_text();
    const auto from_file = ms::parse_public_key(text);
    ASSERT_TRUE(from_file);
    // `line` starts after the first line end, holding the key line and its '\n'. The next line
    // cuts it at that '\n' to give the bare key line.
    const auto line = text.substr(text.find('\n') + 1);
    const auto from_line = ms::parse_public_key(line.substr(0, line.find('\n')));
    const auto from_settings = ms::parse_public_key_base64(keys_->public_base64());
    ASSERT_TRUE(from_line && from_settings);
    EXPECT_EQ(from_line->key, from_file->key);
    EXPECT_EQ(from_settings->key_id, from_file->key_id);
    // The comment names the key id as the hex of the little-endian number, without leading zeros
    // (one key in sixteen has fewer than 16 digits).
    char digits[17];
    // Writes two hex digits per byte, from `key_id[7]` down to `key_id[0]`. Size 3 leaves room for
    // snprintf's NUL, which the next pair overwrites.
    for (int i = 0; i < 8; ++i) std::snprintf(digits + 2 * i, 3, "%02X", from_file->key_id[7 - i]);
    std::string id(digits);
    // Taking the minimum with size - 1 always keeps the last digit, and "00A1…" loses just its two
    // leading zeros.
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_NE(text.find("public key " + id + "\n"), std::string::npos) << text;

    // The bad forms are: no text; a comment without a key line; a first line without the prefix; a
    // key line decoding to 2 bytes instead of 42; a third line; and "RUQ" in place of the key's
    // "RWQ", which turns the decoded "Ed" into "ED".
    for (const std::string& bad : std::vector<std::string>{
             std::string(), std::string("untrusted comment: x\n"), "nonsense\n" + line,
             "untrusted comment: x\nRWQ=\n", text + "extra line\n",
             // a signature's algorithm bytes in a key line
             "untrusted comment: x\n" + std::string("RUQ") + line.substr(3)})
        EXPECT_FALSE(ms::parse_public_key(bad)) << bad;
    EXPECT_FALSE(ms::parse_public_key_base64("not base64!"));
}

TEST_F(Minisign, SignaturesOfTheCliVerify) {
    // With the 19-byte prefix the message is 70019 bytes, so 4097-byte pieces give 17 full pieces
    // and a last one of 370.
    const std::string message = "the new executable\n" + std::string(70000, 'x');
    for (bool legacy : {false, true}) {
        const auto text = signed_text(message, {.legacy = legacy, .comment = "c"});
        const auto sig = ms::parse_signature(text);
        ASSERT_TRUE(sig) << text;
        EXPECT_EQ(sig->algorithm, legacy ? ms::Algorithm::legacy : ms::Algorithm::prehashed);
        EXPECT_EQ(sig->trusted_comment, "c");
        EXPECT_TRUE(ms::verify(key(), *sig, bytes_of(message))) << legacy;

        // The same message in uneven pieces.
        auto v = ms::Verifier::start(key(), *sig);
        ASSERT_TRUE(v);
        // Each piece is the smaller of 4097 and what remains, so the last `update` gets the short
        // tail.
        for (std::size_t at = 0; at < message.size(); at += 4097)
            v->update(
                bytes_of(message).subspan(at, std::min<std::size_t>(4097, message.size() - at)));
        EXPECT_TRUE(v->finish());

        // CR LF line ends read the same.
        std::string crlf;
        // Turns every '\n' into "\r\n" so each line of the signature file ends in CR LF.
        for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_TRUE(ms::verify(key(), *ms::parse_signature(crlf), bytes_of(message)));
    }
}

TEST_F(Minisign, RefusesAnyChange) {
    const std::string message(5000, 'm');
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        const auto sig = *ms::parse_signature(signed_text(message, {.legacy = legacy}));

        std::string changed = message;
        // Flips the lowest bit of one byte in the middle. The appended "x" then checks that a
        // change in length is refused too.
        changed[2500] ^= 1;
        EXPECT_EQ(ms::verify(key(), sig, bytes_of(changed)).error(), ms::Error::bad_signature);
        EXPECT_EQ(ms::verify(key(), sig, bytes_of(message + "x")).error(),
                  ms::Error::bad_signature);

        auto comment = sig;
        comment.trusted_comment += " ";
        EXPECT_EQ(ms::Verifier::start(key(), comment).error(),
                  ms::Error::bad_trusted_comment_signature);

        // Another key: refused by its id, and by the signature when the id is made to match.
        const auto other = *ms::parse_public_key(other_->public_text());
        EXPECT_EQ(ms::verify(other, sig, bytes_of(message)).error(), ms::Error::key_id_mismatch);
        auto forged_id = other;
        forged_id.key_id = sig.key_id;
        // With the ids forced equal, `start` passes the id check but fails on the global
        // signature, which the other key did not make.
        EXPECT_FALSE(ms::verify(forged_id, sig, bytes_of(message)));

        // A legacy signature relabelled as prehashed (and back) does not verify.
        auto relabelled = sig;
        relabelled.algorithm = legacy ? ms::Algorithm::prehashed : ms::Algorithm::legacy;
        // The error is `bad_signature`, not a comment error. The global signature covers only the
        // signature bytes and the comment, not the algorithm, so `start` accepts and `finish`
        // checks the wrong input.
        EXPECT_EQ(ms::verify(key(), relabelled, bytes_of(message)).error(),
                  ms::Error::bad_signature);
    }
}

TEST_F(Minisign, RefusesMalformedSignatureFiles) {
    const auto text = signed_text("abc");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    auto join = [](const std::vector<std::string>& ls) {
        std::string out;
        for (const auto& l : ls) out += l + "\n";
        return out;
    };
    auto with = [&](std::size_t i, std::string line) {
        auto ls = lines;
        ls[i] = std::move(line);
        return join(ls);
    };
    // The algorithm bytes "ED" are the first two of the decoded line: "RU" begins it; "RW" is "Ed".
    ASSERT_TRUE(lines[1].starts_with("RU"));
    const struct {
        std::string text;
        ms::Error error;
    } cases[] = {
        {"", ms::Error::bad_signature_file},
        {join({lines[0], lines[1], lines[2]}), ms::Error::bad_signature_file},
        {text + "more\n", ms::Error::bad_signature_file},
        {with(0, "comment: x"), ms::Error::bad_signature_file},
        {with(2, "comment: x"), ms::Error::bad_signature_file},
        {with(1, lines[1].substr(4)), ms::Error::bad_signature_file},
        {with(3, lines[3] + "AAAA"), ms::Error::bad_signature_file},
        {with(1, "RXh" + lines[1].substr(3)), ms::Error::unsupported_algorithm},  // "Ex"
        {with(1, "QkQ" + lines[1].substr(3)), ms::Error::unsupported_algorithm},  // "BD"
    };
    for (const auto& c : cases) {
        const auto sig = ms::parse_signature(c.text);
        ASSERT_FALSE(sig) << c.text;
        EXPECT_EQ(sig.error(), c.error) << c.text;
        // Each error reached here must have non-empty fixed text.
        EXPECT_FALSE(ms::message(sig.error()).empty());
    }
}

}  // namespace
