// Slugs, URLs, the firmware path rule, version texts and sync ids.

#include <gtest/gtest.h>

#include <string>

#include "tovra/firmware/syncid.hpp"
#include "tovra/firmware/urls.hpp"
#include "tovra/firmware/version.hpp"

namespace tovra::firmware {
namespace {

// The base ends with a slash, and every URL below appends a relative path directly to it.
constexpr std::string_view base = "https://127.0.0.1:8443/fw/";

TEST(Slugs, FollowTheHeadsetModel) {
    struct Case {
        const char* name;
        std::optional<ModelSlug> slug;
    };
    // Matching ignores surrounding white space and letter case, and it allows the brand word
    // followed by a space before the model. Without that space, or with a suffix after the model,
    // there is no slug.
    const Case cases[] = {
        {"Tovra HQZ70.3", ModelSlug::Hqz703}, {" hqz40 ", ModelSlug::Hqz40},
        {"HQZ70.3", ModelSlug::Hqz703},       {"TovraHQZ40", std::nullopt},
        {"HQZ70.3 Pro", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(model_slug(c.name), c.slug) << c.name;
    EXPECT_EQ(slug_text(ModelSlug::Hqz703), "hqz703");
    EXPECT_EQ(slug_text(ModelSlug::Hqz40), "hqz40");
}

TEST(Urls, ManifestImageAndSignature) {
    // The timestamp is appended in decimal after "?t=". The largest 64-bit value shows that the
    // full unsigned range prints.
    EXPECT_EQ(manifest_url(base, ModelSlug::Hqz40, 1700000000123),
              "https://127.0.0.1:8443/fw/hqz40/firmware-manifest.json?t=1700000000123");
    EXPECT_EQ(manifest_url(base, ModelSlug::Hqz703, 0),
              "https://127.0.0.1:8443/fw/hqz703/firmware-manifest.json?t=0");
    EXPECT_EQ(test_manifest_url(base, ModelSlug::Hqz703, 18446744073709551615ULL),
              "https://127.0.0.1:8443/fw/hqz703/hqz703_firmware-manifest-debug-test.json"
              "?t=18446744073709551615");
    // Only the hqz703 slug has a test manifest, so other slugs give nullopt.
    EXPECT_EQ(test_manifest_url(base, ModelSlug::Hqz40, 5), std::nullopt);
    EXPECT_EQ(firmware_url(base, "hqz703/fw/app.bin"),
              "https://127.0.0.1:8443/fw/hqz703/fw/app.bin");
    EXPECT_EQ(signature_url(base, "hqz703/fw/app.bin"),
              "https://127.0.0.1:8443/fw/hqz703/fw/app.bin.sig");
    // Both URL builders give nullopt for a path that fails the rule. signature_url adds ".sig" to
    // the image URL.
    EXPECT_EQ(firmware_url(base, "../x.bin"), std::nullopt);
    EXPECT_EQ(signature_url(base, "a b"), std::nullopt);
    EXPECT_TRUE(default_base_url().starts_with("https://"));
    EXPECT_TRUE(default_base_url().ends_with("/"));
}

TEST(Urls, FirmwarePathRule) {
    struct Case {
        std::string path;
        bool ok;         // passes the rule
        bool in_hqz703;  // belongs to hqz703
    };
    // A path passes only if it is relative, has no empty segment, no ".." anywhere (even inside a
    // name, as in "a..b"), and no space, %, ?, #, colon, backslash, non-ASCII byte or NUL. A path
    // belongs to a slug only if its first segment equals the slug and a slash follows it, so
    // "hqz7030/..." and a bare "hqz703" pass the rule but belong to neither model.
    const Case cases[] = {
        {"hqz703/fw/app.bin", true, true},
        {"hqz703/A-Z_0.9/x", true, true},
        {"hqz40/app.bin", true, false},
        {"hqz7030/app.bin", true, false},
        {"hqz703", true, false},
        {"hqz703/../app.bin", false, false},
        {"hqz703/a..b", false, false},
        {"/hqz703/app.bin", false, false},
        {"hqz703//app.bin", false, false},
        {"hqz703/app .bin", false, false},
        {"", false, false},
        {"hqz703/app%2e.bin", false, false},
        {"hqz703/app.bin?x", false, false},
        {"hqz703/app.bin#x", false, false},
        {"https://evil/hqz703/a", false, false},
        {"hqz703\\app.bin", false, false},
        {"hqz703/\xC3\xA4.bin", false, false},
        {std::string("hqz703/a\0b", 10), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(firmware_path_ok(c.path), c.ok);
        EXPECT_EQ(firmware_path_belongs_to(c.path, ModelSlug::Hqz703), c.in_hqz703);
        // firmware_url yields a URL exactly when firmware_path_ok accepts the path.
        EXPECT_EQ(firmware_url(base, c.path).has_value(), c.ok);
    }
    EXPECT_TRUE(firmware_path_belongs_to("hqz40/app.bin", ModelSlug::Hqz40));
}

TEST(Versions, CleanKeepsTheFirstTriple) {
    struct Case {
        const char* text;
        const char* clean;
    };
    // The result is the first run of three dot-separated digit groups. "1..2.3.4" gives 2.3.4
    // because an empty group breaks the run. With no such run the text comes back unchanged, as
    // with "3.3" and the spaced-out " v 3 . 3 . 0".
    const Case cases[] = {
        {"V3.3.0", "3.3.0"},
        {"3.21.0-rc1", "3.21.0"},
        {"1.2.3.4", "1.2.3"},
        {"fw 12.0.345 build", "12.0.345"},
        {"3.3", "3.3"},
        {"", ""},
        {"a.1.2.b 4.5.66x", "4.5.66"},
        {"1..2.3.4", "2.3.4"},
        {" v 3 . 3 . 0", " v 3 . 3 . 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_version(c.text), c.clean) << c.text;
}

TEST(Versions, CompareTrimsAndDropsLeadingV) {
    using O = std::strong_ordering;
    struct Case {
        const char* a;
        const char* b;
        O order;
    };
    const Case cases[] = {
        {"3.10", "3.9", O::greater},
        {"V3.3", "3.3.0", O::equal},
        {"3.3.0-beta", "3.3.0", O::equal},
        {"3.3.1-beta", "3.3.1", O::less},
        {" \tv3.4 \n", "3.4.0", O::equal},
        {"vV3.4", "3.4", O::equal},
        {"\u00a0V3.5\u3000", "3.5", O::equal},
        {"", "0.0", O::equal},
        {"", "0.0.1", O::less},
        {"3.v4", "3.0", O::equal},
        {"+3.+4", "3.4", O::equal},
        {"18446744073709551616", "0", O::equal},
        {"2.0", "10.0", O::less},
        {"3.3.0.1", "3.3", O::greater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.order);
        // Swapping the arguments must invert the result: 0 <=> order turns greater into less and
        // leaves equal as it is.
        EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> c.order);
    }
    EXPECT_FALSE(is_newer("3.3.0", "V3.3"));
    EXPECT_TRUE(is_newer("3.9", "3.10"));
    EXPECT_FALSE(is_newer("3.10", "3.9"));
    // An empty current version compares as all zeros, so any nonzero candidate is newer.
    EXPECT_TRUE(is_newer("", "0.0.1"));
}

// md5_digest is checked against the known MD5 of "abc". The expected sync id is the last four
// digest bytes read little-endian, and an empty input must also give a fixed id.
TEST(SyncIds, LastFourDigestBytesLittleEndian) {
    const std::string abc = "abc";
    const std::span<const std::uint8_t> abc_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()),
                                                  3);
    const std::array<std::uint8_t, 16> digest = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                                 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(md5_digest(abc_bytes), digest);
    EXPECT_EQ(md5_sync_id(abc_bytes), 0x727FE128U);
    EXPECT_EQ(md5_sync_id({}), 0x7E42F8ECU);
}

}  // namespace
}  // namespace tovra::firmware
