/*
 * Tests for the dongle firmware sources: an HTTP fetcher run against a local TLS test host, an
 * offline fetcher, a directory bundle, the service that checks bundled manifests and finds bundled
 * copies of planned packages, and the builder that wires these from an app. HostFixture owns the
 * host and an async runtime. Each fetch is driven to its end with block_on, and assertions then
 * read the host's request log and recorded queries. BundleFixture writes manifest and image files
 * with their signature files into a temporary folder. It signs manifests with the test build's key
 * or with another key, and gives images plain text as their signature.
 */
#include "dongle/firmware_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tovra/dongle_firmware/error.hpp"
#include "tovra/dongle_firmware/test_keys.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/temp_dir.hpp"

namespace tovra_app_lib::dongle {
namespace {

namespace keys = tovra::dongle_firmware::test_keys;
using namespace std::chrono_literals;

// Host route of the manifest, with a leading slash; image paths are relative, so tests put "/" in
// front of them when registering them on the host.
const std::string manifest_path = "/mosker-dongle/firmware-manifest.json";
const std::string image_path = "mosker-dongle/fw/1.4.0.bin";
const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}
std::string text(const std::vector<std::uint8_t>& b) {
    return {b.begin(), b.end()};
}

// Builds a manifest with one release and one package upgrading from 1.3. With the defaults, the
// package names the file put_image writes, and "size": 4 matches its four-byte "test" body.
std::string manifest_text(std::string_view version = "1.4.0", std::string_view path = image_path,
                          std::string_view sha256 = digest) {
    return R"({"schema": 1, "model": "mosker-dongle", "releases": [{"version": ")" +
           std::string(version) +
           R"(", "build_id": "b-1", "channel": "production", "packages": [)" +
           R"({"from": ["1.3"], "trust_anchor": "adk_reference", "path": ")" + std::string(path) +
           R"(", "sha256": ")" + std::string(sha256) + R"(", "size": 4}]}]})";
}

// The parse result is dereferenced without a check, so the test's public DER must parse.
fw::PublicKey signing_key() {
    return *fw::public_key_from_der(keys::signing_public_der());
}

void write(const std::filesystem::path& file, const std::vector<std::uint8_t>& data) {
    // Creates parent folders first so nested paths such as mosker-dongle/fw/ can be written;
    // binary mode keeps the bytes as given.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The fetcher against a test host; downloads run on the fixture's runtime.
struct HostFixture : ::testing::Test {
    tovra::https_host::Host host;
    tovra::rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};

    // Stops the runtime before any member is destroyed, so no download is still running while the
    // host goes away.
    ~HostFixture() override { runtime.shutdown(); }

    FirmwareHostSettings settings() const {
        FirmwareHostSettings s;
        // The trailing slash lets relative image paths join onto the base, giving error addresses
        // of the form base + "/" + path.
        s.base = host.base() + "/";
        s.ca_file = host.ca_file();
        return s;
    }
    std::shared_ptr<HttpFetcher> fetcher(FirmwareHostSettings s) {
        // The version given here shows up in the user agent as TovraMoskerDongle/1.5.0.
        auto made = HttpFetcher::create(runtime, "1.5.0", std::move(s));
        // Throws so that a setup failure ends the test with its reason instead of dereferencing an
        // empty result.
        if (!made) throw std::runtime_error(made.error().text);
        return *made;
    }
    std::shared_ptr<HttpFetcher> fetcher() { return fetcher(settings()); }

    Fetched<SignedFile> manifest(const FirmwareFetcher& f) {
        // The outer result comes from the runtime and is dereferenced; the inner Fetched holds the
        // fetch's own success or error.
        return *runtime.block_on(f.fetch_manifest());
    }
    Fetched<SignedFile> image(const FirmwareFetcher& f, std::string path, std::uint64_t max) {
        return *runtime.block_on(f.fetch_image(std::move(path), max));
    }
    // The address the manifest was asked at, from the host's record of the query.
    std::string manifest_address(const std::string& suffix = "") const {
        // Manifest error texts include the one-time query. Each fetch records a new query, so the
        // last one belongs to the latest fetch; with no query recorded, the address ends in a bare
        // "?".
        auto q = host.queries(manifest_path + suffix);
        return host.base() + manifest_path + suffix + "?" + (q.empty() ? "" : q.back());
    }
};

