// The library commands through the dispatcher: downloads from the HTTPS host (the build's
// placeholder media among them), deletion, artwork, listing, marks and storage.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "soundscape/download.hpp"
#include "soundscape/fetch.hpp"
#include "soundscape/library.hpp"
#include "soundscape/loop_info.hpp"
#include "soundscape/soundscapes.hpp"
#include "soundscape_app.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/log/log.hpp"
#include "tovra/media_fixtures/fixtures.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "tovra/test_support/wait.hpp"

using nlohmann::json;
using namespace tovra_app_lib;
using namespace tovra_app_lib::soundscape;
using soundscape_test::App;
using soundscape_test::call;
using tovra::test_support::read_all;
using tovra::test_support::wait_until;
namespace fs = std::filesystem;

using namespace std::chrono_literals;

namespace {

// Writes a whole file, making its folders.
void place(const fs::path& p, const std::string& bytes) {
    // Missing parent folders are made first; the stream writes the bytes unchanged in binary mode.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

using Kind = tovra::shell::Reply::Kind;

// The folder of generated media, given to the build as a macro.
const fs::path media_dir = TOVRA_SOUNDSCAPE_MEDIA_DIR;
const std::vector<std::string> all_ids{"rain_and_thunder", "rethymno", "pre_jazz_fest",
                                       "kuolontahti_atmos", "one_drone_to_rule"};

// sha256sum's digest of a file: a reader that is not ours.
std::string sha256sum(const fs::path& file) {
    // sha256sum prints the 64-character hex digest and then the file name, so only the first 64
    // characters are kept.
    return tovra::media_fixtures::run({"sha256sum", file.string()}).substr(0, 64);
}

// Digest of bytes in memory, through a temporary file, so that sha256sum can read it.
std::string digest_of(const std::string& bytes) {
    tovra::test_support::TempDir dir;
    place(dir.path / "f", bytes);
    return sha256sum(dir.path / "f");
}

// Points the built-in and shipped tracks at `base` for one test, then back.
struct HostBase {
    std::string before;
    // Keeps the old value, or "" when it was unset, and sets the new one for the built-in and
    // shipped tracks' addresses.
    explicit HostBase(const std::string& base) {
        const char* v = ::getenv("TOVRA_SOUNDSCAPE_HOST");
        before = v ? v : "";
        ::setenv("TOVRA_SOUNDSCAPE_HOST", base.c_str(), 1);
    }
    // Sets the saved value back when the test's scope ends.
    ~HostBase() { ::setenv("TOVRA_SOUNDSCAPE_HOST", before.c_str(), 1); }
};

// A test host, an app and a Soundscapes state aimed at that host; delete retries default to ten
// tries 20 ms apart.
struct Lib {
    explicit Lib(HttpSettings http = {}, DeleteRetry retry = {.attempts = 10, .pause = 20ms})
        : state(app.manage(
              std::make_shared<Soundscapes>(host.base(), with_ca(std::move(http)), retry))) {}

    tovra::https_host::Host host;
    App app;
    std::shared_ptr<Soundscapes> state;
    // Declared after `app`, so its root is ready; the downloads' cache folder.
    fs::path root = app.root() / "cache/soundscapes";

    // Keeps the other settings and sets the CA file to the host's, so its certificate is accepted.
    HttpSettings with_ca(HttpSettings http) const {
        http.ca_file = host.ca_file();
        return http;
    }
    // A catalogue track whose audio the host serves as `served`, described by `described`.
    catalog::ManifestTrack hosted(const std::string& id, const std::string& served,
                                  const std::string& described) {
        host.put("/a/" + id + ".m4a", served);
        return track(id, described);
    }
    // Audio at this host's /a/ address, with size and digest taken from `described`, whatever the
    // host serves there.
    catalog::ManifestTrack track(const std::string& id, const std::string& described) {
        catalog::ManifestTrack t;
        t.id = id;
        t.title = "Track " + id;
        t.audio = {host.base() + "/a/" + id + ".m4a", described.size(), digest_of(described)};
        return t;
    }
    // Replaces the loaded catalogue directly with a version 1 manifest of these tracks, so no
    // fetch is needed.
    void load(std::vector<catalog::ManifestTrack> tracks) {
        state->with_inner([&](Soundscapes::Inner& inner) {
            inner.manifest = catalog::Manifest{1, std::move(tracks)};
        });
    }
    fs::path audio(const catalog::ManifestTrack& t) const {
        return audio_path(root, t.id, t.audio);
    }

    std::vector<json> reports() const { return app.payloads(download_event); }
    // The one report that ends the download of `id`.
    std::optional<json> final_report(const std::string& id) {
        std::optional<json> out;
        wait_until([&] {
            for (const auto& r : reports())
                if (r["id"] == id && (r["done"] == true || r.contains("error"))) out = r;
            return out.has_value();
        });
        return out;
    }
    bool downloading(const std::string& id) {
        return state->with_inner(
            [&](Soundscapes::Inner& i) { return i.downloading.count(id) > 0; });
    }
};

json ok_body(const std::optional<tovra::shell::Reply>& reply) {
    EXPECT_TRUE(reply);
    if (!reply) return nullptr;
    EXPECT_EQ(reply->kind, Kind::ok) << reply->body;
    return json::parse(reply->body);
}

json error_body(const std::optional<tovra::shell::Reply>& reply) {
    EXPECT_TRUE(reply);
    if (!reply) return nullptr;
    EXPECT_EQ(reply->kind, Kind::error) << reply->body;
    return json::parse(reply->body);
}

// The index of the first event that matches, or events.size() if none does.
std::size_t index_of(const std::vector<tovra::test_support::FakeApp::Event>& events,
                     const std::function<bool(const tovra::test_support::FakeApp::Event&)>& pred) {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (pred(events[i])) return i;
    return events.size();
}

// The built-in tracks and the three shipped ones must match the generated files in size and
// sha256sum's digest, and each audio file must report its loop.
TEST(SoundscapeMedia, CatalogueCarriesTheGeneratedFilesAndEachTrackLoops) {
    for (const auto& t : catalog::app_tracks()) {
        const auto file = media_dir / "v1" / (t.id + ".m4a");
        EXPECT_EQ(t.audio.bytes, fs::file_size(file)) << t.id;
        EXPECT_EQ(t.audio.sha256, sha256sum(file)) << t.id;
    }
    auto shipped = catalog::parse(catalog::shipped_catalog());
    ASSERT_TRUE(shipped) << shipped.error();
    // Three shipped tracks, each with artwork.
    ASSERT_EQ(shipped->tracks.size(), 3u);
    for (const auto& t : shipped->tracks) {
        const auto audio = media_dir / "v1" / (t.id + ".m4a");
        const auto art = media_dir / "v1/artwork" / (t.id + ".jpg");
        EXPECT_EQ(t.audio.bytes, fs::file_size(audio)) << t.id;
        EXPECT_EQ(t.audio.sha256, sha256sum(audio)) << t.id;
        ASSERT_TRUE(t.artwork);
        EXPECT_EQ(t.artwork->bytes, fs::file_size(art)) << t.id;
        EXPECT_EQ(t.artwork->sha256, sha256sum(art)) << t.id;
        EXPECT_EQ(read_all(art).substr(0, 3), "\xFF\xD8\xFF") << t.id;  // a JPEG
    }
    // Whole seconds of each rate, with the encoder's priming before the loop.
    const std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> loops{
        {"rain_and_thunder", {44100, 10}}, {"rethymno", {48000, 10}},
        {"pre_jazz_fest", {44100, 8}},     {"kuolontahti_atmos", {48000, 6}},
        {"one_drone_to_rule", {32000, 8}},
    };
    for (const auto& id : all_ids) {
        auto info = loop_info::read(media_dir / "v1" / (id + ".m4a"));
        ASSERT_TRUE(info) << id << ": " << info.error();
        const auto [rate, seconds] = loops.at(id);
        EXPECT_EQ(info->rate, rate) << id;
        EXPECT_EQ(info->frames, rate * seconds) << id;
        // 1024 frames of priming come before the loop starts.
        EXPECT_EQ(info->start, 1024u) << id;
    }
}

// Downloads the first built-in track from this host and checks progress: reports climb by at least
// a hundredth of the total, never reach it before the end, and the catalogue event comes after the
// final report.
TEST(SoundscapeDownload, AGeneratedTrackArrivesWithPerCentProgressThenTheCatalogueEvent) {
    Lib f;
    // Points the built-in tracks at this host for the test, so their audio comes from the files
    // served just below.
    HostBase base(f.host.base());
    for (const auto& id : all_ids)
        f.host.put("/v1/" + id + ".m4a", read_all(media_dir / "v1" / (id + ".m4a")));
    const auto track = f.state->manifest().tracks[0];
    ASSERT_EQ(track.id, "rain_and_thunder");

    EXPECT_EQ(ok_body(call(f.app, "soundscape_download", {{"id", "rain_and_thunder"}})), nullptr);
    auto final = f.final_report("rain_and_thunder");
    ASSERT_TRUE(final);
    ASSERT_TRUE(wait_until([&] { return f.app.events(catalog_event).size() == 1; }));

    const auto events = f.app.FakeApp::events();
    const auto reports = f.app.payload_texts(download_event);
    ASSERT_GE(reports.size(), 2u);
    // The expected size comes from the track's description, which matches the served file.
    const std::uint64_t total = track.audio.bytes;
    EXPECT_EQ(reports.back(),
              fmt::format(R"({{"id":"rain_and_thunder","received":{0},"total":{0},"done":true}})",
                          total));
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        auto r = json::parse(reports[i]);
        EXPECT_EQ(r["done"], false);
        EXPECT_FALSE(r.contains("error"));
        EXPECT_LT(r["received"].get<std::uint64_t>(), total);  // never the total before the end
        // Each report is at least total/100 bytes past the one before, so no more than 100 come
        // before the final one; hence 101 at most.
        EXPECT_GE(r["received"].get<std::uint64_t>() - last, total / 100);
        last = r["received"];
    }
    EXPECT_LE(reports.size(), 101u);
    // The catalogue event follows the final report.
    const auto done_at = index_of(events, [](const auto& e) {
        return e.name == download_event && e.payload["done"] == true;
    });
    const auto catalog_at = index_of(events, [](const auto& e) { return e.name == catalog_event; });
    EXPECT_LT(done_at, catalog_at);
    // Also checks a catalogue event was found, since index_of returns events.size() when none
    // matches.
    EXPECT_LT(catalog_at, events.size());

    EXPECT_EQ(read_all(f.audio(track)), read_all(media_dir / "v1/rain_and_thunder.m4a"));
    EXPECT_FALSE(f.downloading("rain_and_thunder"));
    const auto list = ok_body(call(f.app, "soundscape_list"));
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0]["downloaded"], true);
    EXPECT_EQ(list[1]["downloaded"], false);
    // Storage counts only the one downloaded file.
    EXPECT_EQ(ok_body(call(f.app, "soundscape_storage")), total);
    // One request: the download fetches the file once.
    EXPECT_EQ(f.host.requests("/v1/rain_and_thunder.m4a"), 1);
}

