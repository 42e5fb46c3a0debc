// The firmware client against the HTTPS test host: real TLS with a test CA, real redirects, and
// images signed by the openssl CLI with an RSA-4096 key.
#include "firmware/client.hpp"

#include <gtest/gtest.h>

#include "test_common.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::firmware {
namespace {

namespace rt = tovra::rt;
using namespace std::chrono_literals;
using tovra::firmware::ModelSlug;
using Kind = ClientError::Kind;

// 32 MiB; the body-limit test probes exactly this size and one byte past it.
constexpr std::uint64_t cap = 33'554'432;

// Builds a one-branch manifest that fetch_manifest accepts. Only latest_version varies, so a test
// can tell which manifest was read.
std::string manifest_text(std::string_view version = "3.4.0") {
    return std::string(R"({"branches":[{"id":"stable","name":"Stable","description_en":"e",)") +
           R"("description_fi":"f","description_de":"d","latest_version":")" +
           std::string(version) + R"(","firmware_path":"hqz703/fw/app.bin"}]})";
}

// Each rig starts its own HTTPS test host and points a FirmwareSource at it through the host's CA
// file, so real certificate checks run.
struct SourceRig {
    tovra::https_host::Host host;
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
    FirmwareSource source;

    SourceRig() {
        // Firmware paths are resolved under /fw/ on the host, so "hqz703/fw/app.bin" is requested
        // as /fw/hqz703/fw/app.bin.
        source.base_url = host.base() + "/fw/";
        source.ca_file = host.ca_file();
        source.connect_timeout = 10s;
        source.total_timeout = 60s;
    }
    ~SourceRig() { runtime.shutdown(); }

