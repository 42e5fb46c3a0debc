/*
 * Tests the updater's pieces against a local HTTPS host: semantic version reading and ordering,
 * release manifest parsing, the builder's endpoint and key checks, checks over several endpoints,
 * signed downloads and installs, logging, and the removal of downloads a killed run left behind.
 * The Updater fixture writes an old executable as the target, signs packages with keys made by the
 * minisign CLI, and puts each package and its manifest on the host. Each test then builds an
 * Updater from settings() and calls check, then download and install, or download_and_install. A
 * helper process started through DownloadChild lets a test kill a download part-way and look at
 * what it left on disk.
 */
#include "tovra/shell/updater.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../src/update_manifest.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/log/log.hpp"
#include "tovra/minisign/cli.hpp"
#include "tovra/minisign/minisign.hpp"
#include "tovra/test_support/closed_port.hpp"
#include "tovra/test_support/temp_dir.hpp"

// posix_spawn needs the process environment to pass on, so the child sees the same variables as
// the test, among them TOVRA_UPDATER_CHILD.
extern char** environ;

namespace fs = std::filesystem;
namespace shell = tovra::shell;
namespace cli = tovra::minisign::testing;
using tovra::test_support::read_all;
using tovra::test_support::TempDir;
using tovra::test_support::write_file;

namespace {

// Each string in the refusal list breaks one rule of the format, such as a leading zero, an empty
// or leading-zero pre-release identifier, a non-alphanumeric character, surrounding space, or a
// major number too large to hold. The ordering list is checked pairwise in both directions, so
// every earlier entry must compare below every later one. For example, "1.0.0-beta.2" sorts before
// "1.0.0-beta.11" because numeric identifiers compare as numbers, not as text.
TEST(Semver, ReadsAndOrdersVersions) {
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-",
                            "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3 ", " 1.2.3", "1.2.-3",
                            "1.2.3-a_b", "99999999999999999999.0.0"})
        EXPECT_FALSE(shell::parse_semver(bad)) << bad;
    // In ascending precedence (semantic versioning 2.0's own example), build metadata ignored.
    const std::vector<std::string> order = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                            "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                            "1.0.0-rc.1",  "1.0.0",         "1.0.1+build.5",
                                            "1.5.0",       "1.10.0",        "2.0.0"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto a = shell::parse_semver(order[i]);
        ASSERT_TRUE(a) << order[i];
        EXPECT_EQ(shell::compare_semver(*a, *a), 0);
        for (std::size_t j = i + 1; j < order.size(); ++j) {
            const auto b = shell::parse_semver(order[j]);
            EXPECT_LT(shell::compare_semver(*a, *b), 0) << order[i] << " < " << order[j];
            EXPECT_GT(shell::compare_semver(*b, *a), 0);
        }
    }
    // Build metadata takes no part in precedence, so "1.5.0+a" and "1.5.0" compare equal.
    EXPECT_EQ(shell::compare_semver(*shell::parse_semver("1.5.0+a"), *shell::parse_semver("1.5.0")),
              0);
}