// Each case fails one download differently; it must end with one report of received 0 and an error
// code, one warning whose detail holds the case's text, and no file, part file or event.
TEST(SoundscapeDownload, FailuresEndWithOneReportAndNoPartialFile) {
    struct Case {
        std::string name;
        std::function<catalog::ManifestTrack(Lib&)> serve;
        std::string code;
        std::function<std::string(Lib&)> detail;  // what the warning's detail holds
    };
    const std::string body = "placeholder audio bytes, not much of a track";
    const std::vector<Case> cases{
        {"one byte over", [&](Lib& f) { return f.hosted("over", body + "x", body); },
         "soundscape_verify_failed",
         [](Lib&) { return std::string("larger than the manifest says"); }},
        {"right size, other content",
         [&](Lib& f) {
             std::string other = body;
             // Same length, one byte changed, so only the digest tells them apart.
             other[3] = 'X';
             return f.hosted("other", other, body);
         },
         "soundscape_verify_failed",
         [&](Lib& f) {
             // The detail gives the received size and the digest of what the host served, read by
             // sha256sum.
             return fmt::format("{} bytes, sha256 {}", body.size(),
                                sha256sum(f.host.root() / "a/other.m4a"));
         }},
        {"redirect to plain http",
         [&](Lib& f) {
             f.host.put_status("/a/plain.m4a",
                               "302 http://127.0.0.1:" + std::to_string(f.host.port()) + "/x");
             return f.track("plain", body);
         },
         "soundscape_download_failed", [](Lib&) { return std::string(); }},
        {"not found",
         [&](Lib& f) {
             f.host.put_status("/a/gone.m4a", "404");
             return f.track("gone", body);
         },
         "soundscape_download_failed", [](Lib&) { return std::string("404 Not Found"); }},
        {"stalled after the headers",
         [&](Lib& f) {
             // Sends the headers and then no body, so the two-second stall limit ends the
             // download.
             f.host.put_stalled("/a/stalled.m4a", body);
             return f.track("stalled", body);
         },
         "soundscape_download_failed", [](Lib&) { return std::string("no data received"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A two-second stall limit keeps the stalled case short.
        Lib f(HttpSettings{.stall_limit = 2s});
        tovra::log::Capture logs;
        const auto t = c.serve(f);
        f.load({t});
        EXPECT_EQ(ok_body(call(f.app, "soundscape_download", {{"id", t.id}})), nullptr);
        auto final = f.final_report(t.id);
        ASSERT_TRUE(final);
        EXPECT_EQ(f.app.payload_texts(download_event).back(),
                  fmt::format(R"({{"id":"{}","received":0,"total":{},"done":false,"error":"{}"}})",
                              t.id, body.size(), c.code));
        // The body is under a hundred bytes, so there is no step of a hundredth to report before
        // the end.
        EXPECT_EQ(f.reports().size(), 1u);  // a body this small reports nothing before its end
        EXPECT_FALSE(fs::exists(part_path(f.audio(t))));
        EXPECT_FALSE(fs::exists(f.audio(t)));
        EXPECT_FALSE(f.downloading(t.id));
        EXPECT_TRUE(f.app.events(catalog_event).empty());
        auto warned = logs.matching("soundscape download failed");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].field("code"), c.code);
        EXPECT_NE(warned[0].field("detail")->find(c.detail(f)), std::string::npos)
            << *warned[0].field("detail");
        // Releases the stalled body so the host can close that request.
        if (c.name.starts_with("stalled")) f.host.stall("/a/stalled.m4a", false);
    }
}

// 4000 bytes in 100-byte pieces every 100 ms arrive over about four seconds, but no gap comes near
// the two-second limit, so the download must complete.
TEST(SoundscapeDownload, ATrickleThatNeverPausesForTheLimitCompletes) {
    Lib f(HttpSettings{.stall_limit = 2s});
    std::string body(4000, '\0');
    // A repeating a-to-z pattern, so a dropped or repeated piece changes the bytes.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    f.host.put_trickled("/a/slow.m4a", body, 100, 100ms);  // four seconds, twice the limit
    const auto t = f.track("slow", body);
    f.load({t});
    EXPECT_EQ(ok_body(call(f.app, "soundscape_download", {{"id", "slow"}})), nullptr);
    auto final = f.final_report("slow");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->value("done", false), true) << final->dump();
    EXPECT_EQ(read_all(f.audio(t)), body);
    // Progress in steps of at least a per cent of 4000 bytes, none at the total.
    for (const auto& r : f.reports())
        if (r["done"] == false) {
            EXPECT_LT(r["received"].get<std::uint64_t>(), body.size());
        }
    // More than two reports, so progress was sent along the way as well as at the end.
    EXPECT_GT(f.reports().size(), 2u);
}