    template <class T>
    T run(rt::Task<T> task) {
        auto r = runtime.block_on(std::move(task));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    // Builds a new client from the current source on each call, so changes made to source mid-test
    // (key, timeouts) apply to the next request.
    FirmwareClient client() { return FirmwareClient(runtime, source); }
    ClientResult<Bytes> get(const std::string& path) {
        return run(client().get_bytes(host.base() + path));
    }
    ClientResult<Bytes> image(ModelSlug slug, std::string path) {
        return run(client().fetch_and_verify_firmware(slug, std::move(path)));
    }
    ClientResult<tovra::firmware::FirmwareManifest> manifest(ModelSlug slug) {
        return run(client().fetch_manifest(slug));
    }
};

std::string text(const Bytes& b) {
    return {b.begin(), b.end()};
}

const std::string test_manifest = "/fw/hqz703/hqz703_firmware-manifest-debug-test.json";
using testing::release_hqz40;
using testing::release_hqz703;

TEST(FirmwareSource, ASignedImageVerifiesAndAnythingElseDoesNot) {
    SourceRig f;
    // Uses the host's public key, which matches the key put_signed signs with.
    f.source.key_der = f.host.public_key_der();
    const std::string image(70'000, 'x');
    f.host.put_signed("/fw/hqz703/fw/app.bin", image);
    auto got = f.image(ModelSlug::Hqz703, "hqz703/fw/app.bin");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(text(*got), image);
    // The image is fetched first and its .sig second, both with the same user agent and no other
    // requests.
    auto lines = f.host.request_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GET /fw/hqz703/fw/app.bin\tTovraUpdater/1.5.0");
    EXPECT_EQ(lines[1], "GET /fw/hqz703/fw/app.bin.sig\tTovraUpdater/1.5.0");

    std::string changed = image;
    // Changes one byte while the old signature stays published, so verification must fail.
    changed[12'345] = 'y';
    f.host.put("/fw/hqz703/fw/app.bin", changed);
    got = f.image(ModelSlug::Hqz703, "hqz703/fw/app.bin");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "signature verification failed");

    f.host.put("/fw/hqz703/fw/short.bin", image);
    // 511 bytes is one short of the 512 a 4096-bit RSA signature takes, so it is refused for its
    // length before any verification.
    f.host.put("/fw/hqz703/fw/short.bin.sig", std::string(511, '\1'));
    got = f.image(ModelSlug::Hqz703, "hqz703/fw/short.bin");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "invalid signature encoding: expected 512-byte signature, got 511");

    // A build without the key refuses every image.
    f.source.key_der.clear();
    got = f.image(ModelSlug::Hqz703, "hqz703/fw/app.bin");
    ASSERT_FALSE(got.has_value());
    // An empty key is reported as an InvalidKey firmware error rather than as a signature
    // mismatch.
    EXPECT_EQ(got.error().firmware.kind, tovra::firmware::FirmwareError::Kind::InvalidKey);
}

TEST(FirmwareSource, AMissingImageFetchesNoSignatureAndPathsOutsideTheModelNothing) {
    SourceRig f;
    auto got = f.image(ModelSlug::Hqz703, "hqz703/none.bin");
    ASSERT_FALSE(got.has_value());
    // A 404 on the image ends the fetch before the .sig is requested, which is why only one
    // request line appears.
    EXPECT_EQ(got.error().message(), "http status 404 Not Found");
    EXPECT_EQ(f.host.request_lines().size(), 1u);

    struct Case {
        ModelSlug slug;
        std::string path;
        std::string message;
    };
    // A path must begin with the slug and a single slash. Prefix lookalikes (hqz7030), a .. step,
    // a leading slash and an empty segment are all refused. The last case shows that quotes,
    // backslash and newline are escaped in the message.
    const Case cases[] = {
        {ModelSlug::Hqz703, "hqz40/app.bin",
         R"(firmware path "hqz40/app.bin" is not under the hqz703 model prefix)"},
        {ModelSlug::Hqz703, "hqz7030/app.bin",
         R"(firmware path "hqz7030/app.bin" is not under the hqz703 model prefix)"},
        {ModelSlug::Hqz703, "hqz703/../app.bin",
         R"(firmware path "hqz703/../app.bin" is not under the hqz703 model prefix)"},
        {ModelSlug::Hqz40, "/hqz40/app.bin",
         R"(firmware path "/hqz40/app.bin" is not under the hqz40 model prefix)"},
        {ModelSlug::Hqz703, "hqz703//app.bin",
         R"(firmware path "hqz703//app.bin" is not under the hqz703 model prefix)"},
        {ModelSlug::Hqz703, "hqz703/a \"b\"\\\n.bin",
         R"(firmware path "hqz703/a \"b\"\\\n.bin" is not under the hqz703 model prefix)"},
    };
    for (const auto& c : cases) {
        got = f.image(c.slug, c.path);
        ASSERT_FALSE(got.has_value()) << c.path;
        EXPECT_EQ(got.error().kind, Kind::PathOutsideModel);
        EXPECT_EQ(got.error().message(), c.message);
    }
    // Still one request, so refused paths never reach the network.
    EXPECT_EQ(f.host.request_lines().size(), 1u);
}

TEST(FirmwareSource, TheTestManifestComesFirstForHqz703) {
    struct Case {
        std::string name;
        std::string status;  // of the test manifest; empty: served
        std::string body;    // of the test manifest when served
        int release_requests;
        std::string error;  // empty: success
    };
    // Only 404 and 410 count as the test manifest being removed and fall back to the release
    // manifest. Any other status, and any parse failure, is returned as an error without a
    // fallback.
    const Case cases[] = {
        {"404", "404", "", 1, ""},
        {"410", "410", "", 1, ""},
        {"500", "500", "", 0, "http status 500 Internal Server Error"},
        {"599", "599", "", 0, "http status 599 <unknown status code>"},
        {"malformed", "", "{\"branches\":", 0, "failed to parse JSON: "},
        {"repeated branch key", "",
         R"({"branches":[{"id":"a","id":"b","name":"n","description_en":"e","description_fi":"f",)"
         R"("description_de":"d","latest_version":"1.0.0","firmware_path":"hqz703/a.bin"}]})",
         0, "failed to parse JSON: "},
        {"served", "", manifest_text("9.9.9"), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceRig f;
        tovra::log::Capture logs;
        if (c.status.empty()) {
            f.host.put(test_manifest, c.body);
        } else {
            f.host.put_status(test_manifest, c.status);
        }
        f.host.put(release_hqz703, manifest_text());
        auto got = f.manifest(ModelSlug::Hqz703);
        // The test manifest is requested exactly once in every case, including the fallback cases.
        EXPECT_EQ(f.host.requests(test_manifest), 1);
        EXPECT_EQ(f.host.requests(release_hqz703), c.release_requests);
        // The fallback log record is written once for each fallback and never otherwise.
        EXPECT_EQ(
            logs.matching("test firmware manifest removed: reading the release manifest").size(),
            static_cast<std::size_t>(c.release_requests));
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
            if (c.status.empty()) {
                EXPECT_EQ(got.error().kind, Kind::Firmware);
                EXPECT_EQ(got.error().firmware.kind, tovra::firmware::FirmwareError::Kind::Json);
            }
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_EQ(got->branches.size(), 1u);
        // 3.4.0 can only come from the release manifest and 9.9.9 only from the served test
        // manifest.
        EXPECT_EQ(got->branches[0].latest_version, c.release_requests ? "3.4.0" : "9.9.9");
        if (c.release_requests) {
            auto first = f.host.queries(test_manifest);
            auto second = f.host.queries(release_hqz703);
            ASSERT_EQ(second.size(), 1u);
            // Both manifest requests carry the same t= query value. The next line requires its
            // number to be greater than 1'600'000'000'000.
            EXPECT_EQ(first[0], second[0]);
            EXPECT_TRUE(first[0].starts_with("t=")) << first[0];
            EXPECT_GT(std::stoull(first[0].substr(2)), 1'600'000'000'000ull);
        }
    }
}

TEST(FirmwareSource, Hqz40ReadsOnlyTheReleaseManifest) {
    SourceRig f;
    f.host.put(release_hqz40, manifest_text());
    auto got = f.manifest(ModelSlug::Hqz40);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    auto lines = f.host.request_lines();
    ASSERT_EQ(lines.size(), 1u);
    // hqz40 never asks for a test manifest; its single request goes straight to the release
    // manifest with the t= query attached.
    EXPECT_TRUE(lines[0].starts_with("GET " + release_hqz40 + "\tTovraUpdater/1.5.0\tt="));
}

TEST(FirmwareSource, BodiesAreCappedAt32MiB) {
    SourceRig f;
    // A declared length over the cap is refused, and the message reports the declared size, here
    // cap plus one.
    f.host.announce_length("/declared.bin", cap + 1);
    auto got = f.get("/declared.bin");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::TooLarge);
    EXPECT_EQ(got.error().message(), "response too large: 33554433 bytes");

    // With no declared length, the cap is enforced while reading, so the reported byte count only
    // has to exceed the cap.
    f.host.put_without_length("/undeclared.bin", std::string(cap + 1, 'u'));
    got = f.get("/undeclared.bin");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::TooLarge);
    EXPECT_GT(got.error().bytes, cap);

    // Exactly cap bytes is accepted, so the limit is inclusive.
    f.host.put("/exact.bin", std::string(cap, 'e'));
    got = f.get("/exact.bin");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), cap);
}

