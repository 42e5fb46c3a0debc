#pragma once
// Reading the page's JSON argument object from a command request's body. Besides the JSON
// syntax it enforces a nesting bound (a copy or a dump of a deeper value recurses past the
// thread's stack) and notes every key that an object gives twice, which the plain DOM parse
// would resolve silently to the last value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::shell {

// Containers open at once; the argument object is the first. No command needs more than five.
inline constexpr std::size_t max_argument_depth = 256;

struct ParsedArguments {
    nlohmann::json value;
    // JSON pointers of the keys given twice ("/context/screen"), each once, in body order.
    std::vector<std::string> duplicate_keys;
};

// The parsed body, or the shell's refusal text.
std::expected<ParsedArguments, std::string> parse_arguments(std::span<const std::uint8_t> body,
                                                            std::string_view command);

}  // namespace tovra::shell