// A catalogue fetch that stalls after its headers ends with an error naming the limit, and leaves
// neither fetching nor fetched set, so a later fetch can run.
TEST(SoundscapeFetch, AStalledCatalogueFetchEndsSoALaterOneCanRun) {
    Lib f(HttpSettings{.stall_limit = 2s});
    tovra::log::Capture logs;
    // An empty loaded catalogue, so only the fetch's outcome matters.
    f.load({});
    f.host.put_stalled("/soundscapes-manifest.json", R"({"version": 1, "tracks": []})");
    ASSERT_TRUE(f.app.runtime().block_on(fetch_manifest(f.app)));
    auto failed = logs.matching("soundscape manifest fetch failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].field("error")->find("no data received for 2000 ms"), std::string::npos)
        << *failed[0].field("error");
    EXPECT_FALSE(
        f.state->with_inner([](Soundscapes::Inner& i) { return i.fetching || i.fetched; }));
    // Releases the stall so the host can close the request.
    f.host.stall("/soundscapes-manifest.json", false);
}

// Two download calls while the host is held make one request; the finished file replaces older
// versions of the same track only, and a later call for a complete file does nothing.
TEST(SoundscapeDownload, OneTaskPerTrackCompleteFilesStayAndOlderVersionsGo) {
    Lib f;
    const std::string v2 = "second version of the harbour";
    const auto t = f.hosted("harbour", v2, v2);
    const auto neighbour = f.track("harbour_two", "x");
    f.load({t, neighbour});
    // An older version of this track, another track whose id starts the same, and a part file
    // of a version still to come.
    const auto old_version = f.root / "harbour-0123456789abcdef.m4a";
    // Its id starts with "harbour" but belongs to another track, so it must stay.
    const auto other_track = f.root / "harbour_two-0123456789abcdef.m4a";
    // A part file of another version of this track, which must stay as well.
    const auto other_part = f.root / "harbour-fedcba9876543210.part";
    for (const auto& p : {old_version, other_track, other_part}) place(p, "old");

    f.host.hold(true);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ok_body(call(f.app, "soundscape_download", {{"id", "harbour"}})), nullptr);
    ASSERT_TRUE(f.host.wait_requests("/a/harbour.m4a", 1));
    // Still downloading while held, so the second call found the first task running.
    EXPECT_TRUE(f.downloading("harbour"));
    f.host.hold(false);
    auto final = f.final_report("harbour");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->value("done", false), true);
    ASSERT_TRUE(wait_until([&] { return f.app.events(catalog_event).size() == 1; }));
    EXPECT_EQ(f.host.requests("/a/harbour.m4a"), 1);
    EXPECT_EQ(read_all(f.audio(t)), v2);
    EXPECT_FALSE(fs::exists(old_version));
    EXPECT_TRUE(fs::exists(other_track));
    EXPECT_TRUE(fs::exists(other_part));

    // Complete already: no request, no event.
    f.app.clear_events();
    // The file is complete, so no task starts, no request is made and no event is sent.
    EXPECT_EQ(ok_body(call(f.app, "soundscape_download", {{"id", "harbour"}})), nullptr);
    EXPECT_FALSE(f.downloading("harbour"));
    EXPECT_TRUE(f.app.FakeApp::events().empty());
    EXPECT_EQ(f.host.requests("/a/harbour.m4a"), 1);

    // An id the catalogue lacks is an invalid argument, with the id in the detail.
    EXPECT_EQ(error_body(call(f.app, "soundscape_download", {{"id", "nope"}})),
              json::parse(R"({"code":"invalid_argument","detail":"id: nope"})"));
    // With no cache folder, the download fails with the folder error as its detail.
    f.app.folders().cache = std::unexpected(std::string("no cache directory"));
    EXPECT_EQ(
        error_body(call(f.app, "soundscape_download", {{"id", "harbour"}})),
        json::parse(R"({"code":"soundscape_download_failed","detail":"no cache directory"})"));
}

