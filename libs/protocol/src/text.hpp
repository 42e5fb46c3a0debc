#pragma once
// UTF-8 helpers for texts that come from a headset or a user.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovra::protocol {

// The bytes as UTF-8 text, each invalid sequence (its maximal valid prefix) replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tovra::protocol
