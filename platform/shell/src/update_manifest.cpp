/*
 * Reads semantic-version strings and a JSON update manifest into plain values. parse_semver cuts
 * off build metadata after '+', then the pre-release after '-', checks each with identifiers, and
 * reads the three numbers left. compare_semver ranks two parsed versions by semantic-versioning
 * precedence. parse_update_manifest refuses repeated keys and NUL bytes, needs a version, an https
 * url and a signature, and reads the version with parse_semver.
 */
#include "update_manifest.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

namespace tovra::shell {

namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Refuses a leading zero such as "07" but accepts "0"; from_chars fails past 2^64-1, so
// "99999999999999999999" gives false rather than wrapping.
bool numeric_part(std::string_view s, std::uint64_t& out) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Splits on dots into identifiers of [0-9A-Za-z-]; an empty one, as in "a..b" or a trailing dot,
// refuses the whole string. With numeric_rule an all-digit identifier may not start with zero:
// "rc.01" fails, "rc.0a" passes.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
    std::vector<std::string> out;
    while (true) {
        const auto dot = s.find('.');
        const auto id = s.substr(0, dot);
        if (id.empty()) return std::nullopt;
        for (char c : id)
            if (!identifier_char(c)) return std::nullopt;
        if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<Semver> parse_semver(std::string_view text) {
    Semver v;
    // Build metadata is cut first, so a dash inside it, as in "1.0.0+build-5", is not taken for
    // the start of a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // Only the first dash starts the pre-release; later dashes stay in its identifiers, so
    // "1.0.0-rc-1" gives pre {"rc-1"}.
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        if (!numeric_part(text.substr(0, dot), *parts[i])) return std::nullopt;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

// Example order: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0; numbers decide first, then the
// pre-release lists.
int compare_semver(const Semver& a, const Semver& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A pre-release ranks below its release.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        // Digit runs are compared as text by length, never converted, so arbitrarily long
        // identifiers compare without overflow.
        const bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // Equal-length digit runs without leading zeros compare as text; a longer one is
            // larger.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // When every shared identifier matches, the longer list ranks higher: "alpha" < "alpha.1".
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

std::optional<UpdateManifest> parse_update_manifest(std::string_view text) {
    using Json = nlohmann::json;
    // A key given twice is refused rather than read as its last value; so is a NUL byte, which the
    // reader would take for the end of the text.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // One key set per open object, so the same key in two sibling or nested objects is allowed;
    // only a repeat within one object sets repeated.
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    // Always answering true keeps every value in the tree; the callback only watches key events.
    Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& value) {
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        if (event == Json::parse_event_t::key && !keys.empty() &&
            !keys.back().insert(value.get<std::string>()).second)
            repeated = true;
        return true;
    };
    // With exceptions off, malformed JSON gives a discarded value instead of throwing.
    const auto doc = Json::parse(text, check, false);
    if (repeated || doc.is_discarded() || !doc.is_object()) return std::nullopt;
    // A key that is missing or not a string gives null, so "version": 1 counts as missing.
    auto text_of = [&](const char* key) -> const std::string* {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const auto* version = text_of("version");
    const auto* url = text_of("url");
    const auto* signature = text_of("signature");
    if (!version || !url || !signature || signature->empty()) return std::nullopt;
    auto v = parse_semver(*version);
    if (!v) return std::nullopt;
    constexpr std::string_view https = "https://";
    if (url->size() <= https.size()) return std::nullopt;
    for (std::size_t i = 0; i < https.size(); ++i) {
        char c = (*url)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != https[i]) return std::nullopt;
    }
    // version_text keeps the text as written, build metadata included, which the parsed Semver
    // drops.
    UpdateManifest m{*version, std::move(*v), std::nullopt, *url, *signature};
    // A null "notes" counts as absent; any other non-string refuses the whole manifest.
    if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        m.notes = it->get<std::string>();
    }
    return m;
}

}  // namespace tovra::shell
