// Reads arbitrary bytes as a soundscape catalogue, alone and set into the track list and into one
// track of a valid document, so that the search reaches the validation rules. A catalogue that
// reads holds to every rule, writes out and reads back the same, and each track it dropped left
// one warning.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "soundscape/catalog.hpp"
#include "tovra/log/log.hpp"

using namespace tovra_app_lib::soundscape::catalog;
using nlohmann::json;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_asset(const Asset& a, std::uint64_t max_bytes) {
    check(a.url.starts_with("https://") && a.bytes >= 1 && a.bytes <= max_bytes);
    check(a.sha256.size() == 64);
    for (char c : a.sha256) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

json asset_json(const Asset& a) {
    return {{"url", a.url}, {"bytes", a.bytes}, {"sha256", a.sha256}};
}

void parse_and_check(std::string_view text) {
    tovra::log::Capture logs;
    const auto m = parse(text);
    if (!m) {
        check(!m.error().empty());
        return;
    }
    check(m->version == 1);
    json out = {{"version", 1}, {"tracks", json::array()}};
    std::set<std::string> ids;
    for (const auto& t : m->tracks) {
        check(valid_id(t.id) && t.id != "rain_and_thunder" && t.id != "rethymno");
        check(ids.insert(t.id).second);
        check(!t.title.empty() && t.title.size() <= max_title_bytes);
        check_asset(t.audio, max_audio_bytes);
        json track = {{"id", t.id}, {"title", t.title}, {"audio", asset_json(t.audio)}};
        if (t.artwork) {
            check_asset(*t.artwork, max_artwork_bytes);
            track["artwork"] = asset_json(*t.artwork);
        }
        out["tracks"].push_back(std::move(track));
    }
    const auto skipped = logs.matching("soundscape manifest: track skipped").size() +
                         logs.matching("soundscape manifest: duplicate id skipped").size();
    const auto doc = json::parse(text, nullptr, false);
    check(!doc.is_discarded() && doc.at("tracks").size() == m->tracks.size() + skipped);

    tovra::log::Capture again_logs;
    const auto again = parse(out.dump());
    check(again && *again == *m && again_logs.records().empty());
}

void parse_inside(std::string_view before, std::string_view input, std::string_view after) {
    std::string doc(before);
    doc.append(input).append(after);
    parse_and_check(doc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Warnings are counted through captures; none is printed.
    (void)tovra::log::install({.filter = *tovra::log::Filter::parse("warn"), .console = false});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    parse_and_check(input);
    parse_inside(R"({"version": 1, "tracks": [)", input, "]}");
    parse_inside(R"({"version": 1, "tracks": [{"id": "harbour", "title": "Harbour", "audio": )",
                 input, "}]}");
    return 0;
}
