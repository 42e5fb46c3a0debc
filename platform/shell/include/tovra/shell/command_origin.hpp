#pragma once
// Who sent a command request. Commands are answered only for the application's own pages in the
// main frame of window "main": the request must come from that window's view, showing a page of
// the asset scheme, with that origin, and carry the token that only the injected page-internals
// object of the main frame knows.

#include <optional>
#include <string>
#include <string_view>

namespace tovra::shell {

struct CommandOrigin {
    std::string window;    // label of the window whose view sent it; empty when none
    std::string page_url;  // the view's current address
    std::string origin;    // the request's Origin header
    std::string token;     // the token the request carried
};

// None when the request may be answered, else the refusal text.
std::optional<std::string> check_command_origin(const CommandOrigin& from, std::string_view token);

}  // namespace tovra::shell
