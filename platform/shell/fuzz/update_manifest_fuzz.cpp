// Feeds arbitrary bytes to the update manifest reader and its version reader; what they accept
// must hold up to what they promise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update_manifest.hpp"

using namespace tovra::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = parse_semver(text)) {
        if (compare_semver(*v, *v) != 0) std::abort();
    }
    if (auto m = parse_update_manifest(text)) {
        if (m->signature.empty() || m->url.size() <= 8) std::abort();
        auto again = parse_semver(m->version_text);
        if (!again || compare_semver(*again, m->version) != 0) std::abort();
    }
    return 0;
}
