#pragma once
// Ordering of firmware version texts as the firmware host writes them ("V3.3", " 3.10.0 ").

#include <compare>
#include <string_view>

namespace tovra::firmware {

// Trims white space and every leading "v"/"V", then orders the dotted parts numerically (the
// headset gate's rule: unreadable or missing parts count as 0). "3.10" > "3.9", "V3.3" == "3.3.0".
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The candidate orders after the current version.
bool is_newer(std::string_view current, std::string_view candidate);

}  // namespace tovra::firmware
