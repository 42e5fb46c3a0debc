// Feeds arbitrary text to the version reader: an accepted text is exactly the canonical form of
// what it read.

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
    // A development build ranks below its release, a release below the next patch.
    FirmwareVersion next = *v;
    if (v->dev_build) {
        next.dev_build.reset();
    } else if (v->patch < UINT32_MAX) {
        ++next.patch;
    }
    check(next == *v || (*v < next && next > *v && (*v <=> next) != 0));
    return 0;
}