// The accepted manifest carries an unknown key "x" and an upper-case scheme; both are tolerated. A
// null "notes" reads as an absent value. Each rejected text fails on exactly one point: a missing
// or empty signature, a two-part or numeric version, a plain-http or hostless URL, non-string
// notes, trailing text or a trailing NUL, or a key given twice at any depth.
TEST(UpdateManifest, ReadsOnlyCompleteManifests) {
    const auto ok = shell::parse_update_manifest(
        R"({"version":"1.6.0","notes":"n","url":"HTTPS://h/p","signature":"c2ln","x":1})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->version_text, "1.6.0");
    EXPECT_EQ(ok->notes, "n");
    EXPECT_EQ(ok->url, "HTTPS://h/p");
    EXPECT_EQ(ok->signature, "c2ln");
    EXPECT_FALSE(shell::parse_update_manifest(
                     R"({"version":"1.6.0","notes":null,"url":"https://h/p","signature":"s"})")
                     ->notes);
    EXPECT_FALSE(shell::parse_update_manifest(
        std::string(R"({"version":"1.6.0","url":"https://h/p","signature":"s"})") + '\0'));
    for (const char* bad :
         {"", "[]", "null", R"({"version":"1.6.0","url":"https://h/p"})",
          R"({"version":"1.6.0","url":"https://h/p","signature":""})",
          R"({"version":"1.6","url":"https://h/p","signature":"s"})",
          R"({"version":160,"url":"https://h/p","signature":"s"})",
          R"({"version":"1.6.0","url":"http://h/p","signature":"s"})",
          R"({"version":"1.6.0","url":"https://","signature":"s"})",
          R"({"version":"1.6.0","url":"https://h/p","signature":"s","notes":5})",
          R"({"version":"1.6.0","url":"https://h/p","signature":"s"} trailing)",
          R"({"version":"1.6.0","version":"9.0.0","url":"https://h/p","signature":"s"})",
          R"({"version":"1.6.0","url":"https://h/p","signature":"s","x":{"a":1,"a":2}})"})
        EXPECT_FALSE(shell::parse_update_manifest(bad)) << bad;
}

// An update host with a signed package, an executable to replace, and keys made by the CLI.
class Updater : public ::testing::Test {
  protected:
    // Two key pairs sit in separate subfolders. keys_ signs the published packages and its public
    // key goes into settings(); other_ signs only the "another key" case. TearDownTestSuite
    // deletes both before the folder that holds them.
    static void SetUpTestSuite() {
        keys_dir_ = new TempDir("updater-keys");
        keys_ = new cli::Keys(cli::make_keys(keys_dir_->path / "release"));
        other_ = new cli::Keys(cli::make_keys(keys_dir_->path / "other"));
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete other_;
        delete keys_dir_;
    }

    // The target gets mode 0750 so the install test can check that the replacement keeps the old
    // file's mode rather than taking a default.
    void SetUp() override {
        fs::create_directories(app_dir());
        write_file(target(), "old executable");
        fs::permissions(target(), fs::perms(0750));
    }

    fs::path app_dir() const { return dir_.path / "app"; }
    fs::path target() const { return app_dir() / "tovra_app"; }

    // The settings point at a single endpoint on the test host and trust the host's own CA file.
    // current_version is 1.5.0, so a manifest offering 1.6.0 counts as newer.
    shell::UpdaterSettings settings() const {
        shell::UpdaterSettings s;
        s.endpoints = {host_.base() + "/stable/latest.json"};
        s.pubkey = keys_->public_base64();
        s.current_version = "1.5.0";
        s.target = target();
        s.ca_file = host_.ca_file();
        return s;
    }
    // The build is expected to succeed; tests that expect a builder failure call UpdaterBuilder
    // directly instead.
    shell::Updater updater(shell::UpdaterSettings s) const {
        auto u = shell::UpdaterBuilder(std::move(s)).build();
        EXPECT_TRUE(u) << u.error();
        return *u;
    }
    shell::Updater updater() const { return updater(settings()); }

    // Signs the package with the keys and answers the manifest's "signature" value.
    std::string signature_of(const std::string& package, cli::SignOptions o = {},
                             const cli::Keys* keys = nullptr) {
        // The package is written to a file because the CLI signs files. The signature file it
        // produces is base64-encoded, which is the form the manifest's "signature" field carries.
        const auto file = dir_.path / "package.bin";
        write_file(file, package);
        const auto sig = read_all((keys ? *keys : *keys_).sign(file, o));
        return cli::base64_encode(sig);
    }
    std::string manifest(const std::string& version, const std::string& signature,
                         const std::string& path = "/pkg/tovra_app") {
        // The URL always points back at this host, so a download goes to whatever was last put at
        // the given path.
        return nlohmann::json{{"version", version},
                              {"notes", "fixes"},
                              {"url", host_.base() + path},
                              {"signature", signature}}
            .dump();
    }
    // Publishes a package and its manifest; answers the update a check finds.
    shell::Update publish(const std::string& package, const std::string& signature) {
        // The check is run here so that each test starts from a real Update, with version 1.6.0
        // and the host's package URL, rather than one built by hand.
        host_.put("/pkg/tovra_app", package);
        host_.put("/stable/latest.json", manifest("1.6.0", signature));
        auto found = updater().check();
        EXPECT_TRUE(found && *found);
        return **found;
    }
    // The tests compare this listing to {"tovra_app"} to show that nothing was left beside the
    // target.
    std::vector<std::string> app_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(app_dir()))
            out.push_back(e.path().filename().string());
        return out;
    }

    static TempDir* keys_dir_;
    static cli::Keys* keys_;
    static cli::Keys* other_;
    TempDir dir_{"updater-test"};
    tovra::https_host::Host host_;
};
TempDir* Updater::keys_dir_ = nullptr;
cli::Keys* Updater::keys_ = nullptr;
cli::Keys* Updater::other_ = nullptr;

// Endpoints that are plain http, relative or ftp are refused as soon as endpoints() replaces them.
// An empty list is accepted there but fails build(). A bad public key fails only at build(). An
// upper-case scheme and a query containing a slash are kept exactly as given.
TEST_F(Updater, BuilderRefusesInsecureOrMissingEndpointsAndBadKeys) {
    EXPECT_THAT(shell::UpdaterBuilder(settings()).endpoints({"http://h/latest.json"}).error(),
                testing::HasSubstr("not an https address"));
    EXPECT_FALSE(shell::UpdaterBuilder(settings())
                     .endpoints({"https://h/a.json", "latest.json"})
                     .has_value());
    EXPECT_FALSE(shell::UpdaterBuilder(settings()).endpoints({"ftp://h/latest.json"}).has_value());
    auto empty = shell::UpdaterBuilder(settings()).endpoints({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->build().error(), "the updater has no endpoints");
    auto s = settings();
    s.pubkey = "dW50cnVzdGVk";
    EXPECT_THAT(shell::UpdaterBuilder(s).build().error(),
                testing::HasSubstr("public key does not read"));
    auto replaced = shell::UpdaterBuilder(settings()).endpoints({"HTTPS://h/x/latest.json?a=/b"});
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->settings().endpoints,
              std::vector<std::string>{"HTTPS://h/x/latest.json?a=/b"});
    EXPECT_TRUE(replaced->build());
}

// Of the same-or-older versions, "1.5.0+rebuild" equals the current 1.5.0 because build metadata
// is ignored. "1.5.0-rc.1" is older because a pre-release sorts below its release. In every case
// the check succeeds with no update.
TEST_F(Updater, CheckOffersOnlyANewerVersion) {
    host_.put("/stable/latest.json", manifest("1.6.0", "c2ln"));
    auto found = updater().check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "1.6.0");
    EXPECT_EQ((*found)->current_version, "1.5.0");
    EXPECT_EQ((*found)->notes, "fixes");
    EXPECT_EQ((*found)->url, host_.base() + "/pkg/tovra_app");
    EXPECT_EQ((*found)->signature, "c2ln");
    EXPECT_EQ((*found)->raw["version"], "1.6.0");

    for (const char* same_or_older : {"1.5.0", "1.5.0+rebuild", "1.4.9", "1.5.0-rc.1"}) {
        host_.put("/stable/latest.json", manifest(same_or_older, "c2ln"));
        auto none = updater().check();
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(*none) << same_or_older;
    }
    // The request carries the updater's own agent.
    EXPECT_THAT(host_.request_lines().back(), testing::HasSubstr("tovra-app-updater/1.5.0"));
}

// Every way of finding no usable manifest gives the same fixed text: a 404 or 410, text that is
// not JSON, a manifest missing fields, a two-part version, or an empty signature. A manifest over
// max_manifest gives it too; here a 64-byte limit is set against a manifest with a 100-character
// signature.
TEST_F(Updater, CheckWithoutAValidManifestFailsWithTheFixedText) {
    const std::string fixed = "Could not fetch a valid release JSON";
    for (const char* nothing_there : {"404", "410"}) {
        host_.put_status("/stable/latest.json", nothing_there);
        EXPECT_EQ(updater().check().error(), fixed) << nothing_there;
    }
    for (const std::string& bad : {std::string("not json"), std::string(R"({"version":"1.6.0"})"),
                                   manifest("1.6", "c2ln"), manifest("1.6.0", "")}) {
        host_.put("/stable/latest.json", bad);
        EXPECT_EQ(updater().check().error(), fixed) << bad;
    }
    // Too large.
    auto s = settings();
    s.max_manifest = 64;
    host_.put("/stable/latest.json", manifest("1.6.0", std::string(100, 'A')));
    EXPECT_EQ(updater(s).check().error(), fixed);
}

// A manifest past the limit is refused as it arrives or, announced, before any of it is read;
// interim answers before the real one are skipped.
TEST_F(Updater, ManifestsPastTheLimitAreRefusedUnread) {
    // With max_manifest set to the manifest's exact size, the manifest still reads, even after a
    // 103 interim answer. One more byte is refused whether the length is sent, left out, or only
    // announced; an announced length of the default limit plus one is refused even under the
    // default settings.
    const std::string fixed = "Could not fetch a valid release JSON";
    const std::string text = manifest("1.6.0", "c2ln");
    auto s = settings();
    s.max_manifest = text.size();
    host_.put_interim("/stable/latest.json", "103");
    host_.put("/stable/latest.json", text);
    auto found = updater(s).check();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "1.6.0");
    host_.put("/stable/latest.json", text + " ");
    EXPECT_EQ(updater(s).check().error(), fixed);
    host_.put_without_length("/stable/latest.json", text + " ");
    EXPECT_EQ(updater(s).check().error(), fixed);
    host_.announce_length("/stable/latest.json", text.size() + 1);
    EXPECT_EQ(updater(s).check().error(), fixed);
    host_.announce_length("/stable/latest.json", settings().max_manifest + 1);
    EXPECT_EQ(updater().check().error(), fixed);
}

// An endpoint that could not be asked makes a failed check with its own reason, never the text
// of "nothing published", whatever the other endpoints answered.
TEST_F(Updater, CheckThatCouldNotAskAnEndpointFailsWithItsReason) {
    // The ClosedPort gives a URL that refuses connections. The stranger host serves a valid
    // manifest, but under a certificate the settings' CA file does not cover.
    const tovra::test_support::ClosedPort closed;
    const auto refused = closed.https_url("/latest.json");
    tovra::https_host::Host stranger;  // its certificate comes from a CA the updater does not trust
    stranger.put("/stable/latest.json", manifest("1.6.0", "c2ln"));
    const auto missing = host_.base() + "/missing/latest.json";
    host_.put_status("/missing/latest.json", "404");
    host_.put_status("/broken/latest.json", "500");
    host_.put_status("/forbidden/latest.json", "403");
    host_.put_status("/plain/latest.json",
                     "302 http://127.0.0.1:" + std::to_string(host_.port()) + "/other.json");
    const struct {
        const char* name;
        std::vector<std::string> endpoints;
        std::vector<std::string> reasons;
    } cases[] = {
        {"closed port", {refused}, {refused + ": ", "connect"}},
        {"untrusted certificate", {stranger.base() + "/stable/latest.json"}, {"certificate"}},
        {"server error",
         {host_.base() + "/broken/latest.json"},
         {"/broken/latest.json: status 500"}},
        {"refused", {host_.base() + "/forbidden/latest.json"}, {"status 403"}},
        {"redirect to plain http", {host_.base() + "/plain/latest.json"}, {"/plain/latest.json: "}},
        {"unreachable, then nothing published", {refused, missing}, {refused + ": "}},
        {"nothing published, then unreachable", {missing, refused}, {refused + ": "}},
    };
    // Each case expects the "could not check for updates: " prefix and none of the fixed text.
    // When one endpoint could not be asked, that reason wins whether the 404 endpoint comes before
    // or after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings();
        s.endpoints = c.endpoints;
        auto checked = updater(s).check();
        ASSERT_FALSE(checked);
        EXPECT_THAT(checked.error(), testing::StartsWith("could not check for updates: "));
        EXPECT_THAT(checked.error(), testing::Not(testing::HasSubstr("valid release JSON")));
        for (const auto& reason : c.reasons)
            EXPECT_THAT(checked.error(), testing::HasSubstr(reason));
    }
    // A valid manifest behind an endpoint that could not be asked still decides.
    host_.put("/stable/latest.json", manifest("1.6.0", "c2ln"));
    // The unreachable first endpoint is passed over once a later one answers with a valid
    // manifest.
    auto s = settings();
    s.endpoints = {refused, host_.base() + "/stable/latest.json"};
    auto found = updater(s).check();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "1.6.0");
}

// The 404 endpoint and the one serving "{" are passed over. The third endpoint's valid manifest
// decides, and the fourth is never requested, even though it offers a higher version.
TEST_F(Updater, AFailingEndpointIsPassedOverForTheNext) {
    auto s = settings();
    s.endpoints = {host_.base() + "/missing/latest.json", host_.base() + "/broken/latest.json",
                   host_.base() + "/stable/latest.json", host_.base() + "/later/latest.json"};
    host_.put_status("/missing/latest.json", "404");
    host_.put("/broken/latest.json", "{");
    host_.put("/stable/latest.json", manifest("1.7.0", "c2ln"));
    host_.put("/later/latest.json", manifest("1.8.0", "c2ln"));
    auto found = updater(s).check();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "1.7.0");
    EXPECT_EQ(host_.requests("GET", "/later/latest.json"), 0);

    // The first valid manifest decides, also when it offers nothing.
    host_.put("/stable/latest.json", manifest("1.5.0", "c2ln"));
    // Once the deciding manifest offers 1.5.0, the check succeeds with no update rather than
    // falling through to the 1.8.0 endpoint.
    found = updater(s).check();
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
}

