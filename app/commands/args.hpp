#pragma once
// The JSON reader's texts for command arguments: what a value is, and why it cannot be read as
// the parameter's type ("invalid type: integer `-1`, expected u64").

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovra_app_lib::commands {

// A reader's refusal; its what() is the reason the shell quotes.
class ArgError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "null", "boolean `true`", "integer `-1`", "floating point `2.5`", "string \"a\"", "sequence",
// "map".
std::string describe(const nlohmann::json& value);
// "invalid type: {describe}, expected {expected}"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
[[noreturn]] void throw_invalid_type(const nlohmann::json& value, std::string_view expected);

// Readers of the plain argument types; each throws ArgError with the reader's reason.
std::string read_string(const nlohmann::json& value);
bool read_bool(const nlohmann::json& value);
std::uint64_t read_u64(const nlohmann::json& value);
std::int64_t read_i64(const nlohmann::json& value);
std::vector<std::string> read_string_list(const nlohmann::json& value);

}  // namespace tovra_app_lib::commands
