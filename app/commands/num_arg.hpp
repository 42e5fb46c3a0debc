#pragma once
// A numeric command argument: the JSON value exactly as the page sent it, converted by the
// command body with range checks. Reading it never fails; the conversions report bad values as
// ApiError "invalid_argument" with the detail "{name}: {reason}".

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/api_error.hpp"

namespace tovra_app_lib {

class NumArg {
  public:
    NumArg() = default;
    explicit NumArg(nlohmann::json value) : value_(std::move(value)) {}
    // The argument as the page sent it, without copying a list or an object: neither is a
    // number, so only its text is kept for the refusal.
    static NumArg of(const nlohmann::json& value);

    const nlohmann::json& value() const { return value_; }

    // The integer in T's range (u8: 0..=255, i8: -128..=127). Integral doubles are accepted
    // (3.0 -> 3, -0.0 -> 0); fractions and out-of-range values are refused, never clamped.
    template <class T>
    requires std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>
        std::expected<T, ApiError> integer(std::string_view command, std::string_view name)
    const {
        auto v = checked_integer(command, name, std::is_same_v<T, std::uint8_t> ? "u8" : "i8",
                                 std::is_same_v<T, std::uint8_t> ? 0 : -128,
                                 std::is_same_v<T, std::uint8_t> ? 255 : 127);
        if (!v) return std::unexpected(std::move(v.error()));
        return static_cast<T>(*v);
    }

    // The nearest single-precision value; refused when that is infinite. The command checks its
    // own bounds afterwards.
    std::expected<float, ApiError> f32(std::string_view command, std::string_view name) const;

  private:
    std::expected<std::int64_t, ApiError> checked_integer(std::string_view command,
                                                          std::string_view name,
                                                          std::string_view type_name,
                                                          std::int64_t min, std::int64_t max) const;
    std::string text() const;

    nlohmann::json value_;
    std::string structured_text_;
};

}  // namespace tovra_app_lib
