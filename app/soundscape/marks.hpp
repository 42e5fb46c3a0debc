#pragma once
// The text of the soundscape marks file: the tracks the page has seen and announced. No I/O; the
// file's place, reading and writing are in soundscapes.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra_app_lib::soundscape {

struct Marks {
    std::vector<std::string> announced;
    std::vector<std::string> seen;
    bool operator==(const Marks&) const = default;
};
// {"announced": [...], "seen": [...]} pretty-printed with two spaces.
std::string marks_text(const Marks& marks);
// The marks of a marks file's text; none when it is not one (both lists are required, other keys
// are ignored).
std::optional<Marks> parse_marks(std::string_view text);

}  // namespace tovra_app_lib::soundscape