// Both signature formats, legacy and not, are installed in turn. The progress callback adds up
// each chunk's size and records the announced total; the finished callback must run once, and only
// after every chunk, which the check of finished inside the progress callback enforces. The target
// is reset after each round so the next install replaces the old executable again.
TEST_F(Updater, SignedPackagesInstallOverTheTargetKeepingItsMode) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        const std::string package = "new executable " + std::string(300000, legacy ? 'l' : 'p');
        const auto update = publish(package, signature_of(package, {.legacy = legacy}));
        std::uint64_t sum = 0;
        std::optional<std::uint64_t> total;
        int finished = 0;
        auto ok = updater().download_and_install(
            update,
            [&](std::size_t n, std::optional<std::uint64_t> t) {
                EXPECT_EQ(finished, 0);
                sum += n;
                total = t;
            },
            [&] { ++finished; });
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(read_all(target()), package);
        EXPECT_EQ(fs::status(target()).permissions(), fs::perms(0750));
        EXPECT_EQ(sum, package.size());
        EXPECT_EQ(total, package.size());
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(app_files(), std::vector<std::string>{"tovra_app"});
        write_file(target(), "old executable");
    }
}

// Byte 50000 is an 'x', and XOR with 0x20 turns it into 'X', so the served package differs from
// the signed one by a single byte.
TEST_F(Updater, RefusedPackagesLeaveTheTargetUnchanged) {
    const std::string package = "new executable " + std::string(100000, 'x');
    std::string changed = package;
    changed[50000] ^= 0x20;
    const auto good = signature_of(package, {.comment = "timestamp:1\tfile:tovra_app"});
    // The same signature with another trusted comment.
    auto sig_file = *tovra::minisign::base64_decode(good);
    std::string text(sig_file.begin(), sig_file.end());
    text.replace(text.find("timestamp:1"), 11, "timestamp:2");
    const auto forged_comment = cli::base64_encode(text);

    const struct {
        const char* name;
        std::string served;
        std::string signature;
        const char* error;
    } cases[] = {
        {"changed byte", changed, good, "does not verify"},
        {"changed trusted comment", package, forged_comment, "trusted comment"},
        {"other key", package, signature_of(package, {}, other_), "another key"},
        {"not a signature", package, "c2ln", "does not read"},
        {"not base64", package, "!!", "not base64"},
    };
    // publish succeeds in every case because a check never looks at the signature. Every refusal
    // comes from download_and_install, and each leaves the old executable alone with no file
    // beside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto update = publish(c.served, c.signature);
        auto ok = updater().download_and_install(update, {}, {});
        ASSERT_FALSE(ok);
        EXPECT_THAT(ok.error(), testing::HasSubstr(c.error));
        EXPECT_EQ(read_all(target()), "old executable");
        EXPECT_EQ(app_files(), std::vector<std::string>{"tovra_app"});
    }
}

