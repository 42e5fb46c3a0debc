/*
 * Turns a JSON value the page sent into a u8, i8 or float only when a command asks for it.
 * as_double maps any finite JSON number to a double. checked_integer and f32 apply their range
 * checks to that double. Each refusal becomes ApiError "invalid_argument" whose reason quotes
 * text(), the argument as JSON text.
 */
#include "commands/num_arg.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace tovra_app_lib {
namespace {

// The number as a double, or none when the value is not a finite JSON number.
std::optional<double> as_double(const nlohmann::json& v) {
    double d;
    if (v.is_number_unsigned()) {
        // A large uint64 rounds to the nearest double here; the range checks below then work on
        // that double.
        d = static_cast<double>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        d = static_cast<double>(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
        d = v.get<double>();
    } else {
        return std::nullopt;
    }
    // Infinity and NaN count as "not a number", so the range checks only ever see finite values.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace

NumArg NumArg::of(const nlohmann::json& value) {
    // Scalars are kept whole. For an array or an object only its dump is kept and value_ stays
    // null, so every conversion refuses it while the message still shows what was sent.
    if (!value.is_structured()) return NumArg(value);
    NumArg out;
    out.structured_text_ = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return out;
}

std::string NumArg::text() const {
    // structured_text_ is non-empty only for arrays and objects, whose dumps are at least "[]" or
    // "{}".
    if (!structured_text_.empty()) return structured_text_;
    // A value that cannot be written as JSON (invalid UTF-8 in a string) still gets a text.
    return value_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::int64_t, ApiError> NumArg::checked_integer(std::string_view command,
                                                              std::string_view name,
                                                              std::string_view type_name,
                                                              std::int64_t min,
                                                              std::int64_t max) const {
    // Strings, booleans, null, lists and objects all land here, e.g. "\"7\" is not a number".
    auto d = as_double(value_);
    if (!d) {
        return std::unexpected(
            ApiError::invalid_argument(command, name, fmt::format("{} is not a number", text())));
    }
    auto out_of_range = [&] {
        return std::unexpected(ApiError::invalid_argument(
            command, name, fmt::format("{} is not an integer in the {} range", text(), type_name)));
    };
    constexpr double two_pow_63 = 9223372036854775808.0;
    // The magnitude test comes before the cast, which needs the double inside int64's range. trunc
    // refuses fractions: 2.5 truncates to 2 ≠ 2.5, while 3.0 passes and -0.0 compares equal to its
    // truncation and becomes 0.
    if (std::fabs(*d) >= two_pow_63 || std::trunc(*d) != *d) return out_of_range();
    auto i = static_cast<std::int64_t>(*d);
    // e.g. 256 for a u8 gives "256 is not an integer in the u8 range".
    if (i < min || i > max) return out_of_range();
    return i;
}

std::expected<float, ApiError> NumArg::f32(std::string_view command, std::string_view name) const {
    auto d = as_double(value_);
    if (!d) {
        return std::unexpected(
            ApiError::invalid_argument(command, name, fmt::format("{} is not a number", text())));
    }
    // Doubles from FLT_MAX + half an ulp on round to infinity; refuse them before converting.
    constexpr double first_rounding_to_infinity = 3.4028235677973366e38;
    // e.g. 1e39 is refused as "1e39 is out of range"; anything below the bound converts to a
    // finite float, at most FLT_MAX.
    if (std::fabs(*d) >= first_rounding_to_infinity) {
        return std::unexpected(
            ApiError::invalid_argument(command, name, fmt::format("{} is out of range", text())));
    }
    // Rounds to the nearest float: 0.1 becomes 0.100000001…; the command checks its own bounds
    // afterwards.
    return static_cast<float>(*d);
}

}  // namespace tovra_app_lib
