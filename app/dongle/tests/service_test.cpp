// The firmware decision of the dongle service, over manifests signed by the test build's key.

#include <gtest/gtest.h>

#include "dongle/decide.hpp"
#include "tovra/dongle_firmware/test_keys.hpp"

namespace tovra_app_lib::dongle {
namespace {

namespace fw = tovra::dongle_firmware;
namespace keys = tovra::dongle_firmware::test_keys;
using nlohmann::ordered_json;

// Production 1.4.0 replaces 1.3; a test build 1.6.0 replaces 1.1.
ResolvedManifest manifest(ipc::FirmwareSource source) {
    // The signed bytes are exactly this text, and each call signs it again, so an edit here
    // changes what is verified without breaking the signature. Both packages share one digest and
    // size; the table below only varies the reported version.
    const std::string doc = R"({"schema": 1, "model": "mosker-dongle", "releases": [
        {"version": "1.4.0", "build_id": "b-1", "channel": "production", "packages": [
            {"from": ["1.3"], "trust_anchor": "adk_reference", "path": "mosker-dongle/fw/1.4.0.bin",
             "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "size": 4}]},
        {"version": "1.6.0", "build_id": "b-2", "channel": "test", "packages": [
            {"from": ["1.1"], "trust_anchor": "adk_reference", "path": "mosker-dongle/fw/1.6.0.bin",
             "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "size": 4}]}]})";
    const std::vector<std::uint8_t> bytes(doc.begin(), doc.end());
    // The public key is paired with the private key used to sign below, so verification passes
    // only because both halves come from the same test key pair.
    const auto key = *fw::public_key_from_der(keys::signing_public_der());
    auto verified = fw::verify_manifest(bytes, keys::sign(bytes, keys::signing_private_pem()), key);
    // A failed verification throws, so a key or signing problem fails the test at once instead of
    // letting decide run on no manifest.
    if (!verified) throw std::runtime_error("manifest not verified");
    // The source goes along with the verified manifest and comes back in the check's JSON, which
    // is why every manifest case expects "bucket".
    return ResolvedManifest{std::move(*verified), source};
}

// Only major and minor are set; the rest keeps its defaults. With no full version known, this pair
// alone is shown as current, so reported(3, 12) gives "3.12".
DongleVersion reported(std::uint16_t major, std::uint16_t minor) {
    DongleVersion v;
    v.major = major;
    v.minor = minor;
    return v;
}

TEST(Decide, Table) {
    struct Case {
        const char* name;
        DongleVersion version;
        // When given, this full version can change the current text: 1.3 with 1.3.2 shows "1.3.2",
        // while 1.4 with 1.4.0 still shows "1.4".
        std::optional<fw::FirmwareVersion> current;
        bool with_manifest;
        // The check is compared as dumped text, so key order matters as well as values, which is
        // why ordered_json is used here.
        ordered_json want;
        std::optional<std::string> plan;  // the planned package's path
    };
    // "latest" is "1.4" in every manifest case, never "1.6", so the test-channel release is not
    // offered as latest. A version no package upgrades from is unknown_version, unless only the
    // test release lists it, which gives test_build_only.
    const Case cases[] = {
        {"no manifest",
         reported(3, 12),
         std::nullopt,
         false,
         {{"current", "3.12"},
          {"latest", nullptr},
          {"decision", "not_updatable"},
          {"reason", "no_firmware_available"},
          {"source", "bundled"}},
         std::nullopt},
        {"up to date",
         reported(1, 4),
         std::nullopt,
         true,
         {{"current", "1.4"}, {"latest", "1.4"}, {"decision", "up_to_date"}, {"source", "bucket"}},
         std::nullopt},
        {"full version known",
         reported(1, 4),
         fw::FirmwareVersion::parse("1.4.0"),
         true,
         {{"current", "1.4"}, {"latest", "1.4"}, {"decision", "up_to_date"}, {"source", "bucket"}},
         std::nullopt},
        {"update",
         reported(1, 3),
         fw::FirmwareVersion::parse("1.3.2"),
         true,
         {{"current", "1.3.2"}, {"latest", "1.4"}, {"decision", "update"}, {"source", "bucket"}},
         "mosker-dongle/fw/1.4.0.bin"},
        {"no package",
         reported(1, 2),
         std::nullopt,
         true,
         {{"current", "1.2"},
          {"latest", "1.4"},
          {"decision", "not_updatable"},
          {"reason", "unknown_version"},
          {"source", "bucket"}},
         std::nullopt},
        {"test build only",
         reported(1, 1),
         std::nullopt,
         true,
         {{"current", "1.1"},
          {"latest", "1.4"},
          {"decision", "not_updatable"},
          {"reason", "test_build_only"},
          {"source", "bucket"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<ResolvedManifest> m;
        // Each case builds its own manifest because decide takes it by move and keeps it.
        if (c.with_manifest) m.emplace(manifest(ipc::FirmwareSource::Bucket));
        auto [check, plan] = decide(c.version, c.current, std::move(m));
        EXPECT_EQ(ipc::to_json(check).dump(), c.want.dump()) << c.name;
        // Only the "update" case expects a plan, so the checks inside run once and can fix the
        // release at 1.4.0.
        EXPECT_EQ(plan.has_value(), c.plan.has_value()) << c.name;
        if (plan && c.plan) {
            EXPECT_EQ(plan->package.path, *c.plan) << c.name;
            EXPECT_EQ(plan->release.version, "1.4.0");
            EXPECT_EQ(plan->source, ipc::FirmwareSource::Bucket);
        }
    }
}

}  // namespace
}  // namespace tovra_app_lib::dongle