// In turn: a 404 on the package; a redirect to plain http; a package over max_package of 1000
// bytes, whether the length is sent or not; and a length of 5000 announced for a 200000-byte body
// that the connection ends early. The checks after all of them show that none of these failures
// wrote the target or left a partial file.
TEST_F(Updater, DownloadFailuresLeaveNothingBehind) {
    const std::string package(200000, 'z');
    const auto update = publish(package, signature_of(package));

    host_.put_status("/pkg/tovra_app", "404");
    auto ok = updater().download_and_install(update, {}, {});
    EXPECT_THAT(ok.error(), testing::HasSubstr("status 404"));

    host_.put_status("/pkg/tovra_app",
                     "302 http://127.0.0.1:" + std::to_string(host_.port()) + "/pkg/tovra_app");
    EXPECT_FALSE(updater().download_and_install(update, {}, {}));

    host_.put("/pkg/tovra_app", package);
    auto small = settings();
    small.max_package = 1000;
    EXPECT_THAT(updater(small).download_and_install(update, {}, {}).error(),
                testing::HasSubstr("larger than 1000 bytes"));
    host_.put_without_length("/pkg/tovra_app", package);
    EXPECT_THAT(updater(small).download_and_install(update, {}, {}).error(),
                testing::HasSubstr("larger than 1000 bytes"));

    host_.announce_length("/pkg/tovra_app", 5000);  // the connection closes early
    EXPECT_FALSE(updater().download_and_install(update, {}, {}));

    EXPECT_EQ(read_all(target()), "old executable");
    EXPECT_EQ(app_files(), std::vector<std::string>{"tovra_app"});
}