TEST_F(HostFixture, ManifestAndSignatureComeWithTheUserAgentAndOneTime) {
    host.put(manifest_path, "{}");
    host.put(manifest_path + ".sig", "sig");
    // Milliseconds since the epoch, taken before the fetch; the t= value must not be smaller, so
    // it is a current timestamp.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto got = manifest(*fetcher());
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(text(got->data), "{}");
    EXPECT_EQ(text(got->signature), "sig");

    const auto lines = host.request_lines();
    // Exactly two requests: the manifest, then its signature.
    ASSERT_EQ(lines.size(), 2U);
    const auto q = host.queries(manifest_path);
    ASSERT_EQ(q.size(), 1U);
    // A request line is method and path, the user agent and the query, separated by tabs. Both
    // lines carry q[0], so the signature request reuses the manifest's one-time query.
    EXPECT_EQ(lines[0], "GET " + manifest_path + "\tTovraMoskerDongle/1.5.0\t" + q[0]);
    EXPECT_EQ(lines[1], "GET " + manifest_path + ".sig\tTovraMoskerDongle/1.5.0\t" + q[0]);
    ASSERT_EQ(q[0].rfind("t=", 0), 0U);
    EXPECT_GE(std::stoll(q[0].substr(2)), before);
}

TEST_F(HostFixture, AFailureStatusIsNamedWithItsPhrase) {
    host.put_status(manifest_path, "404");
    auto got = manifest(*fetcher());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, manifest_address() + ": HTTP 404 Not Found");
    EXPECT_EQ(host.requests(manifest_path + ".sig"), 0);  // the signature is not asked for

    host.put("/" + image_path, "data");
    // The image itself succeeds but its signature fails; the error names the signature address,
    // and image addresses carry no query.
    host.put_status("/" + image_path + ".sig", "503");
    got = image(*fetcher(), image_path, 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text,
              host.base() + "/" + image_path + ".sig: HTTP 503 Service Unavailable");
}

// An interim answer (103 Early Hints) is no answer: the one after it counts.
TEST_F(HostFixture, InterimAnswersAreSkipped) {
    host.put(manifest_path, "{}");
    host.put(manifest_path + ".sig", "sig");
    // An interim entry is a status code and optionally a header line; the signature gets two
    // interim codes, 100 then 103, before its real answer.
    host.put_interim(manifest_path, "103\nLink: </x>; rel=preload");
    host.put_interim(manifest_path + ".sig", "100,103");
    auto got = manifest(*fetcher());
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(text(got->data), "{}");
    EXPECT_EQ(text(got->signature), "sig");

    // A failing final status is still reported when interim answers came before it.
    host.put_status(manifest_path, "404");
    got = manifest(*fetcher());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, manifest_address() + ": HTTP 404 Not Found");
}

TEST_F(HostFixture, TheManifestLimitHoldsWithAndWithoutAnnouncedLength) {
    struct Case {
        const char* name;
        std::uint64_t size;
        bool announced;
        bool accepted;
    };
    // Both sides of the limit, once with a length header and once without one; max_manifest_bytes
    // + 1 must fail, and the expected text places the limit at 1048576.
    const Case cases[] = {
        {"exactly the limit", max_manifest_bytes, true, true},
        {"one byte more", max_manifest_bytes + 1, true, false},
        {"exactly the limit, no length", max_manifest_bytes, false, true},
        {"one byte more, no length", max_manifest_bytes + 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.size, 'm');
        if (c.announced)
            host.put(manifest_path, body);
        else
            host.put_without_length(manifest_path, body);
        host.put(manifest_path + ".sig", "sig");
        auto got = manifest(*fetcher());
        if (c.accepted) {
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(got->data.size(), c.size);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().text, manifest_address() + ": larger than 1048576 bytes");
        }
        // Deletes the host's .nolength file for the manifest so that a later case with a length is
        // served normally.
        std::filesystem::remove(host.root() / (manifest_path.substr(1) + ".nolength"));
    }

    // Refused on the announcement alone: this answer never sends its body.
    host.announce_length(manifest_path, max_manifest_bytes + 1);
    auto got = manifest(*fetcher());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, manifest_address() + ": larger than 1048576 bytes");
}

