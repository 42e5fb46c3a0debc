/*
 * Reads stored user presets from JSON and writes them back. A preset may be an object keyed by
 * field name or an array in field order. read_list walks the top-level array and hands each
 * element to read_preset, which uses small per-field readers and returns the first error as text.
 * read_presets_text parses raw text itself so that a parser callback can note each preset's first
 * repeated known field before the parser drops all but the last copy; read_list reports that
 * repeat before reading the preset. presets_to_json writes all five fields of every preset, and
 * the two serialize functions differ only in indentation.
 */
#include "tovra/device/presets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>

#include "json_read.hpp"

namespace tovra::device {

// Fixed model text that model_or_legacy substitutes for null or empty model values.
std::string_view legacy_model() {
    return "HQZ70.3";
}

namespace {

// Record name used in type and length error messages.
constexpr const char* kRecord = "struct UserPreset";
// Known preset keys. read_presets_text tracks repeats only of these, so a repeated unknown key is
// never reported.
constexpr std::array<std::string_view, 5> kFields = {"id", "name", "gains", "createdAt", "model"};

using json_read::integer_of;
using json_read::invalid_type;

template <class J>
std::expected<std::string, std::string> read_string(const J& v) {
    return json_read::string_of(v);
}

template <class J>
std::expected<std::vector<float>, std::string> read_gains(const J& v) {
    // A non-array gains value fails here, before any element is read.
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<float> gains;
    gains.reserve(v.size());
    for (const auto& g : v) {
        // Integers are numbers too, so an entry of 3 is accepted and stored as 3.0f. Each value is
        // taken as a double before narrowing to float, and the first non-number element stops the
        // read.
        if (!g.is_number()) return std::unexpected(invalid_type(g, "f32"));
        gains.push_back(static_cast<float>(g.template get<double>()));
    }
    return gains;
}

template <class J>
std::expected<std::int64_t, std::string> read_created_at(const J& v) {
    // createdAt must convert through integer_of as an i64; the text is used in its error message.
    return integer_of<std::int64_t>(v, "i64");
}

// A missing, null or empty model is the legacy model; any other text is kept as it is.
template <class J>
std::expected<std::string, std::string> model_or_legacy(const J& v) {
    if (v.is_null()) return std::string(legacy_model());
    auto s = read_string(v);
    // Only a successful read of an empty string is replaced. A read error from a non-string value
    // passes through unchanged.
    if (s && s->empty()) return std::string(legacy_model());
    return s;
}

template <class J>
std::expected<UserPreset, std::string> read_preset(const J& v) {
    // Fields absent from the input keep whatever UserPreset's default construction gives them;
    // this applies to createdAt and model in both forms.
    UserPreset p;
    if (v.is_object()) {
        std::optional<std::string> id, name;
        std::optional<std::vector<float>> gains;
        // Unknown keys are skipped. A field's read error is returned at once, so a bad gains value
        // fails even when id is missing.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const auto& key = it.key();
            if (key == "id") {
                auto r = read_string(it.value());
                if (!r) return std::unexpected(r.error());
                id = std::move(*r);
            } else if (key == "name") {
                auto r = read_string(it.value());
                if (!r) return std::unexpected(r.error());
                name = std::move(*r);
            } else if (key == "gains") {
                auto r = read_gains(it.value());
                if (!r) return std::unexpected(r.error());
                gains = std::move(*r);
            } else if (key == "createdAt") {
                auto r = read_created_at(it.value());
                if (!r) return std::unexpected(r.error());
                p.created_at = *r;
            } else if (key == "model") {
                auto r = model_or_legacy(it.value());
                if (!r) return std::unexpected(r.error());
                p.model = std::move(*r);
            }
        }
        // id, name and gains are required and checked in this order after all keys are seen. For
        // example, an object with only gains reports missing `id`.
        if (!id) return std::unexpected(std::string("missing field `id`"));
        if (!name) return std::unexpected(std::string("missing field `name`"));
        if (!gains) return std::unexpected(std::string("missing field `gains`"));
        p.id = std::move(*id);
        p.name = std::move(*name);
        p.gains = std::move(*gains);
        return p;
    }
    if (v.is_array()) {
        // The record's field order; the last two may be left out.
        if (v.size() < 3)
            return std::unexpected(
                fmt::format("invalid length {}, expected {} with 5 elements", v.size(), kRecord));
        // Length is checked before any element is read. Two elements give the first message, six
        // give the second, and three to five are read.
        if (v.size() > 5)
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        auto id = read_string(v[0]);
        if (!id) return std::unexpected(id.error());
        auto name = read_string(v[1]);
        if (!name) return std::unexpected(name.error());
        auto gains = read_gains(v[2]);
        if (!gains) return std::unexpected(gains.error());
        p.id = std::move(*id);
        p.name = std::move(*name);
        p.gains = std::move(*gains);
        // With four elements createdAt is read and model keeps its default; with five both are
        // read.
        if (v.size() > 3) {
            auto created = read_created_at(v[3]);
            if (!created) return std::unexpected(created.error());
            p.created_at = *created;
        }
        if (v.size() > 4) {
            auto model = model_or_legacy(v[4]);
            if (!model) return std::unexpected(model.error());
            p.model = std::move(*model);
        }
        return p;
    }
    // Anything other than an object or array, such as a string or number, fails with a type error
    // naming the record.
    return std::unexpected(invalid_type(v, kRecord));
}

template <class J>
std::expected<std::vector<UserPreset>, std::string> read_list(
    const J& value, const std::vector<std::optional<std::string>>* duplicates = nullptr) {
    // Only a top-level array is accepted; an empty array yields an empty list.
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<UserPreset> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // duplicates is indexed by top-level element, and element i's repeat is reported before
        // element i is read. An earlier bad preset therefore wins. Indexes past the vector's end
        // count as having no repeat.
        if (duplicates && i < duplicates->size() && (*duplicates)[i])
            return std::unexpected(fmt::format("duplicate field `{}`", *(*duplicates)[i]));
        auto p = read_preset(value[i]);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

}  // namespace

// An already parsed value carries no record of repeated keys, so these overloads make no duplicate
// check.
std::expected<std::vector<UserPreset>, std::string> read_presets(const nlohmann::json& value) {
    return read_list(value);
}

std::expected<std::vector<UserPreset>, std::string> read_presets(
    const nlohmann::ordered_json& value) {
    return read_list(value);
}

std::expected<std::vector<UserPreset>, std::string> read_presets_text(std::string_view text) {
    // The parser keeps only the last of two equal keys, so a preset's repeated field is noted
    // while parsing: per preset (an object directly inside the top-level array), the first
    // field seen twice.
    std::vector<std::optional<std::string>> duplicates;
    std::vector<std::set<std::string>> open;  // keys seen, per object being parsed
    std::vector<bool> is_preset;              // per open object
    // Every event returns true, so the callback only observes and never drops a value. A depth of
    // 1 at a start event marks a direct element of the top-level array.
    auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        if (event == E::object_start) {
            open.emplace_back();
            // is_preset runs parallel to open. Objects nested inside a preset are marked
            // non-preset, so their keys are ignored.
            is_preset.push_back(depth == 1);
            if (depth == 1) duplicates.emplace_back();
        } else if (event == E::object_end) {
            // Popping both stacks keeps their innermost entries on the object whose keys are
            // arriving.
            if (!open.empty()) open.pop_back(), is_preset.pop_back();
        } else if (event == E::array_start && depth == 1) {
            duplicates.emplace_back();  // a preset in array form keeps the count aligned
        } else if (event == E::value && depth == 1 && !parsed.is_structured()) {
            duplicates.emplace_back();  // a scalar where a preset belongs
        } else if (event == E::key && !open.empty() && is_preset.back()) {
            const auto& key = parsed.get_ref<const std::string&>();
            const bool known = std::find(kFields.begin(), kFields.end(), key) != kFields.end();
            // insert fails on a repeat, and only the first repeated field per preset is kept. For
            // example, keys id, name, id, name record `id`.
            if (known && !open.back().insert(key).second && !duplicates.back())
                duplicates.back() = key;
        }
        return true;
    };
    // Parsed in document order, so the first bad field in the text is the one reported.
    const auto value = Json::parse(text.begin(), text.end(), cb, false);
    if (value.is_discarded()) return std::unexpected(std::string("not valid JSON"));
    return read_list(value, &duplicates);
}

// Any failure, including invalid text or a bad preset, gives an empty list that looks the same as
// input `[]`.
std::vector<UserPreset> parse_presets(std::string_view text) {
    auto r = read_presets_text(text);
    if (!r) return {};
    return std::move(*r);
}

// Each preset becomes an object with all five keys, createdAt and model included.
Json presets_to_json(const std::vector<UserPreset>& presets) {
    Json list = Json::array();
    for (const auto& p : presets) {
        Json gains = Json::array();
        for (float g : p.gains) gains.push_back(f32_json(g));
        Json o;
        o["id"] = p.id;
        o["name"] = p.name;
        o["gains"] = std::move(gains);
        o["createdAt"] = p.created_at;
        o["model"] = p.model;
        list.push_back(std::move(o));
    }
    return list;
}

std::string serialize_list(const std::vector<UserPreset>& presets) {
    // Indent -1 gives compact output with no newlines. The replace handler substitutes invalid
    // UTF-8 in strings instead of throwing.
    return presets_to_json(presets).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string UserPreset::serialize_list_pretty(const std::vector<UserPreset>& presets) {
    // Same JSON as serialize_list, indented by two spaces.
    return presets_to_json(presets).dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovra::device
