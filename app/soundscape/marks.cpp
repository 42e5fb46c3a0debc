/*
 * Turns Marks into JSON text and back: marks_text writes an object with the two lists in order,
 * and parse_marks reads text through tovra::json::read and accepts it only when it is an object
 * with both lists.
 */
#include "soundscape/marks.hpp"

#include <nlohmann/json.hpp>

#include "tovra/json/strict.hpp"

namespace tovra_app_lib::soundscape {

std::string marks_text(const Marks& marks) {
    nlohmann::ordered_json j;
    j["announced"] = marks.announced;
    j["seen"] = marks.seen;
    return j.dump(2);
}

std::optional<Marks> parse_marks(std::string_view text) {
    auto read = tovra::json::read(text);
    if (!read || !read->is_object()) return std::nullopt;
    const auto& j = *read;
    // Fails on a missing key, a value that is not an array or any element that is not a string;
    // duplicates are kept as they are.
    auto list = [&](const char* key, std::vector<std::string>& out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_array()) return false;
        for (const auto& v : *it) {
            if (!v.is_string()) return false;
            out.push_back(v.get<std::string>());
        }
        return true;
    };
    Marks m;
    if (!list("announced", m.announced) || !list("seen", m.seen)) return std::nullopt;
    return m;
}

}  // namespace tovra_app_lib::soundscape