// Deleting downloads announces the catalogue whether it succeeds or fails.
TEST(SoundscapeDelete, EveryDownloadGoesAndTheCatalogueIsAnnouncedAlways) {
    {
        // No cache folder: nothing to delete.
        Lib f;
        tovra::log::Capture logs;
        // No cache folder exists yet, so the delete succeeds, logs and announces.
        EXPECT_EQ(ok_body(call(f.app, "soundscape_delete_downloads")), nullptr);
        EXPECT_EQ(f.app.events(catalog_event), std::vector<std::string>{"null"});
        EXPECT_EQ(logs.matching("downloaded soundscapes deleted").size(), 1u);
    }
    {
        // A cache root that is a plain file cannot be listed: its downloads may be there.
        Lib f;
        // The cache root is a plain file; it cannot be listed, so the delete fails, naming that
        // path.
        place(f.root, "not a folder");
        EXPECT_EQ(error_body(call(f.app, "soundscape_delete_downloads")),
                  json({{"code", "soundscape_delete_failed"}, {"detail", f.root.string()}}));
        EXPECT_EQ(f.app.events(catalog_event).size(), 1u);
    }
}

// A folder named x.m4a cannot be removed as a file; its ten retries 300 ms apart take about three
// seconds, during which the command thread still answers others. The other audio files go, and
// nothing else is touched.
TEST(SoundscapeDelete, AStuckFileIsReportedAfterItsRetriesWhileTheRestGoes) {
    // Retries long enough to answer another command while they run.
    Lib f(HttpSettings{}, DeleteRetry{.attempts = 10, .pause = 300ms});
    tovra::log::Capture logs;
    // Only the two lowercase .m4a files are downloads; the upper-case one, the part file and the
    // manifest must stay.
    for (const char* name : {"a-1.m4a", "b-2.m4a", "c.M4A", "d-3.part", "manifest.json"})
        place(f.root / name, "bytes");
    place(f.root / "artwork/e-4.jpg", "jpeg");
    place(f.root / "x.m4a/inside", "a folder named like a download");

    auto promise = std::make_shared<std::promise<tovra::shell::Reply>>();
    auto answered = promise->get_future();
    // Dispatched by hand with a promise as the resolver, so the test can wait for the answer
    // without blocking this thread.
    tovra::shell::Invoke invoke{"soundscape_delete_downloads", json::object(),
                                tovra::shell::Resolver([promise](tovra::shell::Reply r) {
                                    promise->set_value(std::move(r));
                                })};
    ASSERT_TRUE(
        tovra_app_lib::commands::dispatch(soundscape_test::soundscape_table(), f.app, invoke));
    // The dispatcher has returned; another command is answered while the retries run.
    EXPECT_EQ(ok_body(call(f.app, "soundscape_marks")),
              json::parse(R"({"announced":[],"seen":[]})"));
    // Not answered yet: the retries are still running.
    EXPECT_NE(answered.wait_for(0s), std::future_status::ready);

    // Allows well beyond the roughly three seconds of retries.
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(error_body(answered.get()), json({{"code", "soundscape_delete_failed"},
                                                {"detail", (f.root / "x.m4a").string()}}));
    EXPECT_FALSE(fs::exists(f.root / "a-1.m4a"));
    EXPECT_FALSE(fs::exists(f.root / "b-2.m4a"));
    for (const char* name :
         {"c.M4A", "d-3.part", "manifest.json", "artwork/e-4.jpg", "x.m4a/inside"})
        EXPECT_TRUE(fs::exists(f.root / name)) << name;
    // One event, although the delete failed.
    EXPECT_EQ(f.app.events(catalog_event).size(), 1u);
    auto warned = logs.matching("soundscape download could not be deleted");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("path"), (f.root / "x.m4a").string());
}

