#pragma once
// The self-update channel: "staging" when TOVRA_APP_UPDATE_CHANNEL says so.

#include <optional>
#include <string_view>

namespace tovra_app_lib {

// True when TOVRA_APP_UPDATE_CHANNEL is set to valid UTF-8 text that, with white space trimmed
// at both ends, equals "staging" ignoring the case of ASCII letters.
bool is_staging();
// The same test on a given value (none: unset).
bool is_staging_value(std::optional<std::string_view> value);

}  // namespace tovra_app_lib
