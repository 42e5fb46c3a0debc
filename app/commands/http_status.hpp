#pragma once
// The standard reason phrases of HTTP status codes, shared by every HTTP client of the
// application so that a status reads the same in each error text.

#include <optional>
#include <string>
#include <string_view>

namespace tovra_app_lib::commands {

// The registered phrase of a status code ("Not Found" for 404), or nothing.
std::optional<std::string_view> reason_phrase(long status);

// "404 Not Found"; a code without a phrase reads "599 <unknown status code>".
std::string status_line(long status);

}  // namespace tovra_app_lib::commands