// Artwork comes back as a JPEG data URL of the cached file's bytes, or null when the track has
// none, has none cached, or is unknown.
TEST(SoundscapeArtwork, ADataUrlOfTheCachedFileOrNull) {
    Lib f;
    auto tracks = f.state->manifest().tracks;
    auto art = [&](std::size_t i) {
        // The path a track's artwork is cached under; only tracks with artwork may be passed.
        return artwork_path(f.root, tracks[i].id, *tracks[i].artwork);
    };
    auto artwork = [&](const std::string& id) {
        return ok_body(call(f.app, "soundscape_artwork", {{"id", id}}));
    };
    EXPECT_EQ(artwork("rain_and_thunder"), nullptr);  // built in: no artwork
    EXPECT_EQ(artwork("pre_jazz_fest"), nullptr);     // not cached
    EXPECT_EQ(artwork("nope"), nullptr);

    // The generated picture, and a few bytes that need padding; sizes are not compared.
    fs::create_directories(art(2).parent_path());
    fs::copy_file(media_dir / "v1/artwork/kuolontahti_atmos.jpg", art(3));
    place(art(4), "abcd");
    for (std::size_t i : {3u, 4u}) {
        // The coreutils base64 tool, with no line wrapping, gives the expected text from outside
        // this code.
        const std::string encoded = tovra::media_fixtures::run({"base64", "-w0", art(i).string()});
        EXPECT_EQ(artwork(tracks[i].id), "data:image/jpeg;base64," + encoded) << tracks[i].id;
    }
    // Four bytes encode to eight characters, "==" being the padding.
    EXPECT_EQ(artwork("one_drone_to_rule"), "data:image/jpeg;base64,YWJjZA==");
}

