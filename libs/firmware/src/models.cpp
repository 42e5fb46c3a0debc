/*
 * Reads a manifest in three stages. The bytes are refused if they open with a byte order mark.
 * Otherwise they are parsed with nlohmann::json while a DuplicateWatch callback follows the
 * nesting and records the first repeated known key. The parsed value is then walked, and
 * read_branch pulls the seven string fields of each branch in kBranchKeys order. Every failure
 * becomes a Json error whose detail comes from the reader, from the duplicate check, or from found
 * and invalid_type.
 */
#include "tovra/firmware/models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace tovra::firmware {

namespace {

using Json = nlohmann::json;

// This order is the order of Branch's fields: read_branch moves texts[i] into the i-th field, so
// the two must change together.
constexpr std::array<std::string_view, 7> kBranchKeys = {
    "id",           "name", "description_en", "description_fi", "description_de", "latest_version",
    "firmware_path"};

// Describes a value's JSON type for error text; the default case covers objects and any other
// kind.
std::string found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

FirmwareError invalid_type(const Json& v, std::string_view expected) {
    return FirmwareError::json(fmt::format("invalid type: {}, expected {}", found(v), expected));
}

// Notes the first key given twice in the manifest object or in a branch object. The parser keeps
// only the last of two equal keys, so this has to be seen while parsing.
class DuplicateWatch {
  public:
    // The reader calls this for every event. open_ mirrors the nesting, so its back is the
    // container the event belongs to. Returning true keeps every value.
    bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        switch (event) {
            case E::object_start: {
                // With nothing open, this is the top-level value, the manifest; an object directly
                // inside the branches array is a branch.
                const bool manifest = open_.empty();
                const bool branch = !open_.empty() && open_.back().branches;
                open_.push_back({.object = true, .manifest = manifest, .branch = branch});
                break;
            }
            case E::array_start: {
                // Only the array under the manifest's own "branches" key holds branches.
                const bool branches = open_.size() == 1 && open_.back().last_key == "branches";
                open_.push_back({.branches = branches});
                break;
            }
            case E::object_end:
            case E::array_end:
                if (!open_.empty()) open_.pop_back();
                break;
            case E::key:
                if (!open_.empty() && open_.back().object)
                    note_key(parsed.get_ref<const std::string&>());
                break;
            case E::value:
                break;
        }
        return true;
    }

    const std::optional<std::string>& first() const { return first_; }

  private:
    struct Open {
        bool object = false;
        bool manifest = false;
        bool branch = false;
        bool branches = false;
        std::string last_key;
        std::set<std::string, std::less<>> keys;
    };

    // last_key is recorded for every key so that array_start can tell whether an array is the
    // value of "branches". Only keys the reader uses are counted, so repeating an unknown key is
    // allowed. Example: {"branches":[],"branches":[]} sets first_ to "branches".
    void note_key(const std::string& key) {
        auto& o = open_.back();
        o.last_key = key;
        const bool known = (o.manifest && key == "branches") ||
                           (o.branch && std::find(kBranchKeys.begin(), kBranchKeys.end(), key) !=
                                            kBranchKeys.end());
        if (known && !o.keys.insert(key).second && !first_) first_ = key;
    }

    std::vector<Open> open_;
    std::optional<std::string> first_;
};

// Keys are checked in kBranchKeys order, so a branch missing several reports the first of them. A
// non-string value reports its type, e.g. "invalid type: integer `3`, expected a string".
std::expected<Branch, FirmwareError> read_branch(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a branch object"));
    std::array<std::string, kBranchKeys.size()> texts;
    for (std::size_t i = 0; i < kBranchKeys.size(); ++i) {
        const auto it = v.find(kBranchKeys[i]);
        if (it == v.end())
            return std::unexpected(
                FirmwareError::json(fmt::format("missing field `{}`", kBranchKeys[i])));
        if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
        texts[i] = it->get<std::string>();
    }
    return Branch{
        .id = std::move(texts[0]),
        .name = std::move(texts[1]),
        .description_en = std::move(texts[2]),
        .description_fi = std::move(texts[3]),
        .description_de = std::move(texts[4]),
        .latest_version = std::move(texts[5]),
        .firmware_path = std::move(texts[6]),
    };
}

}  // namespace

std::expected<FirmwareManifest, FirmwareError> parse_manifest(std::span<const std::uint8_t> body) {
    // The reader would skip a byte order mark; a manifest is plain JSON and has none.
    if (body.size() >= 3 && body[0] == 0xEF && body[1] == 0xBB && body[2] == 0xBF)
        return std::unexpected(FirmwareError::json("byte order mark before the JSON value"));
    DuplicateWatch watch;
    Json value;
    try {
        // The reader throws on any syntax fault, including text after the one value, and its
        // message becomes the detail.
        value = Json::parse(body.begin(), body.end(), std::ref(watch));
    } catch (const Json::exception& e) {
        return std::unexpected(FirmwareError::json(e.what()));
    }
    // Duplicates are reported before any type check, so {"branches":1,"branches":[]} fails as a
    // duplicate.
    if (watch.first())
        return std::unexpected(
            FirmwareError::json(fmt::format("duplicate field `{}`", *watch.first())));
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a manifest object"));
    const auto list = value.find("branches");
    if (list == value.end())
        return std::unexpected(FirmwareError::json("missing field `branches`"));
    if (!list->is_array()) return std::unexpected(invalid_type(*list, "a sequence of branches"));
    FirmwareManifest manifest;
    manifest.branches.reserve(list->size());
    for (const auto& entry : *list) {
        auto branch = read_branch(entry);
        // The first bad branch fails the whole manifest, and no partial list is returned.
        if (!branch) return std::unexpected(std::move(branch.error()));
        manifest.branches.push_back(std::move(*branch));
    }
    return manifest;
}

std::expected<FirmwareManifest, FirmwareError> parse_manifest(std::string_view body) {
    // Views the text's bytes so that both overloads share the byte order mark check and the
    // reader.
    return parse_manifest(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

}  // namespace tovra::firmware
