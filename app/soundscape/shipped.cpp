// The built-in tracks and the shipped catalogue. Their sizes and digests come from the media
// files the build makes (shipped_media.hpp), the files the catalogue host serves.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "soundscape/catalog.hpp"
#include "soundscape/shipped_media.hpp"

namespace tovra_app_lib::soundscape::catalog {

namespace {

// Builds one asset object from a shipped media file's size and digest. ordered_json keeps
// insertion order, so the text always lists url, bytes, sha256.
nlohmann::ordered_json asset_json(std::string url, const media::File& file) {
    nlohmann::ordered_json a;
    a["url"] = std::move(url);
    a["bytes"] = file.bytes;
    a["sha256"] = file.sha256;
    return a;
}

}  // namespace

// The built-in tracks carry no artwork. Their audio URL is "{base}/v1/{id}.m4a", and the size and
// digest come from the built media file. The URL is formatted from id before id is moved into the
// track, so swapping those steps would format an empty id.
std::vector<ManifestTrack> app_tracks() {
    const std::string base = host_base();
    auto track = [&](std::string id, std::string title, const media::File& audio) {
        ManifestTrack t;
        t.audio =
            Asset{fmt::format("{}/v1/{}.m4a", base, id), audio.bytes, std::string(audio.sha256)};
        t.id = std::move(id);
        t.title = std::move(title);
        return t;
    };
    return {
        track("rain_and_thunder", "Rain and Thunder @ Tovra Headquarters", media::rain_and_thunder),
        track("rethymno", "Waves of R\xC3\xA9thymno", media::rethymno),
    };
}

// Builds the shipped catalogue as the JSON text that catalog::parse reads: version 1 and three
// tracks, each with audio and artwork assets under the same host base.
std::string shipped_catalog() {
    const std::string base = host_base();
    auto track = [&](const char* id, const char* title, const media::File& audio,
                     const media::File& artwork) {
        nlohmann::ordered_json t;
        t["id"] = id;
        t["title"] = title;
        t["audio"] = asset_json(fmt::format("{}/v1/{}.m4a", base, id), audio);
        t["artwork"] = asset_json(fmt::format("{}/v1/artwork/{}.jpg", base, id), artwork);
        return t;
    };
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["tracks"] = {
        track("pre_jazz_fest", "Morning at Jazz Festival", media::pre_jazz_fest,
              media::pre_jazz_fest_artwork),
        track("kuolontahti_atmos", "Service Corridor of Deathstar", media::kuolontahti_atmos,
              media::kuolontahti_atmos_artwork),
        track("one_drone_to_rule", "One Drone", media::one_drone_to_rule,
              media::one_drone_to_rule_artwork),
    };
    // Indented by two spaces and ended with a newline.
    return doc.dump(2) + "\n";
}

}  // namespace tovra_app_lib::soundscape::catalog