// Two artwork passes run together: the second skips the file the first is writing and takes the
// next, so each picture is fetched once and no part file or writing entry is left.
TEST(SoundscapeArtwork, TwoPassesAtOnceNeverWriteOneFile) {
    Lib f;
    std::vector<catalog::ManifestTrack> tracks;
    std::vector<std::string> pictures;
    for (const char* id : {"one", "two", "three"}) {
        const std::string picture = std::string("picture of ") + id;
        f.host.put(std::string("/art/") + id + ".jpg", picture);
        auto t = f.track(id, "audio");
        t.artwork = catalog::Asset{f.host.base() + "/art/" + id + ".jpg", picture.size(),
                                   digest_of(picture)};
        tracks.push_back(t);
        pictures.push_back(picture);
    }
    f.load(tracks);
    f.host.hold(true);
    // Held, the first pass blocks on "one"; the second pass starts only after that request reaches
    // the host.
    std::thread first([&] { fetch_artwork(f.app, *f.state); });
    ASSERT_TRUE(f.host.wait_requests("/art/one.jpg", 1));
    std::thread second([&] { fetch_artwork(f.app, *f.state); });
    // The second pass leaves the file the first is writing and takes the next.
    ASSERT_TRUE(f.host.wait_requests("/art/two.jpg", 1));
    f.host.hold(false);
    first.join();
    second.join();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        EXPECT_EQ(f.host.requests("/art/" + tracks[i].id + ".jpg"), 1) << tracks[i].id;
        const auto path = artwork_path(f.root, tracks[i].id, *tracks[i].artwork);
        EXPECT_EQ(read_all(path), pictures[i]);
        EXPECT_FALSE(fs::exists(part_path(path)));
    }
    // No file is still listed as being written once both passes end.
    EXPECT_TRUE(f.state->with_inner([](Soundscapes::Inner& i) { return i.writing.empty(); }));
}

// List rows in catalogue order; a file counts as downloaded, or as artwork present, only at
// exactly its stated size.
TEST(SoundscapeList, RowsWithTheCachedFilesOfTheRightSize) {
    Lib f;
    auto list = ok_body(call(f.app, "soundscape_list"));
    ASSERT_EQ(list.size(), 5u);
    for (std::size_t i = 0; i < all_ids.size(); ++i) {
        EXPECT_EQ(list[i]["id"], all_ids[i]);
        EXPECT_EQ(list[i]["downloaded"], false);
        EXPECT_EQ(list[i]["artwork"], false);
    }
    const auto tracks = f.state->manifest().tracks;
    // Only the first 120 characters are compared; they cover the first row's id, title, bytes and
    // flags.
    EXPECT_EQ(
        call(f.app, "soundscape_list")->body.substr(0, 120),
        fmt::format(
            R"([{{"id":"rain_and_thunder","title":"{}","bytes":{},"downloaded":false,"artwork":false}})",
            tracks[0].title, tracks[0].audio.bytes)
            .substr(0, 120));

    // pre_jazz_fest: audio of the right size, artwork one byte short; kuolontahti_atmos: audio
    // one byte long; one_drone_to_rule: artwork only.
    auto sized = [](std::uint64_t n) { return std::string(n, 'z'); };
    // Right size: downloaded. One byte short: no artwork.
    place(audio_path(f.root, tracks[2].id, tracks[2].audio), sized(tracks[2].audio.bytes));
    place(artwork_path(f.root, tracks[2].id, *tracks[2].artwork),
          sized(tracks[2].artwork->bytes - 1));
    // One byte long, so not downloaded.
    place(audio_path(f.root, tracks[3].id, tracks[3].audio), sized(tracks[3].audio.bytes + 1));
    place(artwork_path(f.root, tracks[4].id, *tracks[4].artwork), sized(tracks[4].artwork->bytes));
    list = ok_body(call(f.app, "soundscape_list"));
    std::vector<std::pair<bool, bool>> flags;
    for (const auto& row : list) flags.emplace_back(row["downloaded"], row["artwork"]);
    // Only pre_jazz_fest's audio and one_drone_to_rule's artwork count.
    EXPECT_EQ(flags,
              (std::vector<std::pair<bool, bool>>{
                  {false, false}, {false, false}, {true, false}, {false, false}, {false, true}}));

    // With no cache folder, no row counts as downloaded.
    f.app.folders().cache = std::unexpected(std::string("no cache directory"));
    for (const auto& row : ok_body(call(f.app, "soundscape_list")))
        EXPECT_EQ(row["downloaded"], false);
}