TEST(FirmwareSource, ManifestsAreCappedAt1MiB) {
    SourceRig f;
    // Pads a valid manifest with trailing spaces, which JSON allows, to reach an exact byte size.
    auto padded = [](std::size_t size) {
        std::string body = manifest_text();
        body.resize(size, ' ');
        return body;
    };
    f.host.put(release_hqz40, padded(manifest_cap));
    auto got = f.manifest(ModelSlug::Hqz40);
    ASSERT_TRUE(got.has_value()) << got.error().message();

    // One byte over manifest_cap is refused; the reported 1048577 shows that manifest_cap is
    // 1048576, that is 1 MiB.
    f.host.put(release_hqz40, padded(manifest_cap + 1));
    got = f.manifest(ModelSlug::Hqz40);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::TooLarge);
    EXPECT_EQ(got.error().message(), "response too large: 1048577 bytes");

    // The manifest cap also holds when the body is sent without a declared length.
    f.host.put_without_length(release_hqz40, padded(manifest_cap + 1));
    got = f.manifest(ModelSlug::Hqz40);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::TooLarge);

    // A declared length over the cap is refused, and the message reports the announced size.
    f.host.announce_length(release_hqz40, manifest_cap + 1);
    got = f.manifest(ModelSlug::Hqz40);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "response too large: 1048577 bytes");
}

