#pragma once
// JSON helpers for the device records: fixed key order (ordered_json), f32 values in their
// shortest form, null for what is absent.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace tovra::device {

using Json = nlohmann::ordered_json;

// An f32 as the shortest decimal that reads back to the same float (1.5, 0.1, -2.0);
// infinity and NaN are null.
Json f32_json(float v);

template <class T>
Json opt_json(const std::optional<T>& v) {
    if (!v) return nullptr;
    return Json(*v);
}

// A six-byte Bluetooth address as an array of six numbers in the order held.
Json address_json(const std::array<std::uint8_t, 6>& a);

}  // namespace tovra::device