// A mark adds each valid id once and returns whether the list grew; the kind must be exactly
// "seen" or "announced".
TEST(SoundscapeMarks, MarkAddsValidNewIdsOnce) {
    Lib f;
    const auto marks_file = f.app.root() / "data" / marks_file_name;
    auto mark = [&](const std::string& kind, std::vector<std::string> ids) {
        return call(f.app, "soundscape_mark", {{"kind", kind}, {"ids", ids}});
    };
    EXPECT_EQ(error_body(mark("Seen", {"a"})),
              json::parse(R"({"code":"invalid_argument","detail":"kind: Seen"})"));
    // Nothing to add returns false, and no file is written.
    EXPECT_EQ(ok_body(mark("seen", {})), false);
    EXPECT_FALSE(fs::exists(marks_file));

    // Only "a" is added: the upper-case "A", the repeated "a", "bad-id" and the 65-character id
    // are all dropped.
    EXPECT_EQ(ok_body(mark("seen", {"a", "A", "a", "bad-id", std::string(65, 'b')})), true);
    EXPECT_EQ(read_all(marks_file), marks_text(Marks{{}, {"a"}}));
    EXPECT_EQ(ok_body(mark("seen", {"a"})), false);
    // 64 characters is allowed; "a" is new to announced and follows in the order given.
    EXPECT_EQ(ok_body(mark("announced", {std::string(64, 'c'), "a"})), true);
    EXPECT_EQ(
        call(f.app, "soundscape_marks")->body,
        json(nlohmann::ordered_json{{"announced", {std::string(64, 'c'), "a"}}, {"seen", {"a"}}})
            .dump());

    // An unreadable file: the next mark replaces it, its other list starting empty.
    place(marks_file, "{broken");
    // A file that does not parse reads as two empty lists.
    EXPECT_EQ(ok_body(call(f.app, "soundscape_marks")),
              json::parse(R"({"announced":[],"seen":[]})"));
    EXPECT_EQ(ok_body(mark("announced", {"z"})), true);
    EXPECT_EQ(read_all(marks_file), marks_text(Marks{{"z"}, {}}));
    // Nor does a NUL byte end the document early.
    place(marks_file, marks_text(Marks{{"q"}, {"q"}}) + '\0' + "x");
    EXPECT_EQ(ok_body(call(f.app, "soundscape_marks")),
              json::parse(R"({"announced":[],"seen":[]})"));

    // A folder at the marks path: empty lists, and a mark cannot be written.
    fs::remove(marks_file);
    // A folder at the marks path reads as empty lists, but writing a mark fails.
    fs::create_directories(marks_file / "inside");
    EXPECT_EQ(call(f.app, "soundscape_marks")->body, R"({"announced":[],"seen":[]})");
    EXPECT_EQ(error_body(mark("seen", {"a"}))["code"], "soundscape_marks_failed");
}

