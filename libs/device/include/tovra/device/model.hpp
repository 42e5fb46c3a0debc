#pragma once
// The two supported headset models, the minimum-firmware gate, dotted version comparison and the
// EQ band gain range of each model.

#include <compare>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tovra::device {

class Model {
  public:
    enum Value : unsigned char { Hqz703, Hqz40 };

    constexpr Model(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    // Reads an exact model word (white space around it allowed, ASCII case ignored).
    static std::optional<Model> from_word(std::string_view word);

    // The model code as shown and serialised: "HQZ70.3" or "HQZ40".
    std::string_view code() const;

  private:
    Value value_;
};

// The debug form used in log records: "Hqz703", "Hqz40"; an absent model is "None".
std::string_view debug_name(std::optional<Model> m);

// The model named by the last blank-separated word of a Bluetooth device name.
std::optional<Model> model_of(std::string_view bluetooth_name);

// Orders two dotted version texts part by part; unreadable or missing parts count as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The minimum firmware version of a model ("3.3.0" or "2.21.0").
std::string_view minimum_firmware(Model m);

struct GateResult {
    bool blocked = false;
    std::optional<std::string_view> minimum;  // points at a static text
    bool operator==(const GateResult&) const = default;
};

// Whether a headset of this model with this firmware version text must be updated first.
// A text without a version triple never blocks.
GateResult gate(Model m, std::string_view firmware_version);

struct GainRange {
    float min;
    float max;
    // The gain limited to [min, max]; NaN gives min.
    float clamp(float gain) const;
};

GainRange gain_range(Model m);

// JSON forms: the code string or null; {"blocked", "minimum"} or null.
nlohmann::ordered_json to_json(std::optional<Model> m);
nlohmann::ordered_json to_json(const std::optional<GateResult>& g);

}  // namespace tovra::device
