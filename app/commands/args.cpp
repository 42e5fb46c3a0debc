/*
 * Builds the reasons the argument readers give when a JSON value cannot become a parameter's type.
 * describe names a value's kind and, for scalars, its text, and invalid_type wraps that as
 * "invalid type: …, expected …". Each read_* checks the JSON type before calling get<>, so a wrong
 * type throws ArgError with that reason rather than a library exception.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace tovra_app_lib::commands {

std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            // Signed and unsigned storage both read "integer"; dump() gives the exact digits, e.g.
            // "integer `-1`".
            return fmt::format("integer `{}`", v.dump());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::string:
            // The string is dumped with its quotes and JSON escapes; the replace handler
            // substitutes invalid UTF-8 instead of throwing while the reason is being built.
            return fmt::format("string {}",
                               v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

void throw_invalid_type(const nlohmann::json& value, std::string_view expected) {
    throw ArgError(invalid_type(value, expected));
}

std::string read_string(const nlohmann::json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
}

bool read_bool(const nlohmann::json& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
}

std::uint64_t read_u64(const nlohmann::json& v) {
    // Unsigned storage is tested first because is_number_integer is also true for unsigned values,
    // so reaching the next test means a negative integer.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        // A negative integer has the right kind but a bad value: -1 gives "invalid value: integer
        // `-1`, expected u64".
        throw ArgError(fmt::format("invalid value: {}, expected u64", describe(v)));
    }
    // Floats, strings and every other kind get an "invalid type" reason.
    throw_invalid_type(v, "u64");
}

std::int64_t read_i64(const nlohmann::json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Non-negative numbers may be stored unsigned, so 5 is accepted here; 9223372036854775808
        // (2^63) exceeds INT64_MAX and is refused as an invalid value.
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        throw ArgError(fmt::format("invalid value: {}, expected i64", describe(v)));
    }
    throw_invalid_type(v, "i64");
}

std::vector<std::string> read_string_list(const nlohmann::json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    // The first non-string item ends the read with that item's reason, e.g. "invalid type: integer
    // `1`, expected a string".
    for (const auto& item : v) out.push_back(read_string(item));
    return out;
}

}  // namespace tovra_app_lib::commands
