#pragma once
// Small text helpers shared by the device model and the services that validate user data.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra::device::text {

// The text without Unicode white space at either end. Invalid UTF-8 is never trimmed into.
std::string_view trim(std::string_view s);

// Number of Unicode scalar values (an invalid byte counts as one).
std::size_t count_chars(std::string_view s);

// The debug form of a text: between double quotes, with \" \\ \n \r \t \0 escaped and any other
// control or invisible formatting character written as \u{hex}.
std::string debug_quoted(std::string_view s);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// ASCII-only case-insensitive equality.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace tovra::device::text