TEST_F(HostFixture, ImagesObeyTheCallersLimit) {
    host.put("/" + image_path, "12345");
    host.put("/" + image_path + ".sig", "sig");
    // The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4, and the error
    // names the limit.
    auto got = image(*fetcher(), image_path, 5);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(text(got->data), "12345");
    EXPECT_EQ(text(got->signature), "sig");
    got = image(*fetcher(), image_path, 4);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, host.base() + "/" + image_path + ": larger than 4 bytes");
}

TEST_F(HostFixture, RedirectsStayOnHttpsAndEndAfterThree) {
    const std::string b = host.base();
    host.put("/r/final", "landed");
    // Chain /r/1 → /r/2 → /r/3 → /r/final. three.bin enters at /r/2 and takes three redirects,
    // which pass; four.bin enters at /r/1 and needs a fourth, which fails.
    host.put_status("/r/1", "302 " + b + "/r/2");
    host.put_status("/r/2", "302 " + b + "/r/3");
    host.put_status("/r/3", "302 " + b + "/r/final");
    host.put_status("/r/plain", "302 http://127.0.0.1:" + std::to_string(host.port()) + "/r/final");
    host.put_status("/mosker-dongle/three.bin", "302 " + b + "/r/2");
    host.put_status("/mosker-dongle/four.bin", "302 " + b + "/r/1");
    host.put_status("/mosker-dongle/plain.bin", "302 " + b + "/r/plain");
    host.put("/mosker-dongle/three.bin.sig", "sig");
    host.put("/mosker-dongle/four.bin.sig", "sig");
    host.put("/mosker-dongle/plain.bin.sig", "sig");

    auto f = fetcher();
    auto got = image(*f, "mosker-dongle/three.bin", 100);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(text(got->data), "landed");

    for (const char* path : {"mosker-dongle/four.bin", "mosker-dongle/plain.bin"}) {
        SCOPED_TRACE(path);
        got = image(*f, path, 100);
        ASSERT_FALSE(got.has_value());
        // Only the prefix, the original address, is checked; the reason after it is left open.
        EXPECT_EQ(got.error().text.rfind(b + "/" + path + ": ", 0), 0U) << got.error().text;
    }
    EXPECT_EQ(host.requests("/r/final"), 1);  // the plain address was never asked
}

TEST_F(HostFixture, AStalledAnswerFailsAtTheTotalTimeout) {
    auto s = settings();
    // Room for the TLS handshake on a loaded machine: the answer is held only after it, and a
    // handshake cut short reads "SSL connection timeout" before any query reached the host.
    s.request_timeout = 5s;
    auto f = fetcher(s);
    // The host keeps its answers back until released; it is released right after the measurement
    // so the host can finish.
    host.hold(true);
    const auto start = std::chrono::steady_clock::now();
    auto got = manifest(*f);
    const auto took = std::chrono::steady_clock::now() - start;
    host.hold(false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text.rfind(manifest_address() + ": ", 0), 0U) << got.error().text;
    EXPECT_NE(got.error().text.find("timed out"), std::string::npos) << got.error().text;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 50s);
}

