#pragma once
// The HID library's wide strings (UTF-32 on Linux) as UTF-8.

#include <optional>
#include <string>

namespace tovra::dongle_hid {

// None for a null pointer or a value that is not a Unicode scalar value.
std::optional<std::string> wide_to_utf8(const wchar_t* text);

}  // namespace tovra::dongle_hid
