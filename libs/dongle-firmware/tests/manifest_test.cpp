/*
 * Tests FirmwareError texts, the quoting of text inside them, and parse_manifest. Documents are
 * built with manifest_json, release_json and package_json from support.hpp. One full document is
 * read field by field, edge cases must parse, semantic refusals must give exact messages, and
 * malformed or type-wrong JSON must come back as Json errors. Together these pin down which checks
 * belong to the JSON layer and which to manifest validation.
 */
#include "tovra/dongle_firmware/manifest.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace tovra::dongle_firmware {
namespace {

using namespace testing;
using Kind = FirmwareError::Kind;

// parse_manifest takes bytes, so the text is converted with bytes() first.
std::expected<Manifest, FirmwareError> parse(const std::string& doc) {
    return parse_manifest(bytes(doc));
}

TEST(FirmwareError, Texts) {
    // The size_mismatch case uses the largest 64-bit value to show it is printed in full; the
    // wrong_model case shows the model text goes through quote.
    const std::pair<FirmwareError, std::string_view> cases[] = {
        {FirmwareError::json("oops"), "failed to parse JSON: oops"},
        {FirmwareError::unsupported_schema(2), "unsupported manifest schema: 2"},
        {FirmwareError::wrong_model("x\"y"), R"(manifest is for another model: "x\"y")"},
        {FirmwareError::invalid_manifest("why"), "invalid manifest: why"},
        {FirmwareError::invalid_public_key("bad"), "invalid public key: bad"},
        {FirmwareError::key_not_configured(), "firmware public key is not configured"},
        {FirmwareError::invalid_signature_encoding("enc"), "invalid signature encoding: enc"},
        {FirmwareError::signature_invalid(), "signature verification failed"},
        {FirmwareError::size_mismatch(18446744073709551615ULL, 3),
         "size mismatch: manifest says 18446744073709551615 bytes, got 3"},
        {FirmwareError::sha256_mismatch(), "sha256 mismatch"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(FirmwareError, Quote) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
        {std::string_view("\0x", 2), R"("\0x")"},
        {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
        {"\xc2\x85 C1", R"("\u{85} C1")"},
        {"R\xc3\xa9thymno \xe2\x9c\x93", "\"R\xc3\xa9thymno \xe2\x9c\x93\""},
        {"bad\xff\xc3", R"("bad\xff\xc3")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(quote(text), quoted);
}

// The document holds upper-case hex that is kept as written, the largest 64-bit size, a from entry
// with the largest 32-bit minor, an unknown anchor and an unknown channel that both read as Other,
// an empty build_id and an unknown "notes" field that is ignored.
TEST(Manifest, ReadsEveryFieldAsWritten) {
    const std::string doc = manifest_json(
        release_json(
            "1.4.0", "production",
            package_json("mosker-dongle/fw/1.4.0.bin", std::string(64, 'A'), "18446744073709551615",
                         R"(["1.3", "0.4294967295"])", "tovra_production") +
                "," + package_json("mosker-dongle/b", std::string(64, '0'), "1", "[]", "lab")) +
        "," + release_json("1.4.0-dev.1", "test", "") + "," + release_json("1.5.0", "beta", "") +
        R"(, {"version": "2.0.0", "build_id": "", "channel": "production", "packages": [], "notes": {"x": [1, 2]}})");
    const auto m = parse(doc);
    ASSERT_TRUE(m) << m.error().message();
    // The releases come back in document order, not sorted by version.
    const Manifest expected{
        1,
        "mosker-dongle",
        {
            Release{"1.4.0",
                    "b-1.4.0",
                    Channel::Production,
                    {Package{{"1.3", "0.4294967295"},
                             TrustAnchor::TovraProduction,
                             "mosker-dongle/fw/1.4.0.bin",
                             std::string(64, 'A'),
                             UINT64_MAX},
                     Package{{}, TrustAnchor::Other, "mosker-dongle/b", std::string(64, '0'), 1}}},
            Release{"1.4.0-dev.1", "b-1.4.0-dev.1", Channel::Test, {}},
            Release{"1.5.0", "b-1.5.0", Channel::Other, {}},
            Release{"2.0.0", "", Channel::Production, {}},
        }};
    EXPECT_EQ(*m, expected);
    // parse_release_version agrees with FirmwareVersion::parse on a development version.
    EXPECT_EQ(parse_release_version("1.4.0-dev.1"), FirmwareVersion::parse("1.4.0-dev.1"));
}

TEST(Manifest, ValidEdges) {
    // An empty release list, surrounding white space, a development build on the test channel, a
    // release next to a development build of the same numbers, top-level keys in another order and
    // an extra field holding null all parse.
    const std::string ok[] = {
        manifest_json(""),                                   // no releases
        " \n\t" + manifest_json() + " \r\n",                 // white space around
        manifest_json(release_json("1.2.0-dev.3", "test")),  // a development build on test
        manifest_json(release_json("1.2.0") + "," + release_json("1.2.0-dev.1", "test")),
        R"({"model": "mosker-dongle", "releases": [], "schema": 1, "extra": null})",
    };
    for (const auto& doc : ok) {
        SCOPED_TRACE(doc);
        EXPECT_TRUE(parse(doc));
    }
}

TEST(Manifest, Refusals) {
    const std::string path = "mosker-dongle/fw/1.4.0.bin";
    struct Case {
        std::string doc;
        std::string_view message;
    };
    // The schema is judged before the releases, so schema 2 wins even over a release list holding
    // non-objects or a number. The model name must match exactly, case included. A development
    // version is refused on every channel but test. A version may appear only once across all
    // channels. A from entry must be exactly major.minor with no leading zero. The hash must be 64
    // hex digits and the size nonzero.
    const Case cases[] = {
        {manifest_json(R"("not a release", 7)", "2"), "unsupported manifest schema: 2"},
        {manifest_json(release_json("1.2", "production", "{}"), "2"),
         "unsupported manifest schema: 2"},
        {R"({"schema": 4294967295, "model": "x", "releases": 7})",
         "unsupported manifest schema: 4294967295"},
        {manifest_json("", "1", R"("mosker-dongle\"\\\n")"),
         R"(manifest is for another model: "mosker-dongle\"\\\n")"},
        {manifest_json("", "1", R"("Mosker-Dongle")"),
         R"(manifest is for another model: "Mosker-Dongle")"},
        {manifest_json(release_json("1.2")), R"(invalid manifest: bad release version "1.2")"},
        {manifest_json(release_json("1.2.0-dev.3")),
         "invalid manifest: development version 1.2.0-dev.3 outside the test channel"},
        {manifest_json(release_json("1.2.0-dev.3", "beta")),
         "invalid manifest: development version 1.2.0-dev.3 outside the test channel"},
        {manifest_json(release_json("1.2.3") + "," + release_json("1.2.3", "test")),
         "invalid manifest: duplicate release 1.2.3"},
        {manifest_json(release_json("1.2.0-dev.4", "test") + "," +
                       release_json("1.2.0-dev.4", "test")),
         "invalid manifest: duplicate release 1.2.0-dev.4"},
        {manifest_json(
             release_json("1.4.0", "production",
                          package_json(path, std::string(64, 'a'), "4", R"(["3.1", "3"])"))),
         R"(invalid manifest: bad from version "3")"},
        {manifest_json(release_json("1.4.0", "production",
                                    package_json(path, std::string(64, 'a'), "4", R"(["3."])"))),
         R"(invalid manifest: bad from version "3.")"},
        {manifest_json(release_json("1.4.0", "production",
                                    package_json(path, std::string(64, 'a'), "4", R"(["3.1.0"])"))),
         R"(invalid manifest: bad from version "3.1.0")"},
        {manifest_json(release_json("1.4.0", "production",
                                    package_json(path, std::string(64, 'a'), "4", R"(["03.1"])"))),
         R"(invalid manifest: bad from version "03.1")"},
        {manifest_json(release_json("1.4.0", "production", package_json("mosker-dongle/../x"))),
         R"(invalid manifest: unsafe package path "mosker-dongle/../x")"},
        {manifest_json(release_json("1.4.0", "production", package_json("mosker-dongle/a b\\t"))),
         R"(invalid manifest: unsafe package path "mosker-dongle/a b\t")"},
        {manifest_json(
             release_json("1.4.0", "production", package_json(path, std::string(63, 'a')))),
         R"(invalid manifest: bad sha256 for "mosker-dongle/fw/1.4.0.bin")"},
        {manifest_json(
             release_json("1.4.0", "production", package_json(path, std::string(63, 'a') + "g"))),
         R"(invalid manifest: bad sha256 for "mosker-dongle/fw/1.4.0.bin")"},
        {manifest_json(
             release_json("1.4.0", "production", package_json(path, std::string(64, 'a'), "0"))),
         R"(invalid manifest: zero size for "mosker-dongle/fw/1.4.0.bin")"},
        // The first failing check wins, release by release.
        {manifest_json(
             release_json("1.4.0", "production", package_json("mosker-dongle/../x", "bad", "0")) +
             "," + release_json("bad")),
         R"(invalid manifest: unsafe package path "mosker-dongle/../x")"},
    };
    // Each case must fail with the exact message, not just any error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const auto m = parse(c.doc);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message(), c.message);
    }
}

// Every document here must fail as a Json error: trailing content or a NUL after the object, an
// empty or non-object document, a duplicate key at any level, a schema that is fractional,
// exponent, negative, above 32 bits or a string, a missing or wrongly typed required field, a
// release without build_id, a size that is fractional, negative or above 64 bits, a from that is
// not an array of strings, and invalid UTF-8.
TEST(Manifest, StrictJson) {
    const std::string good = manifest_json();
    const std::string json_errors[] = {
        good + "x",
        good + "{}",
        good + std::string(1, '\0'),
        "",
        "[]",
        R"({"schema": 1, "schema": 1, "model": "mosker-dongle", "releases": []})",
        R"({"schema": 1, "model": "mosker-dongle", "releases": [], "extra": 1, "extra": 2})",
        manifest_json(release_json(
            "1.4.0", "production",
            R"({"from": [], "trust_anchor": "lab", "path": "mosker-dongle/a", "sha256": ")" +
                std::string(64, 'a') + R"(", "size": 1, "size": 1})")),
        manifest_json("", "1.0"),
        manifest_json("", "1e0"),
        manifest_json("", "-1"),
        manifest_json("", "4294967296"),
        manifest_json("", "\"1\""),
        R"({"model": "mosker-dongle", "releases": []})",
        R"({"schema": 1, "releases": []})",
        R"({"schema": 1, "model": "mosker-dongle"})",
        R"({"schema": 1, "model": "mosker-dongle", "releases": {}})",
        R"({"schema": 1, "model": 7, "releases": []})",
        manifest_json("7"),
        manifest_json(R"({"version": "1.4.0", "channel": "production", "packages": []})"),
        manifest_json(release_json("1.4.0", "production",
                                   package_json("mosker-dongle/a", std::string(64, 'a'), "1.0"))),
        manifest_json(release_json("1.4.0", "production",
                                   package_json("mosker-dongle/a", std::string(64, 'a'), "-4"))),
        manifest_json(release_json(
            "1.4.0", "production",
            package_json("mosker-dongle/a", std::string(64, 'a'), "18446744073709551616"))),
        manifest_json(
            release_json("1.4.0", "production",
                         package_json("mosker-dongle/a", std::string(64, 'a'), "4", "[3.1]"))),
        manifest_json(
            release_json("1.4.0", "production",
                         package_json("mosker-dongle/a", std::string(64, 'a'), "4", R"("3.1")"))),
        manifest_json(release_json("1.4.0", "production", R"("a package")")),
        manifest_json("", "1", "\"bad \xff utf-8\""),
    };
    for (const auto& doc : json_errors) {
        SCOPED_TRACE(doc);
        const auto m = parse(doc);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind, Kind::Json) << m.error().message();
        EXPECT_TRUE(m.error().message().starts_with("failed to parse JSON: "));
    }
    // Index 5 is the duplicate "schema" document; the message names the field in backticks.
    EXPECT_EQ(parse(json_errors[5]).error().message(),
              "failed to parse JSON: duplicate field `schema`");
}

}  // namespace
}  // namespace tovra::dongle_firmware
