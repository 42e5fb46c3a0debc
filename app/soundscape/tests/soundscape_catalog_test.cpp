/*
 * Tests catalog::parse and the shipped data. A track breaking one rule is dropped alone with one
 * "track skipped" warning naming the reason. A structurally malformed document fails whole. Order
 * is kept, and the first valid entry of an id wins. The shipped catalogue and built-in tracks
 * parse cleanly. Log Capture objects record the warnings, and the verdict helper reduces one
 * track's outcome to a single string that the table-driven cases compare against.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "soundscape/catalog.hpp"
#include "tovra/log/log.hpp"

using nlohmann::json;
using namespace tovra_app_lib::soundscape::catalog;

namespace {

// Sixty-four lowercase hex characters, which passes the digest rule.
const std::string digest(64, 'a');

json asset(std::string url, json bytes, std::string sha) {
    return {{"url", std::move(url)}, {"bytes", std::move(bytes)}, {"sha256", std::move(sha)}};
}

json good_track(std::string id) {
    return {{"id", std::move(id)},
            {"title", "Harbour"},
            {"audio", asset("https://h/a.m4a", 1000, digest)},
            {"artwork", asset("https://h/a.jpg", 10, digest)}};
}

std::string doc(const std::vector<json>& tracks) {
    return json{{"version", 1}, {"tracks", tracks}}.dump();
}

// Parses one track alone: its kept id, or the reason it was skipped.
std::string verdict(const json& track) {
    tovra::log::Capture logs;
    auto m = parse(doc({track}));
    if (!m) return "error: " + m.error();
    if (m->tracks.size() == 1) return "kept";
    auto skipped = logs.matching("soundscape manifest: track skipped");
    if (skipped.size() != 1) return "dropped without one warning";
    return *skipped[0].field("why");
}

TEST(SoundscapeCatalog, ValidationRulesDropOnlyTheTrack) {
    auto with = [](const char* key, json value) {
        json t = good_track("harbour");
        t[key] = std::move(value);
        return t;
    };
    auto with_asset = [&](const char* key, const char* field, json value) {
        json t = good_track("harbour");
        t[key][field] = std::move(value);
        return t;
    };
    struct Case {
        json track;
        std::string want;
    };
    const std::vector<Case> cases{
        {good_track("harbour"), "kept"},
        {with("artwork", nullptr), "kept"},
        {[&] {
             json t = good_track("harbour");
             t.erase("artwork");
             return t;
         }(),
         "kept"},
        {with("id", std::string(64, 'z')), "kept"},
        {with("id", std::string(65, 'z')), "bad id"},
        {with("id", ""), "bad id"},
        {with("id", "Harbour"), "bad id"},
        {with("id", "har-bour"), "bad id"},
        {with("id", "rethymno"), "app track id"},
        {with("id", "rain_and_thunder"), "app track id"},
        {with("title", "   "), "bad title"},
        {with("title", "\xC2\xA0\xE3\x80\x80\t"), "bad title"},  // Unicode white space only
        {with("title", std::string(200, 'x')), "kept"},
        {with("title", " " + std::string(199, 'x') + " "),
         "bad title"},  // 201 bytes before trimming
        {with_asset("audio", "url", "HTTPS://h/a.m4a"), "bad audio"},
        {with_asset("audio", "url", "http://h/a.m4a"), "bad audio"},
        {with_asset("audio", "bytes", 0), "bad audio"},
        {with_asset("audio", "bytes", 524288000), "kept"},
        {with_asset("audio", "bytes", 524288001), "bad audio"},
        {with_asset("audio", "sha256", std::string(64, 'A')), "bad audio"},
        {with_asset("audio", "sha256", std::string(63, 'a')), "bad audio"},
        {with_asset("audio", "sha256", std::string(65, 'a')), "bad audio"},
        {with_asset("artwork", "url", "ftp://h/a.jpg"), "bad artwork"},
        {with_asset("artwork", "bytes", 5242880), "kept"},
        {with_asset("artwork", "bytes", 5242881), "bad artwork"},
        {with_asset("artwork", "sha256", std::string(64, 'g')), "bad artwork"},
        // The first failing rule decides.
        {[&] {
             // The id and title both fail here, but the reason reported is "bad id", so the id
             // rule is checked before the title rule.
             json t = with("id", "BAD");
             t["title"] = "";
             return t;
         }(),
         "bad id"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.track), c.want) << c.track.dump();
}

// Each document has a structural fault that fails the whole parse. These include a missing title,
// non-integer or negative byte counts, a version that is not a 32-bit integer, missing or
// non-array tracks, duplicate keys, trailing text including a NUL, a top-level array, and empty
// input.
TEST(SoundscapeCatalog, MalformedDocumentsFailWhole) {
    json no_title = good_track("harbour");
    no_title.erase("title");
    json bytes_float = good_track("harbour");
    bytes_float["audio"]["bytes"] = 1000.0;
    json negative = good_track("harbour");
    negative["audio"]["bytes"] = -1;
    const std::vector<std::string> docs{
        doc({good_track("a"), no_title}),
        doc({bytes_float}),
        doc({negative}),
        R"({"version": 1.0, "tracks": []})",
        R"({"version": "1", "tracks": []})",
        R"({"version": 4294967296, "tracks": []})",
        R"({"version": 1})",
        R"({"version": 1, "tracks": {}})",
        R"({"version": 1, "tracks": [], "version": 1})",
        R"({"version": 1, "tracks": [{"id": "a", "id": "b", "title": "t", "audio": {}}]})",
        R"({"version": 1, "tracks": []} x)",
        std::string(R"({"version": 1, "tracks": []})") + '\0',
        std::string(R"({"version": 1, "tracks": []})") + '\0' + "garbage",
        R"([])",
        "",
    };
    for (const auto& d : docs) EXPECT_FALSE(parse(d)) << d;

    // Version 2 is well-formed but unsupported, and the error names the version.
    auto v2 = parse(R"({"version": 2, "tracks": []})");
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error(), "manifest version 2");
}

TEST(SoundscapeCatalog, KeepsOrderAndTheFirstValidOfAnId) {
    tovra::log::Capture logs;
    json bad_first = good_track("dup");
    bad_first["title"] = "";
    json extra = good_track("c");
    extra["unknown"] = {{"nested", true}};
    // The input is b, an invalid dup, dup, dup, c, b. The invalid dup is skipped with a warning,
    // so the next dup is the first valid one. The later dup and b are logged as duplicates in that
    // order. The unknown key on c is ignored, so the result is b, dup, c.
    auto m = parse(doc({good_track("b"), bad_first, good_track("dup"), good_track("dup"), extra,
                        good_track("b")}));
    ASSERT_TRUE(m);
    std::vector<std::string> ids;
    for (auto& t : m->tracks) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "dup", "c"}));
    auto dups = logs.matching("soundscape manifest: duplicate id skipped");
    ASSERT_EQ(dups.size(), 2u);
    EXPECT_EQ(dups[0].field("id"), "dup");
    EXPECT_EQ(dups[1].field("id"), "b");
    EXPECT_EQ(logs.matching("soundscape manifest: track skipped").size(), 1u);
    ASSERT_TRUE(m->tracks[0].artwork);
    EXPECT_EQ(m->tracks[0].audio, (Asset{"https://h/a.m4a", 1000, digest}));

    // Every track dropped: still a catalogue, with one warning each.
    tovra::log::Capture all_bad;
    // When every track is dropped, the parse still succeeds with an empty list and one warning per
    // dropped track.
    auto empty = parse(doc({bad_first, bad_first}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->tracks.empty());
    EXPECT_EQ(all_bad.matching("soundscape manifest: track skipped").size(), 2u);
}

TEST(SoundscapeCatalog, ShippedCatalogueAndBuiltInTracks) {
    tovra::log::Capture logs;
    // The shipped catalogue must parse without any log record, not even a skipped track.
    auto shipped = parse(shipped_catalog());
    ASSERT_TRUE(shipped) << shipped.error();
    EXPECT_TRUE(logs.records().empty());
    std::vector<std::string> ids;
    for (auto& t : shipped->tracks) {
        ids.push_back(t.id);
        EXPECT_TRUE(t.artwork) << t.id;
        EXPECT_EQ(t.audio.url, host_base() + "/v1/" + t.id + ".m4a");
        EXPECT_EQ(t.artwork->url, host_base() + "/v1/artwork/" + t.id + ".jpg");
    }
    EXPECT_EQ(
        ids, (std::vector<std::string>{"pre_jazz_fest", "kuolontahti_atmos", "one_drone_to_rule"}));

    // The built-in tracks come in a fixed order, carry no artwork, and their URLs follow the same
    // host pattern as the catalogue's tracks.
    auto app = app_tracks();
    ASSERT_EQ(app.size(), 2u);
    EXPECT_EQ(app[0].id, "rain_and_thunder");
    EXPECT_EQ(app[1].id, "rethymno");
    EXPECT_EQ(app[1].title, "Waves of R\xC3\xA9thymno");
    for (auto& t : app) {
        EXPECT_FALSE(t.artwork);
        EXPECT_EQ(t.audio.url, host_base() + "/v1/" + t.id + ".m4a");
        // A catalogue entry with the same fields would pass every rule but the built-in id one.
        json as_entry = {{"id", t.id},
                         {"title", t.title},
                         {"audio", asset(t.audio.url, t.audio.bytes, t.audio.sha256)}};
        EXPECT_EQ(verdict(as_entry), "app track id");
    }
}

}  // namespace
