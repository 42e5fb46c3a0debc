// Arbitrary bytes as the soundscape marks file, alone and set into its "seen" list. Marks that
// read come from a JSON object, and the file written for them reads back as the same marks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "soundscape/marks.hpp"

using namespace tovra_app_lib::soundscape;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void parse_and_check(std::string_view text) {
    const auto marks = parse_marks(text);
    if (!marks) return;
    check(nlohmann::json::parse(text, nullptr, false).is_object());
    check(parse_marks(marks_text(*marks)) == marks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    parse_and_check(input);
    parse_and_check(
        std::string(R"({"announced": ["rethymno"], "seen": [)").append(input).append("]}"));
    return 0;
}