// The downloaded package is a file in the target's own folder, and it is gone once the returned
// object leaves the block. After the failed install, the listing holds only the "tovra_app"
// folder, so the downloaded file moved into install is not left beside it.
TEST_F(Updater, ADownloadIsKeptUntilInstalledOrDropped) {
    const std::string package(1000, 'k');
    const auto update = publish(package, signature_of(package));
    {
        auto downloaded = updater().download(update, {}, {});
        ASSERT_TRUE(downloaded) << downloaded.error();
        EXPECT_EQ(downloaded->path().parent_path(), app_dir());
        EXPECT_EQ(read_all(downloaded->path()), package);
        EXPECT_EQ(app_files().size(), 2u);
    }
    EXPECT_EQ(app_files(), std::vector<std::string>{"tovra_app"});

    // An install that cannot rename (the target is now a folder that is not empty) keeps it.
    fs::remove(target());
    fs::create_directories(target() / "inside");
    auto downloaded = updater().download(update, {}, {});
    ASSERT_TRUE(downloaded);
    auto installed = updater().install(std::move(*downloaded));
    EXPECT_THAT(installed.error(), testing::HasSubstr("cannot install the update over"));
    EXPECT_TRUE(fs::is_directory(target() / "inside"));
    EXPECT_EQ(app_files(), std::vector<std::string>{"tovra_app"});
}

