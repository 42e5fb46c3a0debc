// Reads arbitrary text as a presets file and as command arguments: a list that reads is written
// and read back unchanged, and an Auracast source that reads round-trips through its JSON form.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovra/device/presets.hpp"
#include "tovra/device/records.hpp"

using namespace tovra::device;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto list = read_presets_text(text)) {
        bool finite = true;
        for (const auto& p : *list)
            for (float g : p.gains) finite = finite && std::isfinite(g);
        if (finite) {
            check(parse_presets(UserPreset::serialize_list_pretty(*list)) == *list);
            check(parse_presets(serialize_list(*list)) == *list);
        }
    }
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    (void)read_presets(value);
    (void)read_anc_mode(value);
    if (auto source = read_auracast_source(value))
        check(read_auracast_source(to_json(*source)) == *source);
    return 0;
}
