// Feeds arbitrary text to the version reader: an accepted text is exactly the canonical form of
// what it read, and the order agrees with equality.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovra/dongle_firmware/version.hpp"

using namespace tovra::dongle_firmware;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string text_form(const FirmwareVersion& v) {
    std::string s =
        std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' + std::to_string(v.patch);
    if (v.dev_build) s += "-dev." + std::to_string(*v.dev_build);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto v = FirmwareVersion::parse(text);
    if (!v) return 0;
    check(text_form(*v) == text);
    check(!v->dev_build || (v->patch == 0 && *v->dev_build >= 1 && *v->dev_build <= 255));
    check(!v->label().empty());
    // Compare with a neighbour read from the second half of the input.
    if (const auto w = FirmwareVersion::parse(text.substr(size / 2))) {
        check(((*v <=> *w) == 0) == (*v == *w));
        check((*v < *w) == (*w > *v));
    }
    return 0;
}