// The target name filters records to the updater's own, and each check must log exactly one of
// them.
TEST_F(Updater, FailuresAreLoggedWithTheirReasonAndAnInstallWithItsVersion) {
    const std::string target_name = "tovra_app_lib::updater";
    const std::string package(5000, 'v');
    {
        // Nothing published is no failure of the check; an endpoint that could not be asked is.
        const tovra::test_support::ClosedPort closed;
        const auto refused = closed.https_url("/latest.json");
        const auto missing = host_.base() + "/stable/latest.json";
        const auto no_manifest = host_.base() + "/other/latest.json";
        host_.put_status("/stable/latest.json", "404");
        host_.put("/other/latest.json", "<html>maintenance</html>");
        const struct {
            const char* name;
            std::vector<std::string> endpoints;
            std::string error;
            tovra::log::Level level;
            const char* message;
            std::vector<std::pair<const char*, std::string>> fields;  // a field and part of it
        } cases[] = {
            {"nothing published",
             {missing, no_manifest},
             "Could not fetch a valid release JSON",
             tovra::log::Level::info,
             "update check found nothing published",
             {{"endpoints", missing + ": status 404"},
              {"endpoints", no_manifest + ": not a valid release manifest"}}},
            {"unreachable",
             {refused, missing},
             "could not check for updates: " + refused + ": ",
             tovra::log::Level::warn,
             "update check failed",
             {{"reason", "could not check for updates: " + refused + ": "},
              {"endpoints", missing + ": status 404"}}},
        };
        // "Nothing published" logs at info level, with each endpoint's reason joined in the
        // "endpoints" field. An unreachable endpoint logs at warn level with the error as
        // "reason", and the other endpoints' reasons still appear in "endpoints".
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            tovra::log::Capture log;
            auto s = settings();
            s.endpoints = c.endpoints;
            const auto checked = updater(s).check();
            ASSERT_FALSE(checked);
            EXPECT_THAT(checked.error(), testing::StartsWith(c.error));
            const auto records = log.matching(c.message, target_name);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, c.level);
            for (const auto& [key, part] : c.fields)
                EXPECT_THAT(records[0].field(key).value_or(""), testing::HasSubstr(part)) << key;
            std::size_t updater_records = 0;
            for (const auto& r : log.records()) updater_records += r.target == target_name;
            EXPECT_EQ(updater_records, 1u);
        }
    }
    {
        tovra::log::Capture log;
        // The published package is replaced by "tampered" after publish, so the download fails
        // verification and logs a warning with the version and the reason.
        const auto update = publish(package, signature_of(package));
        host_.put("/pkg/tovra_app", "tampered");
        ASSERT_FALSE(updater().download_and_install(update, {}, {}));
        const auto records = log.matching("update download failed", target_name);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, tovra::log::Level::warn);
        EXPECT_EQ(records[0].field("version"), "1.6.0");
        EXPECT_THAT(records[0].field("reason").value_or(""), testing::HasSubstr("does not verify"));
    }
    {
        tovra::log::Capture log;
        const auto update = publish(package, signature_of(package));
        auto downloaded = updater().download(update, {}, {});
        ASSERT_TRUE(downloaded) << downloaded.error();
        ASSERT_TRUE(updater().install(std::move(*downloaded)));
        const auto records = log.matching("update installed", target_name);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, tovra::log::Level::info);
        EXPECT_EQ(records[0].field("version"), "1.6.0");
        EXPECT_TRUE(log.matching("update install failed").empty());

        // A target that cannot be replaced (a folder that is not empty).
        fs::remove(target());
        fs::create_directories(target() / "inside");
        downloaded = updater().download(update, {}, {});
        ASSERT_TRUE(downloaded) << downloaded.error();
        ASSERT_FALSE(updater().install(std::move(*downloaded)));
        const auto failed = log.matching("update install failed", target_name);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].level, tovra::log::Level::warn);
        EXPECT_THAT(failed[0].field("reason").value_or(""),
                    testing::HasSubstr("cannot install the update over"));
    }
}