// Whichever comes first to a damaged marks file, a mark or a reading of the marks, sets it aside
// byte for byte under the next numbered name before anything is written; empty lists then apply.
TEST(SoundscapeMarks, ADamagedFileMetFirstByAMarkOrAReadIsSetAsideWhole) {
    // Three damaged forms: bytes inside an id string, a missing "seen" list, and a document cut
    // off mid-key.
    Lib f;
    const auto marks_file = f.app.root() / "data" / marks_file_name;
    const std::string damaged[] = {
        "{\"announced\": [\"a\xc3\x28\"], \"seen\": []}",
        R"({"announced": ["a"]})",
        R"({"announced": ["a"], "se)",
    };
    std::size_t n = 0;
    for (const bool mark_first : {true, false}) {
        for (const auto& content : damaged) {
            SCOPED_TRACE(std::string(mark_first ? "mark: " : "read: ") + content);
            auto aside = marks_file;
            // The first damaged file goes to .bad, then .bad.1, .bad.2 and so on; six rounds use
            // .bad to .bad.5.
            aside += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
            ++n;
            place(marks_file, content);
            tovra::log::Capture logs;
            if (mark_first) {
                EXPECT_EQ(ok_body(call(f.app, "soundscape_mark",
                                       {{"kind", "seen"}, {"ids", std::vector<std::string>{"b"}}})),
                          true);
                EXPECT_EQ(read_all(marks_file), marks_text(Marks{{}, {"b"}}));
            } else {
                EXPECT_EQ(ok_body(call(f.app, "soundscape_marks")),
                          json::parse(R"({"announced":[],"seen":[]})"));
                // A read moves the damaged file aside and writes nothing in its place.
                EXPECT_FALSE(fs::exists(marks_file));
            }
            const auto warned = logs.matching("soundscape marks malformed");
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].level, tovra::log::Level::warn);
            EXPECT_EQ(warned[0].field("path"), marks_file.string());
            EXPECT_EQ(warned[0].field("moved_to"), aside.string());
            EXPECT_EQ(read_all(aside), content);
        }
    }

    // With no free name left, the damaged file stays and no mark is written over it.
    for (; n < 1000; ++n) place(marks_file.string() + ".bad." + std::to_string(n), "");
    place(marks_file, damaged[2]);
    const auto refused =
        error_body(call(f.app, "soundscape_mark", {{"kind", "seen"}, {"ids", {"b"}}}));
    EXPECT_EQ(refused["code"], "soundscape_marks_failed");
    EXPECT_EQ(read_all(marks_file), damaged[2]);
}

// soundscape_mark runs on the window's thread, so a mark must cost the same however many marks are
// listed. Measured as this thread's CPU time (the load of other processes does not count), best of
// three: a hundredfold the ids costs about a hundredfold, far from the ten-thousandfold of a pass
// over the list for each id.
TEST(SoundscapeMarks, MarkingCostGrowsLinearlyWithTheIds) {
    // This thread's CPU time, so other processes' load does not count.
    auto thread_cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    auto cost = [&](std::size_t count) {
        // The least of three rounds, to keep out noise.
        auto best = std::chrono::nanoseconds::max();
        for (int round = 0; round < 3; ++round) {
            App app;
            std::vector<std::string> ids;
            for (std::size_t i = 0; i < count; ++i) ids.push_back("track_" + std::to_string(i));
            const auto start = thread_cpu();
            // Each round uses a fresh App, so the marks start empty and every id is new.
            const auto grew = soundscape_mark(app, "seen", std::move(ids));
            best = std::min(best, std::chrono::nanoseconds(thread_cpu() - start));
            EXPECT_EQ(grew.value_or(false), true);
            EXPECT_EQ(read_marks(app).seen.size(), count);
        }
        return best;
    };
    const auto small = cost(1'000);
    const auto large = cost(100'000);
    // A hundred times the ids must cost under a thousand times as much, far below the
    // ten-thousandfold of a pass over the list for each id.
    EXPECT_LT(large, small * 1'000)
        << "1,000 ids: " << small.count() << " ns, 100,000 ids: " << large.count() << " ns";
}

// Storage adds up the sizes of lower-case .m4a entries at the cache root only; part files,
// upper-case names and subfolders are not counted.
TEST(SoundscapeStorage, CountsTopLevelAudioFilesOnly) {
    Lib f;
    EXPECT_EQ(ok_body(call(f.app, "soundscape_storage")), 0);  // no folder
    fs::create_directories(f.root);
    EXPECT_EQ(ok_body(call(f.app, "soundscape_storage")), 0);  // empty

    place(f.root / "a-1.m4a", std::string(10, 'a'));
    place(f.root / "b-2.m4a", std::string(20, 'b'));
    place(f.root / "c-3.part", std::string(40, 'c'));
    place(f.root / "D-4.M4A", std::string(80, 'd'));
    place(f.root / "artwork/e-5.m4a", std::string(160, 'e'));
    place(f.root / "artwork/f-6.jpg", std::string(320, 'f'));
    // A link is counted as itself, not as the file it names.
    place(f.app.root() / "big.m4a", std::string(5000, 'g'));
    // A link named like a download, pointing at a 5000-byte file outside the cache.
    fs::create_symlink(f.app.root() / "big.m4a", f.root / "link.m4a");
    struct stat link;
    ASSERT_EQ(::lstat((f.root / "link.m4a").c_str(), &link), 0);
    // 10 + 20 from the two .m4a files, plus the link's own size as lstat reports it.
    EXPECT_EQ(ok_body(call(f.app, "soundscape_storage")),
              30 + static_cast<std::uint64_t>(link.st_size));
    // Below 5000, which shows the link itself was counted, not its target.
    EXPECT_LT(link.st_size, 5000);
}

}  // namespace
