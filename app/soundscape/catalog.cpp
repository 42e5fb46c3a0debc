#include "soundscape/catalog.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "tovra/log/log.hpp"

namespace tovra_app_lib::soundscape::catalog {

namespace {

using nlohmann::json;

constexpr std::string_view log_target = "tovra_app_lib::soundscape";

// A field of the document that is missing or of the wrong type or range.
struct Malformed {
    std::string text;
};

const json& required(const json& object, const char* key, std::string_view where) {
    auto it = object.find(key);
    if (it == object.end()) throw Malformed{fmt::format("missing field `{}` in {}", key, where)};
    return *it;
}

std::string text_of(const json& v, const char* key, std::string_view where) {
    if (!v.is_string())
        throw Malformed{fmt::format("invalid type for `{}` in {}: expected a string", key, where)};
    return v.get<std::string>();
}

std::uint64_t unsigned_of(const json& v, const char* key, std::string_view where,
                          std::uint64_t max) {
    // Floats (1.0 included), negative numbers and integers beyond 64 bits are refused.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
        throw Malformed{fmt::format(
            "invalid value for `{}` in {}: expected an integer from 0 to {}", key, where, max)};
    return v.get<std::uint64_t>();
}

const json& object_of(const json& v, std::string_view where) {
    if (!v.is_object())
        throw Malformed{fmt::format("invalid type for {}: expected an object", where)};
    return v;
}

Asset read_asset(const json& v, std::string_view where) {
    object_of(v, where);
    Asset a;
    a.url = text_of(required(v, "url", where), "url", where);
    a.bytes = unsigned_of(required(v, "bytes", where), "bytes", where, UINT64_MAX);
    a.sha256 = text_of(required(v, "sha256", where), "sha256", where);
    return a;
}

ManifestTrack read_track(const json& v) {
    constexpr std::string_view where = "track";
    object_of(v, where);
    ManifestTrack t;
    t.id = text_of(required(v, "id", where), "id", where);
    t.title = text_of(required(v, "title", where), "title", where);
    t.audio = read_asset(required(v, "audio", where), "audio");
    if (auto it = v.find("artwork"); it != v.end() && !it->is_null())
        t.artwork = read_asset(*it, "artwork");
    return t;
}

// Decodes the UTF-8 code point at text[i] (the JSON reader has already checked the encoding)
// and advances i past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + len > text.size()) len = text.size() - i;
    char32_t cp = len == 1   ? lead
                  : len == 2 ? (lead & 0x1F)
                  : len == 3 ? (lead & 0x0F)
                             : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    i += len;
    return cp;
}

// White space in the Unicode sense (the White_Space property).
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!is_white_space(next_code_point(text, i))) return false;
    return true;
}

bool valid_digest(std::string_view d) {
    if (d.size() != 64) return false;
    for (char c : d)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool https_address(std::string_view url) {
    return url.starts_with("https://");
}

bool valid_asset(const Asset& a, std::uint64_t max_bytes) {
    return https_address(a.url) && a.bytes >= 1 && a.bytes <= max_bytes && valid_digest(a.sha256);
}

// The first validation rule the track breaks, as its reason text; none when it passes.
std::optional<std::string_view> rule_broken(const ManifestTrack& t) {
    if (!valid_id(t.id)) return "bad id";
    if (t.id == "rain_and_thunder" || t.id == "rethymno") return "app track id";
    if (blank(t.title) || t.title.size() > max_title_bytes) return "bad title";
    if (!valid_asset(t.audio, max_audio_bytes)) return "bad audio";
    if (t.artwork && !valid_asset(*t.artwork, max_artwork_bytes)) return "bad artwork";
    return std::nullopt;
}

// Reads the document, refusing a key given twice in one object.
json read_document(std::string_view text) {
    std::vector<std::set<std::string>> keys;  // one set per open object
    std::optional<std::string> repeated;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json& value) {
        switch (event) {
            case json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(value.get<std::string>()).second &&
                    !repeated)
                    repeated = value.get<std::string>();
                break;
            default:
                break;
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), check);
    } catch (const json::exception& e) {
        throw Malformed{e.what()};
    }
    if (repeated) throw Malformed{fmt::format("duplicate field `{}`", *repeated)};
    return doc;
}

}  // namespace

std::string host_base() {
    const char* v = std::getenv("TOVRA_SOUNDSCAPE_HOST");
    std::string base = v && *v ? std::string(v) : std::string(default_host);
    while (base.ends_with('/')) base.pop_back();
    return base;
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > max_id_bytes) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