// A download in a process of its own (tests/updater_download_child), which the test kills.
class DownloadChild {
  public:
    // The program path comes from TOVRA_UPDATER_CHILD, and the constructor throws when it is
    // unset. The pipe is opened O_CLOEXEC so only the copy dup2'd onto the child's stdout survives
    // the spawn. The parent then closes its write end, so a read sees end of file once the child
    // exits.
    DownloadChild(const std::vector<std::string>& args) {
        const char* program = std::getenv("TOVRA_UPDATER_CHILD");
        if (!program) throw std::runtime_error("TOVRA_UPDATER_CHILD is not set");
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start the download child");
    }
    // Killing before closing the pipe means no child outlives its test, including when an
    // assertion returns early.
    ~DownloadChild() {
        kill();
        ::close(out_);
    }
    // True once the child wrote "chunk": part of the package is in its file.
    bool under_way() {
        // Output is gathered until it contains "chunk\n". Each wait may take up to 60 s. The
        // method returns false on a poll timeout or error, or on end of file, which means the
        // child exited without writing "chunk".
        std::string got;
        pollfd p{out_, POLLIN, 0};
        while (got.find("chunk\n") == std::string::npos) {
            if (::poll(&p, 1, 60000) <= 0) return false;
            char buf[64];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // The child is sent SIGKILL so it gets no chance to clean up, and is then reaped. Setting pid_
    // to -1 makes the destructor's second call do nothing after an explicit kill().
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Every 5 ms the held path sends 16 KiB, and hold_end keeps the response from ever completing.
// Each child therefore writes "chunk" and is killed mid-download, and each kill must leave at
// least one leftover file.
TEST_F(Updater, DownloadsKilledPartWayAreRemovedByTheNextRunButNotWhileTheyRun) {
    const std::string package(600000, 'd');
    const auto signature = signature_of(package);
    // The held path never finishes: a child is always killed part-way.
    host_.put_trickled("/pkg/held", package, 16 * 1024, std::chrono::milliseconds(5));
    host_.hold_end("/pkg/held", true);
    const std::vector<std::string> args{target().string(), host_.ca_file().string(),
                                        keys_->public_base64(), host_.base() + "/pkg/held",
                                        signature};
    // Entries beside the target, minus the target itself.
    auto leftovers = [&] { return app_files().size() - 1; };
    for (int i = 0; i < 3; ++i) {
        DownloadChild child(args);
        ASSERT_TRUE(child.under_way()) << i;
        child.kill();
        EXPECT_GE(leftovers(), 1u);
    }

    // A download running in another process keeps its file through the next run's download.
    DownloadChild running(args);
    ASSERT_TRUE(running.under_way());
    const auto before = app_files();
    const auto update = publish(package, signature);
    // This run's download and install succeed while the running child still holds its file.
    // Afterwards exactly two entries remain: the target and a file that was already present before
    // the run, which is the running child's download.
    auto ok = updater().download_and_install(update, {}, {});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(read_all(target()), package);
    const auto after = app_files();
    ASSERT_EQ(after.size(), 2u) << testing::PrintToString(after);
    // Whichever of the two entries is not the target must be one of the files listed before the
    // run.
    EXPECT_THAT(before, testing::Contains(after[0] == "tovra_app" ? after[1] : after[0]));

    // Once it is gone too, a start removes its file.
    running.kill();
    // With its process gone, the file is no longer held, so the call removes exactly that one
    // file.
    EXPECT_EQ(shell::remove_stale_downloads(target()), 1u);
    EXPECT_EQ(app_files(), std::vector<std::string>{"tovra_app"});
}

// Only regular files named ".tovra_app.update-" plus exactly six characters are candidates, and of
// those only ones no one holds a lock on. flock locks belong to an open file description, so the
// lock taken here blocks the cleaner even inside the same process. The first call therefore
// removes 2 files; after the descriptor is closed, the next call removes the formerly held file,
// giving 1.
TEST_F(Updater, StaleDownloadCleaningTakesOnlyUnheldFilesOfItsOwnName) {
    const auto dir = app_dir();
    for (const char* name : {".tovra_app.update-Ab12Cd", ".tovra_app.update-zzzzzz"})
        write_file(dir / name, "left over");
    // Not of the download's name: another program's, a shorter or longer suffix, a folder.
    for (const char* name : {".other.update-Ab12Cd", ".tovra_app.update-Ab12C",
                             ".tovra_app.update-Ab12Cde", "tovra_app.update-Ab12Cd"})
        write_file(dir / name, "kept");
    fs::create_directories(dir / ".tovra_app.update-dir123");
    // One held by a download in progress (its lock).
    write_file(dir / ".tovra_app.update-held00", "in progress");
    const int held = ::open((dir / ".tovra_app.update-held00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_EQ(shell::remove_stale_downloads(target()), 2u);
    const auto files = app_files();
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{"tovra_app", ".other.update-Ab12Cd", ".tovra_app.update-Ab12C",
                                     ".tovra_app.update-Ab12Cde", "tovra_app.update-Ab12Cd",
                                     ".tovra_app.update-dir123", ".tovra_app.update-held00"}));
    ::close(held);
    EXPECT_EQ(shell::remove_stale_downloads(target()), 1u);
}

// Recording reads the /proc/self/exe link. executable_path() must return the very object recorded,
// not a copy, as the address comparison checks.
TEST(ExecutablePath, IsRecordedOnce) {
    const auto& first = shell::record_executable_path();
    EXPECT_EQ(first, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(&shell::executable_path(), &first);
}

}  // namespace
