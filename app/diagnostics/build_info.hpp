#pragma once
// What this build is: its version, the source revision it was made from, and whether it is a
// test build.

#include <string>
#include <string_view>

namespace tovra_app_lib::build_info {

inline constexpr std::string_view version = "1.5.0";
// Added after the version in crash reports; empty in this build.
inline constexpr std::string_view version_suffix = "";
inline constexpr bool test_build = false;

// The 40 lower-case hexadecimal digits of the source revision (zeros when the build did not
// know it).
std::string_view commit_id();
// "TOVRA-COMMIT:" followed by the commit id.
std::string build_mark();

}  // namespace tovra_app_lib::build_info