TEST_F(HostFixture, AnUnsafePathSendsNothing) {
    auto f = fetcher();
    for (const std::string path :
         {"mosker-dongle/../x.bin", "other/x.bin", "mosker-dongle/a\"b", "mosker-dongle/x.bin?y"}) {
        SCOPED_TRACE(path);
        auto got = image(*f, path, 100);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text, "unsafe firmware path " + fw::quote(path));
    }
    EXPECT_EQ(host.request_lines().size(), 0U);
}

TEST_F(HostFixture, TheOfflineFetcherFailsAtOnceWithItsReason) {
    // Both calls return the constructor's reason, and nothing reaches the host.
    OfflineFetcher f("HTTP client: no TLS here");
    EXPECT_EQ(manifest(f).error().text, "HTTP client: no TLS here");
    EXPECT_EQ(image(f, image_path, 100).error().text, "HTTP client: no TLS here");
    EXPECT_EQ(host.request_lines().size(), 0U);
}

// The built-in folder, with files signed by the test build's key.
struct BundleFixture : ::testing::Test {
    tovra::test_support::TempDir dir{"tovra-bundle"};
    // The dongle-firmware subfolder mirrors res/dongle-firmware, the folder the builder test
    // expects.
    std::filesystem::path folder = dir.path / "dongle-firmware";

    void put_manifest(const std::string& doc, const std::string& private_pem) {
        write(folder / "firmware-manifest.json", bytes(doc));
        // Only the manifest gets a real signature from the given private key; images get plain
        // text.
        write(folder / "firmware-manifest.json.sig", keys::sign(bytes(doc), private_pem));
    }
    void put_image() {
        write(folder / image_path, bytes("test"));
        write(folder / (image_path + ".sig"), bytes("image signature"));
    }
    FirmwareService service(std::optional<std::filesystem::path> at) const {
        // No key and an offline fetcher; the key is given to each call, and nothing is fetched
        // over the network.
        return FirmwareService{std::nullopt, std::make_shared<DirBundle>(std::move(at)),
                               std::make_shared<OfflineFetcher>("offline")};
    }
    // Sets only the version and one package's path and digest, the fields the bundled-copy lookup
    // is tested on.
    static fw::Release release(std::string version, std::string path, std::string sha256) {
        fw::Release r;
        r.version = std::move(version);
        fw::Package p;
        p.path = std::move(path);
        p.sha256 = std::move(sha256);
        r.packages.push_back(p);
        return r;
    }
};

TEST_F(BundleFixture, WithoutAResourceDirectoryNothingIsThere) {
    put_manifest(manifest_text(), keys::signing_private_pem());
    put_image();
    // With no folder, every lookup comes back empty even though the files exist on disk.
    DirBundle none(std::nullopt);
    EXPECT_FALSE(none.read("firmware-manifest.json"));
    EXPECT_FALSE(none.manifest());
    EXPECT_FALSE(none.image(image_path));

    tovra::log::Capture capture;
    // A missing bundle is logged once, at warn level.
    EXPECT_FALSE(service(std::nullopt).bundled_manifest(signing_key()));
    const auto records = capture.matching("bundled manifest missing");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, tovra::log::Level::warn);
}

TEST_F(BundleFixture, ReadsTheManifestAndImagesOnlyWithTheirSignatures) {
    DirBundle bundle(folder);
    // Before any file is written, there is no manifest.
    EXPECT_FALSE(bundle.manifest());
    put_manifest(manifest_text(), keys::signing_private_pem());
    put_image();
    auto m = bundle.manifest();
    ASSERT_TRUE(m);
    EXPECT_EQ(text(m->data), manifest_text());
    auto i = bundle.image(image_path);
    ASSERT_TRUE(i);
    EXPECT_EQ(text(i->data), "test");
    EXPECT_EQ(text(i->signature), "image signature");

    // An unsafe path reads nothing, even where a file lies.
    write(dir.path / "escape.bin", bytes("x"));
    write(dir.path / "escape.bin.sig", bytes("x"));
    // Resolved from the folder, the two parent steps reach dir.path/escape.bin, yet nothing is
    // read.
    EXPECT_FALSE(bundle.image("mosker-dongle/../../escape.bin"));

    // Without its signature file, an image is not returned; the same holds for the manifest, and
    // the service then verifies nothing.
    std::filesystem::remove(folder / (image_path + ".sig"));
    EXPECT_FALSE(bundle.image(image_path));
    std::filesystem::remove(folder / "firmware-manifest.json.sig");
    EXPECT_FALSE(bundle.manifest());
    EXPECT_FALSE(service(folder).bundled_manifest(signing_key()));
}

