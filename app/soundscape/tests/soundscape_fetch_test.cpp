/*
 * Drives the soundscape catalogue fetch and start-up against a local HTTPS test host. Each test
 * builds a Fixture whose Soundscapes state points at that host, serves or holds back a catalogue
 * and artwork, calls init, then waits on log records, catalogue events and the fetching and
 * fetched flags. A global environment sends the built-in and shipped tracks' addresses to a closed
 * loopback port, so only assets placed on the Fixture's host can arrive. Catalogue texts are the
 * shipped catalogue plus extra tracks, and each asset is described by the size and SHA-256 of a
 * chosen text, so a test can serve bytes that differ from their description. Cache, marks and old
 * download files written before init steer what start-up finds.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "soundscape/download.hpp"
#include "soundscape/fetch.hpp"
#include "soundscape/soundscapes.hpp"
#include "soundscape_app.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/log/log.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "tovra/test_support/wait.hpp"

using nlohmann::json;
using namespace tovra_app_lib;
using namespace tovra_app_lib::soundscape;
using soundscape_test::App;
using soundscape_test::call;
using tovra::test_support::wait_until;

namespace {

// The built-in and shipped tracks point at a closed port on this machine: no test reaches the
// real catalogue host.
class NoOutsideHost : public ::testing::Environment {
    // The last argument 1 overwrites any value already set, and SetUp runs before the first test,
    // so every Fixture and shipped track sees this host.
    void SetUp() override { ::setenv("TOVRA_SOUNDSCAPE_HOST", "https://127.0.0.1:9", 1); }
};
// Registered at namespace scope so it happens before main runs the tests; gtest owns and deletes
// the environment, and the pointer is kept only so the call has somewhere to go.
const auto* no_outside_host = ::testing::AddGlobalTestEnvironment(new NoOutsideHost);

const std::string catalog_path = "/soundscapes-manifest.json";

// Lowercase hex of the SHA-256 of `bytes`: 32 digest bytes become 64 characters, the form the
// catalogue's "sha256" fields use.
std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_Digest sets `len` to the digest's length (32 for SHA-256), and the loop below uses only
    // that many bytes of `md`.
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// The JSON form of one catalogue asset: its address, its size in bytes and its hex digest.
json asset(std::string url, std::size_t bytes, std::string sha) {
    return json{{"url", std::move(url)}, {"bytes", bytes}, {"sha256", std::move(sha)}};
}

// A track whose artwork is on no reachable host.
json track(const std::string& id) {
    // The same closed port as the global environment, so fetching this track's audio or artwork
    // always fails here.
    const std::string base = "https://127.0.0.1:9/";
    return {{"id", id},
            {"title", "Track " + id},
            {"audio", asset(base + id + ".m4a", 4096, std::string(64, 'c'))},
            {"artwork", asset(base + id + ".jpg", 512, std::string(64, 'c'))}};
}

// A track whose artwork the host serves: `served` under its address, described by `bytes`.
json hosted_track(tovra::https_host::Host& host, const std::string& id, const std::string& served,
                  const std::string& described) {
    // `served` is what the host returns and `described` sets the size and digest the catalogue
    // claims; passing two different texts makes the artwork fail its check.
    json t = track(id);
    host.put("/art/" + id + ".jpg", served);
    t["artwork"] =
        asset(host.base() + "/art/" + id + ".jpg", described.size(), sha256_hex(described));
    return t;
}

// The shipped catalogue's tracks followed by `extra`, as the host would write it.
std::string catalog_text(const std::vector<json>& extra) {
    // Starts from the shipped catalogue so its tracks come first and the extra tracks are appended
    // after them in order.
    json doc = json::parse(catalog::shipped_catalog());
    for (const auto& t : extra) doc["tracks"].push_back(t);
    // Indented by one space, so the text differs from a compact dump of the same document; the
    // equal-catalogue test depends on that.
    return doc.dump(1);
}

std::vector<std::string> ids(const catalog::Manifest& m) {
    std::vector<std::string> out;
    for (const auto& t : m.tracks) out.push_back(t.id);
    return out;
}

// Members start in declaration order: the host exists before `state` reads its base address and CA
// file, and `app` exists before it manages the state.
struct Fixture {
    tovra::https_host::Host host;
    App app;
    std::shared_ptr<Soundscapes> state =
        app.manage(std::make_shared<Soundscapes>(host.base(), HttpSettings{host.ca_file()}));

    std::filesystem::path cache_file() const {
        // Where a fetched catalogue is cached, below the application root.
        return app.root() / "cache/soundscapes/manifest.json";
    }
    bool fetching() {
        return state->with_inner([](Soundscapes::Inner& i) { return i.fetching; });
    }
    bool fetched() {
        return state->with_inner([](Soundscapes::Inner& i) { return i.fetched; });
    }
    // Runs one fetch to its end on the application's runtime.
    void fetch_now() { ASSERT_TRUE(app.runtime().block_on(fetch_manifest(app))); }
};

// Covers the whole first fetch: a held request keeps `fetching` true, refreshes during it add
// nothing, and release stores, logs and announces the catalogue and then its artwork.
TEST(SoundscapeFetch, RefreshAnswersAtOnceAndTheCatalogueIsFetchedOncePerRun) {
    Fixture f;
    tovra::log::Capture logs;
    // The host's catalogue adds a track with artwork and carries one that the parser drops.
    const std::string picture = "JPEG of the harbour";
    const std::string text =
        catalog_text({hosted_track(f.host, "harbour", picture, picture), track("Bad-Id")});
    f.host.put(catalog_path, text);
    // Holding the host keeps the start-up fetch's request open, so the test can act while
    // `fetching` is still true.
    f.host.hold(true);

    // Start-up: no cache, so the shipped catalogue; the start-up task's fetch is held open.
    init(f.app);
    // Five ids: the built-in tracks together with the shipped catalogue's, since no cache file
    // exists yet.
    EXPECT_EQ(ids(f.state->manifest()),
              (std::vector<std::string>{"rain_and_thunder", "rethymno", "pre_jazz_fest",
                                        "kuolontahti_atmos", "one_drone_to_rule"}));
    // Waits until the start-up fetch has reached the host, so the checks below run while it is in
    // flight.
    ASSERT_TRUE(f.host.wait_requests(catalog_path, 1));
    EXPECT_TRUE(f.fetching());

    // While it runs, refresh answers null at once and a further fetch ends without a request.
    for (int i = 0; i < 2; ++i) {
        auto reply = call(f.app, "soundscape_refresh");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, tovra::shell::Reply::Kind::ok);
        EXPECT_EQ(reply->body, "null");
    }
    // A second fetch while one runs returns at once: no request and no event, and the flag stays
    // set.
    f.fetch_now();
    EXPECT_TRUE(f.fetching());
    EXPECT_TRUE(f.app.events(catalog_event).empty());

    // Released: the catalogue is stored and announced, then its artwork pass brings the new
    // track's picture and announces again.
    f.host.hold(false);
    // Two events: one when the new catalogue is stored, one after the artwork pass has fetched the
    // harbour picture.
    ASSERT_TRUE(wait_until([&] { return f.app.events(catalog_event).size() == 2; }));
    EXPECT_EQ(f.app.events(catalog_event)[0], "null");
    EXPECT_FALSE(f.fetching());
    EXPECT_TRUE(f.fetched());
    // The cache holds the received text byte for byte, while the parsed catalogue leaves out the
    // invalid "Bad-Id" track.
    EXPECT_EQ(tovra::test_support::read_all(f.cache_file()),
              text);  // as received, dropped track included
    // The cache is written through a .tmp file beside it, and that file must be gone once the
    // write ends.
    EXPECT_FALSE(std::filesystem::exists(f.cache_file().replace_extension("tmp")));
    auto updated = logs.matching("soundscape manifest updated");
    ASSERT_EQ(updated.size(), 1u);
    // Four tracks: the shipped catalogue's three plus "harbour"; "Bad-Id" is dropped by the
    // parser.
    EXPECT_EQ(updated[0].field("tracks"), "4");
    auto loaded = f.state->manifest();
    EXPECT_EQ(ids(loaded).back(), "harbour");
    auto root = f.app.root() / "cache/soundscapes";
    EXPECT_EQ(
        tovra::test_support::read_all(artwork_path(root, "harbour", *loaded.tracks.back().artwork)),
        picture);
    // The shipped tracks' pictures are unreachable: one warning each.
    EXPECT_EQ(logs.matching("soundscape artwork download failed").size(), 3u);
    auto lines = f.host.request_lines();
    // Two requests reach this host: the catalogue and the harbour artwork.
    ASSERT_EQ(lines.size(), 2u);
    // The recorded line joins the request line and the User-Agent with a tab.
    EXPECT_EQ(lines[0], "GET " + catalog_path + "\ttovra-app/1.5.0 (linux)");

    // After a success in this run, refresh causes no request, no artwork pass and no event.
    ASSERT_TRUE(call(f.app, "soundscape_refresh"));
    f.fetch_now();
    // Still one catalogue request: once a fetch has succeeded in this run, later refreshes and
    // fetches do nothing.
    EXPECT_EQ(f.host.requests(catalog_path), 1);
    EXPECT_EQ(f.app.events(catalog_event).size(), 2u);
    EXPECT_EQ(logs.matching("soundscape artwork download failed").size(), 3u);
}

// Each case makes the start-up fetch fail differently; the cached catalogue must stay loaded and
// stored, no event may follow, and `fetched` stays false so the next refresh retries.
TEST(SoundscapeFetch, FailuresAreLoggedAndLeaveTheLoadedCatalogue) {
    struct Case {
        std::string name;
        std::function<void(tovra::https_host::Host&)> serve;
        std::string error_start;
    };
    const std::vector<Case> cases{
        {"version 2", [](auto& h) { h.put(catalog_path, R"({"version": 2, "tracks": []})"); },
         "manifest version 2"},
        {"not found", [](auto& h) { h.put_status(catalog_path, "404"); }, "404 Not Found"},
        {"malformed",
         [](auto& h) { h.put(catalog_path, R"({"version": 1, "tracks": [{"id": "x"}]})"); }, ""},
        {"redirect to plain http",
         [](auto& h) {
             // A redirect from HTTPS to plain HTTP on the same port, which the fetch refuses.
             h.put_status(catalog_path, "302 http://127.0.0.1:" + std::to_string(h.port()) + "/x");
         },
         ""},
        {"oversized", [](auto& h) { h.put(catalog_path, std::string(max_catalog_bytes + 1, ' ')); },
         "response body larger than"},
        {"oversized without a length",
         [](auto& h) {
             h.put_without_length(catalog_path, std::string(max_catalog_bytes + 1, ' '));
         },
         "response body larger than"},
        {"oversized, announced",
         [](auto& h) { h.announce_length(catalog_path, max_catalog_bytes + 1); },
         "response body larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        tovra::log::Capture logs;
        // A cached catalogue is what start-up loads; the start-up fetch fails.
        const std::string cached = catalog_text({track("cached")});
        // A cache written before init is what start-up loads, so the failed fetch can be seen to
        // keep it.
        ASSERT_TRUE(write_atomic(f.cache_file(), cached));
        c.serve(f.host);
        init(f.app);
        ASSERT_TRUE(
            wait_until([&] { return !logs.matching("soundscape manifest fetch failed").empty(); }));
        auto failed = logs.matching("soundscape manifest fetch failed");
        ASSERT_EQ(failed.size(), 1u);
        // The logged url is the host's base address plus the catalogue path.
        EXPECT_EQ(failed[0].field("url"), f.host.base() + catalog_path);
        EXPECT_TRUE(failed[0].field("error")->starts_with(c.error_start))
            << *failed[0].field("error");
        EXPECT_FALSE(failed[0].field("error")->empty());
        ASSERT_TRUE(wait_until([&] { return !f.fetching(); }));
        EXPECT_FALSE(f.fetched());
        // The cached catalogue's extra track is still last, so nothing replaced it.
        EXPECT_EQ(ids(f.state->manifest()).back(), "cached");
        EXPECT_EQ(tovra::test_support::read_all(f.cache_file()), cached);
        EXPECT_TRUE(f.app.events(catalog_event).empty());

        // Not fetched yet in this run: the next refresh asks again.
        ASSERT_TRUE(call(f.app, "soundscape_refresh"));
        // A second request shows a refresh fetches again after a failure.
        EXPECT_TRUE(f.host.wait_requests(catalog_path, 2));
        ASSERT_TRUE(wait_until(
            [&] { return logs.matching("soundscape manifest fetch failed").size() == 2; }));
    }
}

// The host serves the cached catalogue as compact JSON, so its text differs but its content
// matches; the cache file is not rewritten, nothing is logged and no event is sent.
TEST(SoundscapeFetch, AnEqualCatalogueIsNeitherCachedNorAnnounced) {
    Fixture f;
    tovra::log::Capture logs;
    const std::string cached = catalog_text({track("harbour")});
    ASSERT_TRUE(write_atomic(f.cache_file(), cached));
    f.host.put(catalog_path, json::parse(cached).dump());  // same catalogue, other text
    init(f.app);
    // Waits for a successful fetch that has ended, so the checks below see its final effects.
    ASSERT_TRUE(wait_until([&] { return f.fetched() && !f.fetching(); }));
    EXPECT_EQ(tovra::test_support::read_all(f.cache_file()), cached);
    EXPECT_TRUE(logs.matching("soundscape manifest updated").empty());
    EXPECT_TRUE(f.app.events(catalog_event).empty());
}

// Starting from an agreeing cache, the artwork pass alone decides which pictures to fetch: a
// missing file or one of the wrong size is fetched, a file of the right size is kept unread, and a
// download whose size or digest differs, or that fails, leaves no file.
TEST(SoundscapeFetch, ArtworkPassFetchesWhatIsMissingAndVerifiesIt) {
    Fixture f;
    tovra::log::Capture logs;
    const std::string good = "a picture of rain";
    const std::string other = "a picture of snow";  // same size, other content
    const std::vector<json> tracks{
        hosted_track(f.host, "short", good, good),
        hosted_track(f.host, "samesize", good, good),
        hosted_track(f.host, "corrupt", other, good),
        hosted_track(f.host, "oversize", good + "!", good),
        hosted_track(f.host, "fresh", good, good),
    };
    // The "gone" track's picture answers 404 Not Found.
    f.host.put_status("/art/gone.jpg", "404");
    json gone = track("gone");
    gone["artwork"] = asset(f.host.base() + "/art/gone.jpg", good.size(), sha256_hex(good));
    std::vector<json> all = tracks;
    all.push_back(gone);
    const std::string text = catalog_text(all);
    ASSERT_TRUE(write_atomic(f.cache_file(), text));
    // The host serves the same text as the cache, so the catalogue brings no event and only the
    // artwork pass can announce.
    f.host.put(catalog_path, text);  // the host agrees with the cache

    auto root = f.app.root() / "cache/soundscapes";
    // Builds the same Asset the catalogue holds, with an empty url; the test relies on the path
    // coming out the same as the one the pass writes to.
    auto art = [&](const json& t) {
        return artwork_path(root, t["id"].get<std::string>(),
                            catalog::Asset{"", t["artwork"]["bytes"].get<std::uint64_t>(),
                                           t["artwork"]["sha256"].get<std::string>()});
    };
    std::filesystem::create_directories(root / "artwork");
    // One byte short of the stated size, so the pass fetches it again.
    tovra::test_support::write_file(art(tracks[0]), good.substr(1));  // one byte short
    tovra::test_support::write_file(art(tracks[1]), other);           // right size, wrong content

    init(f.app);
    // The single event comes from the artwork pass, since the catalogue itself did not change.
    ASSERT_TRUE(wait_until([&] { return f.app.events(catalog_event).size() == 1; }));
    EXPECT_EQ(tovra::test_support::read_all(art(tracks[0])), good);
    EXPECT_EQ(tovra::test_support::read_all(art(tracks[1])),
              other);  // sizes are compared, not contents
    // The right-sized file was kept without a request, though its content is wrong.
    EXPECT_EQ(f.host.requests("/art/samesize.jpg"), 0);
    EXPECT_EQ(tovra::test_support::read_all(art(tracks[4])), good);

    std::map<std::string, std::string> failed;
    for (const auto& r : logs.matching("soundscape artwork download failed"))
        failed[*r.field("id")] = *r.field("error");
    // The shipped tracks' failures are counted below; pre_jazz_fest stands for them.
    EXPECT_EQ(failed.count("pre_jazz_fest"), 1u);  // the shipped tracks are unreachable here
    EXPECT_EQ(failed["corrupt"],
              fmt::format("{} bytes, sha256 {}", other.size(), sha256_hex(other)));
    EXPECT_EQ(failed["oversize"], "larger than the manifest says");
    EXPECT_EQ(failed["gone"], "404 Not Found");
    // Three shipped tracks plus corrupt, oversize and gone.
    EXPECT_EQ(failed.size(), 3u + 3u);
    for (const auto& t : {tracks[2], tracks[3], gone}) {
        EXPECT_FALSE(std::filesystem::exists(art(t)));
        // A failed download leaves neither the final file nor its part file.
        EXPECT_FALSE(std::filesystem::exists(part_path(art(t))));
    }
}

// Two runs: a cache that does not parse, and a cache folder that cannot be found. Both start from
// the shipped catalogue, and only the first writes marks.
TEST(SoundscapeStartup, BrokenOrUnreachableCacheFallsBackToTheShippedCatalogue) {
    const std::vector<std::string> shipped{"rain_and_thunder", "rethymno", "pre_jazz_fest",
                                           "kuolontahti_atmos", "one_drone_to_rule"};
    {
        Fixture f;
        f.host.put_status(catalog_path, "503");
        // A cut-off document, so start-up cannot parse the cache and falls back to the shipped
        // catalogue.
        ASSERT_TRUE(write_atomic(f.cache_file(), "{\"version\": 1, \"tracks\": [}"));
        init(f.app);
        EXPECT_EQ(ids(f.state->manifest()), shipped);
        // First run: every known track counts as seen and announced.
        Marks want{shipped, shipped};
        EXPECT_EQ(read_marks(f.app), want);
        EXPECT_EQ(tovra::test_support::read_all(f.app.root() / "data" / marks_file_name),
                  marks_text(want));
        // The failing fetch still runs; the block waits for it to end so the Fixture is not torn
        // down mid-request.
        ASSERT_TRUE(
            wait_until([&] { return f.host.requests(catalog_path) == 1 && !f.fetching(); }));
    }
    {
        Fixture f;
        f.host.put(catalog_path, catalog_text({track("harbour")}));
        // With the cache folder unavailable, start-up has nowhere to load or write a catalogue.
        f.app.folders().cache = std::unexpected(std::string("no cache directory"));
        // An existing marks file is left as it is.
        ASSERT_TRUE(write_atomic(f.app.root() / "data" / marks_file_name, "{}"));
        init(f.app);
        EXPECT_EQ(ids(f.state->manifest()), shipped);
        EXPECT_EQ(tovra::test_support::read_all(f.app.root() / "data" / marks_file_name), "{}");
        // "{}" lacks both lists and reads as empty marks, but it is neither replaced nor filled
        // with first-run marks.
        EXPECT_EQ(read_marks(f.app), Marks{});
        // Without a cache folder a fetched catalogue is used but not written.
        ASSERT_TRUE(wait_until([&] { return f.app.events(catalog_event).size() == 1; }));
        EXPECT_EQ(ids(f.state->manifest()).back(), "harbour");
        EXPECT_FALSE(std::filesystem::exists(f.app.root() / "cache"));
    }
}

// Audio left in data/soundscapes is moved into the cache only when the catalogue lists the track
// with that exact size and digest; an existing right-sized file is kept, and the old folder is
// removed afterwards.
TEST(SoundscapeStartup, DownloadsOfTheOlderLayoutMoveIntoTheCache) {
    const std::string sound = "an m4a file of waves";
    auto with_audio = [&](const std::string& id, std::size_t bytes, const std::string& sha) {
        json t = track(id);
        t["audio"] = asset("https://127.0.0.1:9/" + id + ".m4a", bytes, sha);
        return t;
    };
    // Size and digest both match `sound`, so this file is moved.
    const json moved = with_audio("moved", sound.size(), sha256_hex(sound));
    // Matches too, but a file of the right size is already in the cache.
    const json present = with_audio("present", sound.size(), sha256_hex(sound));
    const std::vector<json> tracks{
        moved, present, with_audio("wrongsize", sound.size() + 1, sha256_hex(sound)),
        with_audio("wrongdigest", sound.size(), sha256_hex(sound + "x"))};
    const std::string moved_record = "soundscape downloads moved to the cache directory";
    auto audio = [](const std::filesystem::path& root, const json& t) {
        return audio_path(root, t["id"].get<std::string>(),
                          catalog::Asset{"", t["audio"]["bytes"].get<std::uint64_t>(),
                                         t["audio"]["sha256"].get<std::string>()});
    };
    {
        Fixture f;
        tovra::log::Capture logs;
        f.host.put_status(catalog_path, "503");
        ASSERT_TRUE(write_atomic(f.cache_file(), catalog_text(tracks)));
        const auto old_dir = f.app.root() / "data/soundscapes";
        std::filesystem::create_directories(old_dir);
        // Each file holds `sound`; only "moved" both fits its description and has no cached copy.
        // Neither "rethymno" nor "stray" matches a description, so neither moves.
        for (const char* id : {"moved", "present", "wrongsize", "wrongdigest", "rethymno", "stray"})
            tovra::test_support::write_file(old_dir / (std::string(id) + ".m4a"), sound);
        const auto root = f.cache_file().parent_path();
        // 20 bytes, the length of `sound` (also 20), so the size check keeps it and the old copy
        // is not moved over it.
        tovra::test_support::write_file(audio(root, present),
                                        "already downloaded!!");  // the right size

        init(f.app);
        // Waits for the failing fetch, which comes after the move at start-up.
        ASSERT_TRUE(wait_until([&] { return f.host.requests(catalog_path) == 1; }));
        auto record = logs.matching(moved_record);
        ASSERT_EQ(record.size(), 1u);
        // Only "moved" counts.
        EXPECT_EQ(record[0].field("moved"), "1");
        // One event, because moving a file changes what is downloaded.
        EXPECT_EQ(f.app.events(catalog_event).size(), 1u);
        EXPECT_EQ(tovra::test_support::read_all(audio(root, moved)), sound);
        EXPECT_EQ(tovra::test_support::read_all(audio(root, present)), "already downloaded!!");
        EXPECT_FALSE(std::filesystem::exists(audio(root, tracks[2])));
        EXPECT_FALSE(std::filesystem::exists(audio(root, tracks[3])));
        EXPECT_FALSE(std::filesystem::exists(old_dir));
    }
    {
        // An empty old folder goes, with a record of 0 and no event.
        Fixture f;
        tovra::log::Capture logs;
        f.host.put_status(catalog_path, "503");
        std::filesystem::create_directories(f.app.root() / "data/soundscapes");
        init(f.app);
        ASSERT_TRUE(wait_until([&] { return f.host.requests(catalog_path) == 1; }));
        auto record = logs.matching(moved_record);
        ASSERT_EQ(record.size(), 1u);
        EXPECT_EQ(record[0].field("moved"), "0");
        EXPECT_TRUE(f.app.events(catalog_event).empty());
        // The empty folder is removed all the same.
        EXPECT_FALSE(std::filesystem::exists(f.app.root() / "data/soundscapes"));
    }
    {
        // A plain file of that name is not the old folder.
        Fixture f;
        tovra::log::Capture logs;
        f.host.put_status(catalog_path, "503");
        std::filesystem::create_directories(f.app.root() / "data");
        tovra::test_support::write_file(f.app.root() / "data/soundscapes", "not a folder");
        init(f.app);
        ASSERT_TRUE(wait_until([&] { return f.host.requests(catalog_path) == 1; }));
        // No move is attempted and no record is logged; the file is left untouched.
        EXPECT_TRUE(logs.matching(moved_record).empty());
        EXPECT_EQ(tovra::test_support::read_all(f.app.root() / "data/soundscapes"), "not a folder");
    }
}

}  // namespace