std::expected<Manifest, std::string> parse(std::string_view text) {
    Manifest read;
    try {
        json doc = read_document(text);
        object_of(doc, "manifest");
        auto version =
            unsigned_of(required(doc, "version", "manifest"), "version", "manifest", UINT32_MAX);
        const json& tracks = required(doc, "tracks", "manifest");
        if (!tracks.is_array()) throw Malformed{"invalid type for `tracks`: expected an array"};
        for (const auto& t : tracks) read.tracks.push_back(read_track(t));
        read.version = static_cast<std::uint32_t>(version);
    } catch (const Malformed& m) {
        return std::unexpected(m.text);
    }
    if (read.version != 1) return std::unexpected(fmt::format("manifest version {}", read.version));

    Manifest out;
    std::set<std::string> accepted;
    for (auto& t : read.tracks) {
        if (auto why = rule_broken(t)) {
            tovra::log::warn(log_target, "soundscape manifest: track skipped",
                             {{"id", t.id}, {"why", std::string(*why)}});
            continue;
        }
        if (!accepted.insert(t.id).second) {
            tovra::log::warn(log_target, "soundscape manifest: duplicate id skipped",
                             {{"id", t.id}});
            continue;
        }
        out.tracks.push_back(std::move(t));
    }
    return out;
}

std::vector<ManifestTrack> app_tracks() {
    // Sizes and digests of the built-in tracks' audio files on the catalogue host.
    const std::string base = host_base();
    auto track = [&](std::string id, std::string title, std::uint64_t bytes, std::string sha256) {
        ManifestTrack t;
        t.audio = Asset{fmt::format("{}/v1/{}.m4a", base, id), bytes, std::move(sha256)};
        t.id = std::move(id);
        t.title = std::move(title);
        return t;
    };
    return {
        track("rain_and_thunder", "Rain and Thunder @ Tovra Headquarters", 9'418'572,
              "5c1f0a4e8b7d2c39e6a4f1b0d8c7e2a9f3b6d5c4e1a0f9b8c7d6e5f4a3b2c1d0"),
        track("rethymno", "Waves of R\xC3\xA9thymno", 8'127'309,
              "a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f3a5b7c9d1e3f4a6b8c0d2e4f5a7b9"),
    };
}

std::string shipped_catalog() {
    std::string text = R"({
  "version": 1,
  "tracks": [
    {
      "id": "pre_jazz_fest",
      "title": "Morning at Jazz Festival",
      "audio": {
        "url": "{base}/v1/pre_jazz_fest.m4a",
        "bytes": 11284736,
        "sha256": "3e7a91c04f5d28b6a1e9c3f7d2b08e4a6c5f1d9b3a7e2c8f0d4b6a1e5c9f3d7b"
      },
      "artwork": {
        "url": "{base}/v1/artwork/pre_jazz_fest.jpg",
        "bytes": 184320,
        "sha256": "b81f6d2a9c4e07f3a5d8b1c6e2f9a4d7c0b3e8f1a6d2c9b5e7f0a3d8c1b4e6f2"
      }
    },
    {
      "id": "kuolontahti_atmos",
      "title": "Service Corridor of Deathstar",
      "audio": {
        "url": "{base}/v1/kuolontahti_atmos.m4a",
        "bytes": 13906112,
        "sha256": "d04c8e2b7f1a5c9e3b6d0a4f8c2e7b1d5a9f3c6e0b4d8a2f7c1e5b9d3a6f0c4e"
      },
      "artwork": {
        "url": "{base}/v1/artwork/kuolontahti_atmos.jpg",
        "bytes": 201728,
        "sha256": "6f2b9d4e1a8c5f0b3d7e2a6c9f1b4d8e0a5c3f7b2d6e9a1c4f8b0d3e7a2c5f9b"
      }
    },
    {
      "id": "one_drone_to_rule",
      "title": "One Drone",
      "audio": {
        "url": "{base}/v1/one_drone_to_rule.m4a",
        "bytes": 9873408,
        "sha256": "9a3e6c1f4b8d2a7e0c5f9b3d6a1e4c8f2b7d0a5e9c3f6b1d4a8e2c7f0b5d9a3e"
      },
      "artwork": {
        "url": "{base}/v1/artwork/one_drone_to_rule.jpg",
        "bytes": 176384,
        "sha256": "e5c0a7f3b9d1e6a2c8f4b0d5e9a3c7f1b6d2e8a4c0f5b9d3e7a1c6f2b8d4e0a5"
      }
    }
  ]
}
)";
    const std::string base = host_base();
    for (auto at = text.find("{base}"); at != std::string::npos;
         at = text.find("{base}", at + base.size()))
        text.replace(at, 6, base);
    return text;
}

}  // namespace tovra_app_lib::soundscape::catalog
