// Arbitrary bytes as a command request's body. A body that reads is the value the plain JSON
// parse gives, writes out and reads back the same without a repeated key, and each repeated key
// it noted is a JSON pointer into the value (unless a repeated key above it replaced that part).
// A body refused as invalid JSON is one the plain parse refuses too, or one with a raw NUL (which
// the plain parse takes for the end of the body); one refused for its nesting
// opens more brackets at once than the cap, valid JSON or not, since the cap may be met before the
// reader learns the rest is not JSON. A body that reads nests no deeper than the cap.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>

#include "tovra/shell/request_body.hpp"

using namespace tovra::shell;
using nlohmann::json;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The most brackets open at once outside strings, counted apart from any JSON reader.
std::size_t bracket_depth(std::span<const std::uint8_t> body) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const std::uint8_t c : body) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    const auto parsed = parse_arguments(body, "fuzz");
    const json plain = json::parse(body.begin(), body.end(), nullptr, false);
    const bool too_deep = bracket_depth(body) > max_argument_depth;
    const bool nul = std::find(body.begin(), body.end(), std::uint8_t{0}) != body.end();
    if (!parsed) {
        if (parsed.error() == "invalid JSON argument for command fuzz")
            check(plain.is_discarded() || nul);
        else
            check(parsed.error() ==
                      "invalid_argument: the JSON argument for command fuzz nests deeper than " +
                          std::to_string(max_argument_depth) + " levels" &&
                  too_deep);
        return 0;
    }
    check(!plain.is_discarded() && parsed->value == plain && !too_deep && !nul);

    const auto& duplicates = parsed->duplicate_keys;
    check(std::set<std::string>(duplicates.begin(), duplicates.end()).size() == duplicates.size());
    for (const auto& path : duplicates) {
        check(path.starts_with('/'));
        json::json_pointer pointer;
        try {
            pointer = json::json_pointer(path);
        } catch (const json::exception&) {
            std::abort();
        }
        bool replaced_above = false;
        for (const auto& other : duplicates) replaced_above |= path.starts_with(other + "/");
        if (!replaced_above) check(parsed->value.contains(pointer));
    }

    const std::string out = parsed->value.dump();
    const auto again = parse_arguments(bytes_of(out), "fuzz");
    check(again && again->value == parsed->value && again->duplicate_keys.empty());
    return 0;
}
