/*
 * Turns manifest bytes into a Manifest in two stages. The reading helpers walk the parsed JSON and
 * throw Unreadable on any missing key, wrong type or out-of-range number, and parse_manifest
 * catches that and returns it as a Json error. Only a fully read document reaches check_releases,
 * which returns the first InvalidManifest it finds in document order. The header is read and
 * checked before the releases, so schema and model errors win over any later problem.
 */
#include "tovra/dongle_firmware/manifest.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "tovra/dongle_firmware/urls.hpp"
#include "tovra/json/strict.hpp"

namespace tovra::dongle_firmware {

namespace {

using nlohmann::json;

// A document that does not read as the records; becomes a Json error.
struct Unreadable {
    std::string text;
};

// Reads the whole document, refusing a key given twice in one object and anything but white
// space after it.
json read_document(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto doc = tovra::json::read(text, {.refuse_repeated_keys = true});
    if (!doc) throw Unreadable{std::move(doc.error())};
    return std::move(*doc);
}

// Callers run this before field on the same value, so a value of the wrong type is reported as a
// type error rather than as a missing field. Keys that no helper looks up are never read.
const json& object(const json& v, std::string_view what) {
    if (!v.is_object()) throw Unreadable{"invalid type: expected " + std::string(what)};
    return v;
}

const json& field(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw Unreadable{std::string("missing field `") + key + "`"};
    return *it;
}

std::string text(const json& object, const char* key) {
    const json& v = field(object, key);
    if (!v.is_string()) {
        throw Unreadable{std::string("invalid type for `") + key + "`: expected a string"};
    }
    return v.get<std::string>();
}

// Integers only: 1.0, negative numbers and numbers beyond 64 bits (read as floats) are refused.
std::uint64_t unsigned_number(const json& object, const char* key, std::uint64_t max) {
    const json& v = field(object, key);
    // is_number_unsigned is false for negative integers and for any number read as a float, so the
    // range test only ever sees non-negative integers.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw Unreadable{std::string("invalid value for `") + key +
                         "`: expected an integer from 0 to " + std::to_string(max)};
    }
    return v.get<std::uint64_t>();
}

const json& array(const json& object, const char* key) {
    const json& v = field(object, key);
    if (!v.is_array()) {
        throw Unreadable{std::string("invalid type for `") + key + "`: expected an array"};
    }
    return v;
}

// Unknown names become Other instead of failing, so a manifest may carry channels and anchors that
// this code does not act on.
Channel channel_of(const std::string& name) {
    if (name == "production") return Channel::Production;
    if (name == "test") return Channel::Test;
    return Channel::Other;
}

TrustAnchor anchor_of(const std::string& name) {
    if (name == "adk_reference") return TrustAnchor::AdkReference;
    if (name == "tovra_production") return TrustAnchor::TovraProduction;
    return TrustAnchor::Other;
}

Header read_header(const json& doc) {
    object(doc, "a manifest object");
    Header h;
    // unsigned_number already refuses anything above UINT32_MAX, so this cast keeps the value; a
    // schema of 4294967296 is a Json error, not schema 0.
    h.schema = static_cast<std::uint32_t>(unsigned_number(doc, "schema", UINT32_MAX));
    h.model = text(doc, "model");
    return h;
}

Package read_package(const json& v) {
    object(v, "a package object");
    Package p;
    // Each entry of from must be a string here; its number format is left to valid_from once the
    // whole document has been read.
    for (const json& entry : array(v, "from")) {
        if (!entry.is_string()) throw Unreadable{"invalid type in `from`: expected a string"};
        p.from.push_back(entry.get<std::string>());
    }
    p.trust_anchor = anchor_of(text(v, "trust_anchor"));
    p.path = text(v, "path");
    p.sha256 = text(v, "sha256");
    // Any 64-bit size reads here; zero is refused later by check_package.
    p.size = unsigned_number(v, "size", UINT64_MAX);
    return p;
}

Release read_release(const json& v) {
    object(v, "a release object");
    Release r;
    r.version = text(v, "version");
    r.build_id = text(v, "build_id");
    r.channel = channel_of(text(v, "channel"));
    for (const json& p : array(v, "packages")) r.packages.push_back(read_package(p));
    return r;
}

// Splits at the first dot, so "2.3" passes while "2.3.1" fails, because num refuses the dot in
// "3.1"; "02.3" fails on the leading zero.
bool valid_from(std::string_view entry) {
    const auto dot = entry.find('.');
    return dot != std::string_view::npos && num(entry.substr(0, dot)) && num(entry.substr(dot + 1));
}

// Either letter case is accepted because the digest is kept as written, and package verification
// compares it without regard to case.
bool valid_digest(std::string_view d) {
    if (d.size() != 64) return false;
    for (char c : d) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Checks in a fixed order (from entries, path, digest, size) and returns only the first failure;
// each message quotes the text it took from the document.
std::optional<FirmwareError> check_package(const Package& p) {
    for (const auto& entry : p.from) {
        if (!valid_from(entry))
            return FirmwareError::invalid_manifest("bad from version " + quote(entry));
    }
    if (!is_safe_firmware_path(p.path)) {
        return FirmwareError::invalid_manifest("unsafe package path " + quote(p.path));
    }
    if (!valid_digest(p.sha256)) {
        return FirmwareError::invalid_manifest("bad sha256 for " + quote(p.path));
    }
    if (p.size == 0) return FirmwareError::invalid_manifest("zero size for " + quote(p.path));
    return std::nullopt;
}

std::optional<FirmwareError> check_releases(const std::vector<Release>& releases) {
    // Keyed by parsed version across every channel, so the same version on a production release
    // and a test release is also refused as a duplicate.
    std::set<FirmwareVersion> seen;
    for (const auto& r : releases) {
        const auto v = FirmwareVersion::parse(r.version);
        if (!v) return FirmwareError::invalid_manifest("bad release version " + quote(r.version));
        // A development build such as 1.2.0-dev.3 is accepted only on the test channel.
        if (v->dev_build && r.channel != Channel::Test) {
            return FirmwareError::invalid_manifest("development version " + r.version +
                                                   " outside the test channel");
        }
        if (!seen.insert(*v).second) {
            return FirmwareError::invalid_manifest("duplicate release " + r.version);
        }
        // A release's packages are checked only after its own version has passed, so the first bad
        // release stops the scan before any later package is seen.
        for (const auto& p : r.packages) {
            if (auto e = check_package(p)) return e;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<FirmwareVersion> parse_release_version(std::string_view text) {
    return FirmwareVersion::parse(text);
}

std::expected<Manifest, FirmwareError> parse_manifest(std::span<const std::uint8_t> bytes) {
    Manifest m;
    try {
        const json doc = read_document(bytes);
        // The header first: a document of another schema or model is refused as such even when
        // its releases would not read.
        Header h = read_header(doc);
        if (h.schema != manifest_schema)
            return std::unexpected(FirmwareError::unsupported_schema(h.schema));
        if (h.model != manifest_model) return std::unexpected(FirmwareError::wrong_model(h.model));
        m.schema = h.schema;
        m.model = std::move(h.model);
        // The releases array is looked up only after the header has passed; a missing or non-array
        // releases key is a Json error.
        for (const json& r : array(doc, "releases")) m.releases.push_back(read_release(r));
    } catch (const Unreadable& u) {
        return std::unexpected(FirmwareError::json(u.text));
    }
    // Runs outside the try because the checks return their errors instead of throwing.
    if (auto e = check_releases(m.releases)) return std::unexpected(std::move(*e));
    return m;
}

}  // namespace tovra::dongle_firmware
