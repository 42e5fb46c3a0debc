/*
 * Builds the error texts of the JSON argument readers and reads strings and range-checked integers
 * from nlohmann values. Each template takes the value type as J, so the same code serves both json
 * and ordered_json. found names a value's kind and content, and invalid_type wraps that into
 * "invalid type: …, expected …". string_of and integer_of return either the value or such a
 * message through std::expected.
 */
#pragma once
// Shared pieces of the JSON argument readers: the description of a value found where another
// was expected, and integer and text reads with range checks.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "tovra/device/text.hpp"

namespace tovra::device::json_read {

// Names the kind and content of a value for an error message: true gives "boolean `true`", 5 gives
// "integer `5`". Strings go through debug_quoted, so control characters show escaped.
template <class J>
std::string found(const J& v) {
    switch (v.type()) {
        case J::value_t::null:
            return "null";
        case J::value_t::boolean:
            return fmt::format("boolean `{}`", v.template get<bool>());
        case J::value_t::number_integer:
            return fmt::format("integer `{}`", v.template get<std::int64_t>());
        case J::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.template get<std::uint64_t>());
        case J::value_t::number_float:
            return fmt::format("floating point `{}`", v.template get<double>());
        case J::value_t::string:
            return "string " +
                   text::debug_quoted(v.template get_ref<const typename J::string_t&>());
        case J::value_t::array:
            return "sequence";
        case J::value_t::object:
            return "map";
        // Any other value type (discarded, binary) is named only as "value".
        default:
            return "value";
    }
}

template <class J>
std::string invalid_type(const J& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

template <class J>
std::expected<std::string, std::string> string_of(const J& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.template get<std::string>();
}

// An integer of type T (u8, i8, u32, i64 …), refusing fractions and values out of range.
template <class T, class J>
std::expected<T, std::string> integer_of(const J& v, std::string_view type_name) {
    // This branch must come first, because nlohmann's is_number_integer is also true for unsigned
    // values. Its parser stores non-negative integers as unsigned, so 300 read as u8 gives
    // "invalid value: integer `300`, expected u8".
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return static_cast<T>(u);
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", u, type_name));
    }
    if (v.is_number_integer()) {
        const auto i = v.template get<std::int64_t>();
        // Both bounds are compared in int64, which holds every bound of a signed T up to i64.
        if constexpr (std::numeric_limits<T>::is_signed) {
            if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return static_cast<T>(i);
        } else {
            // Negatives are refused before the unsigned cast, so -1 read as u8 gives "invalid
            // value: integer `-1`, expected u8" and never wraps to 255.
            if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max())
                return static_cast<T>(i);
        }
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", i, type_name));
    }
    // Every float, even 2.0, lands here along with strings, arrays and the rest, and gives
    // "invalid type".
    return std::unexpected(invalid_type(v, type_name));
}

}  // namespace tovra::device::json_read
