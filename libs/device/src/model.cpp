/*
 * Implements the headset model helpers: reading a model from a word or from the end of a Bluetooth
 * name, dotted version ordering, the firmware gate built on it, each model's EQ gain limits and
 * their JSON forms. gate pulls a version triple out of the firmware text with
 * protocol::extract_semver. It then orders that triple against the model's minimum with
 * compare_versions, which splits both texts through version_parts.
 */
#include "tovra/device/model.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tovra/device/text.hpp"
#include "tovra/protocol/requests.hpp"

namespace tovra::device {

// " hqz40 " gives Hqz40, but "HQZ40x" gives nothing, since only the whole trimmed word may match.
std::optional<Model> Model::from_word(std::string_view word) {
    const auto w = text::trim(word);
    if (text::iequals_ascii(w, "HQZ70.3")) return Model::Hqz703;
    if (text::iequals_ascii(w, "HQZ40")) return Model::Hqz40;
    return std::nullopt;
}

std::string_view Model::code() const {
    return value_ == Hqz703 ? "HQZ70.3" : "HQZ40";
}

std::string_view debug_name(std::optional<Model> m) {
    if (!m) return "None";
    return *m == Model::Hqz703 ? "Hqz703" : "Hqz40";
}

std::optional<Model> model_of(std::string_view bluetooth_name) {
    // The codes are ASCII and no non-ASCII letter lower-cases to one of their letters, so an
    // ASCII case-insensitive match at the end equals a match after full lower-casing.
    const auto name = text::trim(bluetooth_name);
    // The code must be the whole name or be preceded by a plain space: "Foo HQZ40" gives Hqz40,
    // while "FooHQZ40" or a tab before the code gives nothing.
    for (Model m : {Model(Model::Hqz703), Model(Model::Hqz40)}) {
        const auto c = m.code();
        if (name.size() < c.size()) continue;
        const auto tail = name.substr(name.size() - c.size());
        if (!text::iequals_ascii(tail, c)) continue;
        if (name.size() == c.size() || name[name.size() - c.size() - 1] == ' ') return m;
    }
    return std::nullopt;
}

namespace {

// Splits at every dot and drops one leading '+'. A part that is empty, not all digits or too big
// for u64 becomes 0, so "3.x.1" gives [3,0,1], "3." gives [3,0] and "" gives [0].
std::vector<std::uint64_t> version_parts(std::string_view v) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = v.find('.', start);
        auto part =
            v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        std::uint64_t n = 0;
        const auto* end = part.data() + part.size();
        const auto r = std::from_chars(part.data(), end, n);
        if (part.empty() || r.ec != std::errc{} || r.ptr != end) n = 0;
        parts.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    const auto pa = version_parts(a);
    const auto pb = version_parts(b);
    // The shorter list counts as padded with zeros, so "3.3" equals "3.3.0". Parts compare as
    // numbers, so "2.21.0" is above "2.3.0".
    for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const std::uint64_t x = i < pa.size() ? pa[i] : 0;
        const std::uint64_t y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

std::string_view minimum_firmware(Model m) {
    return m == Model::Hqz703 ? "3.3.0" : "2.21.0";
}

GateResult gate(Model m, std::string_view firmware_version) {
    const auto minimum = minimum_firmware(m);
    const auto triple = protocol::extract_semver(firmware_version);
    // With no triple nothing is blocked. For HQZ40 at "2.9.1", 9 < 21 against "2.21.0", so it is
    // blocked. The minimum is always filled in.
    const bool blocked = triple && compare_versions(*triple, minimum) == std::strong_ordering::less;
    return GateResult{blocked, minimum};
}

float GainRange::clamp(float gain) const {
    // NaN is tested first because both comparisons below are false for NaN, which would return it
    // unchanged.
    if (std::isnan(gain)) return min;
    if (gain < min) return min;
    if (gain > max) return max;
    return gain;
}

GainRange gain_range(Model m) {
    return m == Model::Hqz703 ? GainRange{-5.0F, 5.0F} : GainRange{-5.0F, 3.0F};
}

nlohmann::ordered_json to_json(std::optional<Model> m) {
    if (!m) return nullptr;
    return std::string(m->code());
}

nlohmann::ordered_json to_json(const std::optional<GateResult>& g) {
    if (!g) return nullptr;
    nlohmann::ordered_json j;
    j["blocked"] = g->blocked;
    j["minimum"] = g->minimum ? nlohmann::ordered_json(std::string(*g->minimum)) : nullptr;
    return j;
}

}  // namespace tovra::device
