/*
 * Tests package selection against hand-built manifests: select_package over a table of running
 * firmware, newest_eligible_release, matching_package and pick_newest. Helpers build packages with
 * a fixed hash and size, releases whose build id is "b-" plus the version, and CurrentFirmware
 * values either from a parsed version or from major and minor alone. The last test builds
 * manifests that are really signed with the test key through the openssl CLI, so it runs the whole
 * signing and verifying path.
 */
#include "tovra/dongle_firmware/select.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "tovra/dongle_firmware/test_keys.hpp"

namespace tovra::dongle_firmware {
namespace {

using namespace testing;
using Reason = SelectionReason;

// Only the from list and the anchor vary; every package has 64 'a' as its hash, size 10 and a path
// under the root.
Package pkg(std::string path, std::vector<std::string> from,
            TrustAnchor anchor = TrustAnchor::AdkReference) {
    return Package{std::move(from), anchor, "mosker-dongle/" + path, std::string(64, 'a'), 10};
}

Release rel(std::string version, Channel channel, std::vector<Package> packages) {
    return Release{version, "b-" + version, channel, std::move(packages)};
}

// The version is dereferenced without a check, so only versions that parse may be passed.
CurrentFirmware running(std::string_view version, TrustAnchor anchor = TrustAnchor::AdkReference) {
    CurrentFirmware c;
    c.version = FirmwareVersion::parse(version);
    c.major = static_cast<std::uint16_t>(c.version->major);
    c.minor = static_cast<std::uint16_t>(c.version->minor);
    c.trust_anchor = anchor;
    return c;
}

// No version is set, so selection has only major and minor to go on.
CurrentFirmware reporting(std::uint16_t major, std::uint16_t minor) {
    CurrentFirmware c;
    c.major = major;
    c.minor = minor;
    c.trust_anchor = TrustAnchor::AdkReference;
    return c;
}

CurrentFirmware with_origin(CurrentFirmware c, FirmwareOrigin origin) {
    c.origin = origin;
    return c;
}

// Production 1.3.0 and 1.4.0 (listed out of order), a test build and a release on another channel.
const Manifest shop{1,
                    "mosker-dongle",
                    {
                        rel("1.4.0", Channel::Production,
                            {pkg("tovra-1.3", {"1.3"}, TrustAnchor::TovraProduction),
                             pkg("any-1.3", {"1.3"}, TrustAnchor::Other),
                             pkg("first-1.3", {"1.2", "1.3"}), pkg("second-1.3", {"1.3"})}),
                        rel("1.3.0", Channel::Production, {pkg("old", {"1.1", "1.2"})}),
                        rel("1.5.0-dev.2", Channel::Test, {pkg("dev-1.1", {"1.1"})}),
                        rel("1.9.0", Channel::Other, {pkg("other-1.0", {"1.0"})}),
                    }};

// Only test-channel releases, one of them with a version that does not parse.
const Manifest tests_only{1,
                          "mosker-dongle",
                          {rel("2.0.0-dev.1", Channel::Test, {pkg("dev", {"1.4"})}),
                           rel("bad", Channel::Test, {pkg("bad", {"1.4"})}),
                           rel("2.1.0", Channel::Test, {pkg("t", {"2.1"})})}};

// Both releases accept from "2.3"; one is a patch above 2.3.0, the other a minor above it.
const Manifest at_2_3_5{
    1, "mosker-dongle", {rel("2.3.5", Channel::Production, {pkg("p", {"2.3"})})}};
const Manifest at_2_4_0{
    1, "mosker-dongle", {rel("2.4.0", Channel::Production, {pkg("p", {"2.3"})})}};

// Two production releases of one version (only a hand-built manifest can hold them).
const Manifest twins{1,
                     "mosker-dongle",
                     {rel("1.4.0", Channel::Production, {pkg("early", {"1.3"})}),
                      rel("1.4.0", Channel::Production, {pkg("late", {"1.3"})})}};

TEST(Selection, Table) {
    struct Case {
        std::string_view name;
        const Manifest& manifest;
        CurrentFirmware current;
        Selection expected;
    };
    // Traces against shop: running 1.3.0 with the default anchor matches index 2, the first
    // package that both lists "1.3" and shares the anchor, while the production anchor matches
    // index 0. Only the newest production release, 1.4.0, is searched, so 1.1.0 finds nothing
    // there even though 1.3.0 lists "1.1"; the test build from "1.1" makes the reason
    // TestBuildOnly. Without a version, 2.3 counts as current against 2.3.5 but as older than
    // 2.4.0. Of equal versions the later release is taken.
    const Case cases[] = {
        {"up to date", shop, running("1.4.0"), Selection::up_to_date()},
        {"update, first fitting package in list order", shop, running("1.3.0"),
         Selection::update(shop.releases[0], shop.releases[0].packages[2])},
        {"update from a development build", shop, running("1.3.0-dev.4"),
         Selection::update(shop.releases[0], shop.releases[0].packages[2])},
        {"update by anchor", shop, running("1.3.7", TrustAnchor::TovraProduction),
         Selection::update(shop.releases[0], shop.releases[0].packages[0])},
        {"newer than every production release", shop, running("1.4.1"),
         Selection::not_updatable(Reason::UnknownVersion)},
        {"major.minor in no from, only a test build fits", shop, running("1.1.0"),
         Selection::not_updatable(Reason::TestBuildOnly)},
        {"major.minor in no from at all", shop, running("1.0.0"),
         Selection::not_updatable(Reason::UnknownVersion)},
        {"anchor Other takes nothing, not even an Other package", shop,
         running("1.3.0", TrustAnchor::Other), Selection::not_updatable(Reason::UnknownVersion)},
        {"Fenmor firmware", shop, with_origin(running("1.3.0"), FirmwareOrigin::Fenmor),
         Selection::not_updatable(Reason::FenmorFirmware)},
        {"unknown origin", shop, with_origin(running("1.3.0"), FirmwareOrigin::Unknown),
         Selection::not_updatable(Reason::UnknownVersion)},
        {"own origin", shop, with_origin(running("1.3.0"), FirmwareOrigin::Own),
         Selection::update(shop.releases[0], shop.releases[0].packages[2])},
        {"only test releases, a newer one fits", tests_only, running("1.4.2"),
         Selection::not_updatable(Reason::TestBuildOnly)},
        {"only test releases, the fitting one is not newer", tests_only, running("2.1.0"),
         Selection::not_updatable(Reason::UnknownVersion)},
        {"only test releases, none fits", tests_only, running("1.5.0"),
         Selection::not_updatable(Reason::UnknownVersion)},
        {"test scan by major.minor without a version", tests_only, reporting(1, 4),
         Selection::not_updatable(Reason::TestBuildOnly)},
        {"test scan needs a greater major.minor", tests_only, reporting(2, 1),
         Selection::not_updatable(Reason::UnknownVersion)},
        {"no releases", Manifest{1, "mosker-dongle", {}}, running("1.0.0"),
         Selection::not_updatable(Reason::UnknownVersion)},
        {"2.3 without a version against 2.3.5", at_2_3_5, reporting(2, 3), Selection::up_to_date()},
        {"2.3.0 with its version against 2.3.5", at_2_3_5, running("2.3.0"),
         Selection::update(at_2_3_5.releases[0], at_2_3_5.releases[0].packages[0])},
        {"2.3 without a version against 2.4.0", at_2_4_0, reporting(2, 3),
         Selection::update(at_2_4_0.releases[0], at_2_4_0.releases[0].packages[0])},
        {"2.5 without a version against 2.4.0", at_2_4_0, reporting(2, 5),
         Selection::not_updatable(Reason::UnknownVersion)},
        {"equal versions: the later release", twins, running("1.3.0"),
         Selection::update(twins.releases[1], twins.releases[1].packages[0])},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(select_package(c.manifest, c.current), c.expected);
    }
}

TEST(Selection, NewestEligibleRelease) {
    // The Test and Other releases of shop are skipped, so 1.4.0 is the newest eligible one.
    EXPECT_EQ(newest_eligible_release(shop), &shop.releases[0]);
    EXPECT_EQ(newest_eligible_release(tests_only), nullptr);
    EXPECT_EQ(newest_eligible_release(twins), &twins.releases[1]);
    const Manifest unparsable{1, "mosker-dongle", {rel("9.9", Channel::Production, {})}};
    // A production release whose version does not parse is not eligible, so this manifest has
    // none.
    EXPECT_EQ(newest_eligible_release(unparsable), nullptr);

    EXPECT_EQ(matching_package(shop.releases[0].packages, running("1.2.0")),
              &shop.releases[0].packages[2]);
    EXPECT_EQ(matching_package(shop.releases[0].packages, running("1.1.0")), nullptr);
    // The key is the decimal "major.minor", compared byte for byte.
    const std::vector<Package> padded{pkg("p", {"1.03", "01.3", "1.3 "})};
    // None of "1.03", "01.3" or "1.3 " equals "1.3", so nothing matches.
    EXPECT_EQ(matching_package(padded, running("1.3.0")), nullptr);
}

// Signed manifests, as the check holds them.
Verified<Manifest> signed_manifest(const std::string& releases) {
    // Signs the document with the test private key through the CLI and verifies it with the public
    // key; a failure throws, so a broken signing setup fails the test rather than passing
    // silently.
    const auto data = bytes(manifest_json(releases));
    auto key = public_key_from_der(test_keys::signing_public_der());
    auto verified =
        verify_manifest(data, test_keys::sign(data, test_keys::signing_private_pem()), *key);
    if (!verified) throw std::runtime_error(verified.error().message());
    return *verified;
}

TEST(Selection, PickNewest) {
    const auto fetched_14 = signed_manifest(release_json("1.4.0") + "," + release_json("1.3.0"));
    const auto bundled_14 = signed_manifest(release_json("1.4.0"));
    const auto bundled_15 = signed_manifest(release_json("1.5.0"));
    const auto test_only = signed_manifest(release_json("9.0.0-dev.1", "test"));
    const auto empty = signed_manifest("");

    // A tie on the newest eligible version keeps the first argument.
    EXPECT_EQ(pick_newest(fetched_14, bundled_14).get(),
              fetched_14.get());  // a tie keeps the fetched
    EXPECT_EQ(pick_newest(fetched_14, bundled_15).get(), bundled_15.get());
    EXPECT_EQ(pick_newest(bundled_15, fetched_14).get(), bundled_15.get());
    // A manifest with only a test release loses to any production release, whatever the test
    // version is.
    EXPECT_EQ(pick_newest(test_only, bundled_14).get(), bundled_14.get());
    EXPECT_EQ(pick_newest(fetched_14, empty).get(), fetched_14.get());
    // When neither manifest has an eligible release the first is kept, and a missing first
    // manifest yields the second.
    EXPECT_EQ(pick_newest(test_only, empty).get(), test_only.get());
    EXPECT_EQ(pick_newest(std::nullopt, empty).get(), empty.get());
}

}  // namespace
}  // namespace tovra::dongle_firmware