// An interim answer (103 Early Hints) is no answer: the one after it counts.
TEST(FirmwareSource, InterimAnswersAreSkipped) {
    SourceRig f;
    f.source.key_der = f.host.public_key_der();
    const std::string image(70'000, 'i');
    const std::string hints = "103\nLink: </fw/hqz703/fw/app.bin.sig>; rel=preload";
    f.host.put_signed("/fw/hqz703/fw/app.bin", image);
    f.host.put_interim("/fw/hqz703/fw/app.bin", hints);
    // Two interim answers come before the signature's final answer, and both are skipped.
    f.host.put_interim("/fw/hqz703/fw/app.bin.sig", "100,103");
    auto got = f.image(ModelSlug::Hqz703, "hqz703/fw/app.bin");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(text(*got), image);

    f.host.put(release_hqz40, manifest_text());
    f.host.put_interim(release_hqz40, hints);
    auto manifest = f.manifest(ModelSlug::Hqz40);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message();

    f.host.put_interim("/fw/missing.bin", hints);
    auto missing = f.get("/fw/missing.bin");
    ASSERT_FALSE(missing.has_value());
    // The 404 after the interim answer is the one reported.
    EXPECT_EQ(missing.error().message(), "http status 404 Not Found");
}

TEST(FirmwareSource, RedirectsStayOnHttpsAndAreFewerThanFour) {
    SourceRig f;
    f.host.put("/end.bin", "end");
    // /r3 -> /r2 -> /r1 -> /end.bin: three redirects; /r4 adds a fourth.
    f.host.put_status("/r1", "302 " + f.host.base() + "/end.bin");
    f.host.put_status("/r2", "302 " + f.host.base() + "/r1");
    f.host.put_status("/r3", "301 " + f.host.base() + "/r2");
    f.host.put_status("/r4", "307 " + f.host.base() + "/r3");
    // Redirects to plain http on the same host and port, so only the scheme differs from the
    // accepted redirects.
    f.host.put_status("/plain",
                      "302 http://127.0.0.1:" + std::to_string(f.host.port()) + "/end.bin");

    // /r3 takes three redirects, which is still allowed, and ends with the body "end".
    auto got = f.get("/r3");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(text(*got), "end");

    // A fourth redirect is refused as an Http error. The count of /end.bin requests stays at the 1
    // from the /r3 fetch, so the chain was cut off before reaching the end.
    got = f.get("/r4");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Http);
    EXPECT_EQ(f.host.requests("/end.bin"), 1);

    // The redirect to plain http is refused without a request to /end.bin, whose count is
    // unchanged.
    got = f.get("/plain");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Http);
    EXPECT_TRUE(got.error().message().starts_with("http error: "));
    EXPECT_EQ(f.host.requests("/end.bin"), 1);
}

TEST(FirmwareSource, ABodyThatStallsEndsAtTheTotalLimit) {
    SourceRig f;
    // The total limit also covers a body that never arrives; 300 ms keeps the test short.
    f.source.total_timeout = 300ms;
    f.host.put_stalled("/slow.bin", "never sent");
    auto got = f.get("/slow.bin");
    // Lifts the stall after the fetch has returned, so the host can finish its own work.
    f.host.stall("/slow.bin", false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Http);
}

TEST(FirmwareSource, OnlyHttpsIsAsked) {
    SourceRig f;
    // An http URL is refused before any connection is made, so the host records no request at all.
    auto got =
        f.run(f.client().get_bytes("http://127.0.0.1:" + std::to_string(f.host.port()) + "/x"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Http);
    EXPECT_TRUE(f.host.request_lines().empty());
}

}  // namespace
}  // namespace tovra_app_lib::firmware
