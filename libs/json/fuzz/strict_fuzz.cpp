// Reads arbitrary bytes as outside JSON. An accepted text has no NUL byte and is one document to
// the underlying parser too; refusing repeated keys never accepts what the plain read refuses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovra/json/strict.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto plain = tovra::json::read(text);
    const auto strict = tovra::json::read(text, {.refuse_repeated_keys = true});
    if (!plain) {
        check(!plain.error().empty() && !strict);
        return 0;
    }
    check(text.find('\0') == std::string_view::npos);
    check(nlohmann::json::accept(text.begin(), text.end()));
    return 0;
}