TEST_F(BundleFixture, AManifestSignedByAnotherKeyIsRejected) {
    // Signed with a key other than the one checked, so the service logs one rejection naming the
    // signature failure.
    put_manifest(manifest_text(), keys::other_private_pem());
    tovra::log::Capture capture;
    EXPECT_FALSE(service(folder).bundled_manifest(signing_key()));
    const auto records = capture.matching("bundled manifest rejected");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].field("error"), "signature verification failed");

    put_manifest(manifest_text(), keys::signing_private_pem());
    auto verified = service(folder).bundled_manifest(signing_key());
    ASSERT_TRUE(verified);
    // Once the signature checks out, the parsed releases are reachable.
    EXPECT_EQ((*verified)->releases.at(0).version, "1.4.0");
}

TEST_F(BundleFixture, TheBundledCopyMatchesVersionAndPathExactlyAndTheDigestInAnyCase) {
    put_manifest(manifest_text(), keys::signing_private_pem());
    put_image();
    std::string upper = digest;
    // Upper-case copy of the digest, which the lookup must still accept.
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        fw::Release plan;
        bool found;
    };
    const Case cases[] = {
        {"same", release("1.4.0", image_path, digest), true},
        {"digest in upper case", release("1.4.0", image_path, upper), true},
        {"version text differs", release("1.4.0 ", image_path, digest), false},
        {"path differs", release("1.4.0", "mosker-dongle/fw/1.4.0.biN", digest), false},
        {"digest differs", release("1.4.0", image_path, std::string(64, 'a')), false},
    };
    const auto s = service(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tovra::log::Capture capture;
        auto copy = s.bundled_copy(c.plan, c.plan.packages[0], signing_key());
        EXPECT_EQ(copy.has_value(), c.found);
        if (copy) {
            EXPECT_EQ(text(copy->data), "test");
        }
        // Each lookup logs exactly one message, either the fallback message or the no-copy
        // message.
        EXPECT_EQ(capture
                      .matching(c.found ? "using the identical bundled package instead"
                                        : "no identical bundled package to fall back to")
                      .size(),
                  1U);
    }
}

TEST(FirmwareServiceBuild, KeyBundleAndFetcher) {
    tovra::test_support::FakeApp app;
    auto service = build_firmware_service(app, "1.5.0");
    // By default, the fake app yields a key, a bundle at its res/dongle-firmware folder and an
    // HTTP fetcher.
    EXPECT_TRUE(service->key.has_value());
    auto* bundle = dynamic_cast<const DirBundle*>(service->bundle.get());
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->dir(), app.root() / "res" / "dongle-firmware");
    EXPECT_NE(dynamic_cast<const HttpFetcher*>(service->fetcher.get()), nullptr);

    // With the resource folder lookup failing and the two-byte vector passed in place of the key,
    // there is no key and no bundle folder, and a single record names the error.
    app.folders().resources = std::unexpected(std::string("no resource directory"));
    tovra::log::Capture capture;
    const std::vector<std::uint8_t> broken{0x30, 0x00};
    service = build_firmware_service(app, "1.5.0", {}, broken);
    EXPECT_FALSE(service->key.has_value());
    EXPECT_EQ(dynamic_cast<const DirBundle*>(service->bundle.get())->dir(), std::nullopt);
    const auto records = capture.matching("dongle firmware updates disabled");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_TRUE(records[0].field("error").has_value());
}

}  // namespace
}  // namespace tovra_app_lib::dongle
