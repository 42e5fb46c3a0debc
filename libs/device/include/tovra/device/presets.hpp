#pragma once
// The user's own EQ presets: the record, its readers and its compact and pretty list writers.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/device/json.hpp"

namespace tovra::device {

// The model of presets saved before presets carried one.
std::string_view legacy_model();

struct UserPreset {
    std::string id;
    std::string name;
    std::vector<float> gains;  // dB, band 0 first
    std::int64_t created_at = 0;
    std::string model{legacy_model()};

    bool operator==(const UserPreset&) const = default;

    // The text of the presets file: two-space indentation, no final line feed.
    static std::string serialize_list_pretty(const std::vector<UserPreset>& presets);
};

// Reads an already parsed JSON value as a list of presets; the error is the reader's reason.
std::expected<std::vector<UserPreset>, std::string> read_presets(const nlohmann::json& value);
std::expected<std::vector<UserPreset>, std::string> read_presets(
    const nlohmann::ordered_json& value);

// Reads a JSON text as a list of presets. A key given twice in a preset is an error here.
std::expected<std::vector<UserPreset>, std::string> read_presets_text(std::string_view text);

// Like read_presets_text, but any error gives the empty list.
std::vector<UserPreset> parse_presets(std::string_view text);

// The JSON array of presets, keys in the order id, name, gains, createdAt, model.
Json presets_to_json(const std::vector<UserPreset>& presets);

// The compact text of a list of presets.
std::string serialize_list(const std::vector<UserPreset>& presets);

}  // namespace tovra::device
