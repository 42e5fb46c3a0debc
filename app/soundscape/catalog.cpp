/*
 * Turns catalogue JSON text into a Manifest in two stages. The first stage reads the document
 * strictly through the small read_* and *_of helpers, which throw Malformed on a missing key, a
 * wrong type or an out-of-range number; parse turns that into an error text for the whole
 * document. The second stage applies rule_broken to each track. It drops any track that fails, and
 * any later repeat of an accepted id, with a logged warning, so one bad track does not reject the
 * catalogue. host_base and valid_id stand apart from the parser.
 */
#include "soundscape/catalog.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "tovra/json/strict.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::soundscape::catalog {

namespace {

using nlohmann::json;

constexpr std::string_view catalog_log = "tovra_app_lib::soundscape";

// A field of the document that is missing or of the wrong type or range.
struct Malformed {
    // The error text that parse hands back unchanged in its unexpected result.
    std::string text;
};

// Only presence is checked here; the *_of helper applied to the result decides the type. where
// names the enclosing object in the message, as in "missing field `url` in audio".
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

// max bounds the accepted value: parse passes UINT32_MAX for version, so the later narrowing cast
// cannot truncate, while asset sizes pass UINT64_MAX and leave their real limits to valid_asset.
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

// Only the shape is checked here. A non-https address, a zero size or a bad digest still reads,
// and valid_asset later drops the track rather than failing the document.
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
    // A missing key and a null value both mean no artwork; any other value must be a full asset,
    // or the whole document is malformed.
    if (auto it = v.find("artwork"); it != v.end() && !it->is_null())
        t.artwork = read_asset(*it, "artwork");
    return t;
}

// Decodes the UTF-8 code point at text[i] (the JSON reader has already checked the encoding)
// and advances i past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    // The length comes from the lead byte alone. For "é" stored as C3 A9: len is 2 and cp = (0xC3
    // & 0x1F) << 6 | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Clamps a sequence cut short by the end of the text, so the loop never reads past it and i
    // lands exactly on size().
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

// Also true for an empty text, so an empty title counts as blank and breaks the title rule.
bool blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!is_white_space(next_code_point(text, i))) return false;
    return true;
}

// Upper-case hex is refused because download_to compares this text byte for byte with the
// lower-case digest it computes.
bool valid_digest(std::string_view d) {
    if (d.size() != 64) return false;
    for (char c : d)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool https_address(std::string_view url) {
    return url.starts_with("https://");
}

// A zero-byte file is refused, and each kind has its own ceiling: audio up to max_audio_bytes,
// artwork up to max_artwork_bytes.
bool valid_asset(const Asset& a, std::uint64_t max_bytes) {
    return https_address(a.url) && a.bytes >= 1 && a.bytes <= max_bytes && valid_digest(a.sha256);
}

// The first validation rule the track breaks, as its reason text; none when it passes.
std::optional<std::string_view> rule_broken(const ManifestTrack& t) {
    if (!valid_id(t.id)) return "bad id";
    // The catalogue may not reuse the ids of the two tracks built into the application.
    if (t.id == "rain_and_thunder" || t.id == "rethymno") return "app track id";
    // The limit counts bytes, not characters: 100 two-byte letters make 200 bytes and pass, while
    // 101 fail.
    if (blank(t.title) || t.title.size() > max_title_bytes) return "bad title";
    if (!valid_asset(t.audio, max_audio_bytes)) return "bad audio";
    if (t.artwork && !valid_asset(*t.artwork, max_artwork_bytes)) return "bad artwork";
    return std::nullopt;
}

// Reads the document, refusing a key given twice in one object.
json read_document(std::string_view text) {
    auto doc = tovra::json::read(text, {.refuse_repeated_keys = true});
    if (!doc) throw Malformed{std::move(doc.error())};
    return std::move(*doc);
}

}  // namespace

std::string host_base() {
    const char* v = std::getenv("TOVRA_SOUNDSCAPE_HOST");
    // An unset or empty variable falls back to default_host; every trailing slash is then
    // stripped.
    std::string base = v && *v ? std::string(v) : std::string(default_host);
    while (base.ends_with('/')) base.pop_back();
    return base;
}

bool valid_id(std::string_view id) {
    // Bytes are tested one at a time, so any non-ASCII byte or upper-case letter fails.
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
        // A single malformed track throws and rejects the whole document, unlike the rule checks
        // further down.
        for (const auto& t : tracks) read.tracks.push_back(read_track(t));
        // Cannot truncate: unsigned_of has already bounded version by UINT32_MAX.
        read.version = static_cast<std::uint32_t>(version);
    } catch (const Malformed& m) {
        return std::unexpected(m.text);
    }
    // The version is checked only after the structural read, so a version-2 document with a
    // malformed track reports the malformed field, not the version.
    if (read.version != 1) return std::unexpected(fmt::format("manifest version {}", read.version));

    Manifest out;
    // Holds only the ids of accepted tracks, so a rejected first copy does not block a later valid
    // one. For example, tracks a (bad title), a, a keep the second and skip the third as a
    // duplicate.
    std::set<std::string> accepted;
    for (auto& t : read.tracks) {
        if (auto why = rule_broken(t)) {
            tovra::log::warn(catalog_log, "soundscape manifest: track skipped",
                             {{"id", t.id}, {"why", std::string(*why)}});
            continue;
        }
        if (!accepted.insert(t.id).second) {
            tovra::log::warn(catalog_log, "soundscape manifest: duplicate id skipped",
                             {{"id", t.id}});
            continue;
        }
        out.tracks.push_back(std::move(t));
    }
    return out;
}

}  // namespace tovra_app_lib::soundscape::catalog
