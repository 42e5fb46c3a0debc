// Reads arbitrary bytes as a firmware manifest. A manifest that reads is written out again and
// reads back the same; its versions and paths go through the pure rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "tovra/firmware/models.hpp"
#include "tovra/firmware/urls.hpp"
#include "tovra/firmware/version.hpp"

using namespace tovra::firmware;

namespace {
// Aborts, so a broken property shows up as a crash that the fuzzer keeps along with its input.
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto m = parse_manifest(std::span<const std::uint8_t>(data, size));
    // parse_manifest promises that every failure is a Json error, so any other kind aborts.
    if (!m) {
        check(m.error().kind == FirmwareError::Kind::Json);
        return 0;
    }
    // Rebuilds the JSON from the seven branch keys only, so ignored keys and the original spacing
    // drop out, and the reread must still equal the first result.
    nlohmann::json out;
    out["branches"] = nlohmann::json::array();
    for (const auto& b : m->branches) {
        out["branches"].push_back({{"id", b.id},
                                   {"name", b.name},
                                   {"description_en", b.description_en},
                                   {"description_fi", b.description_fi},
                                   {"description_de", b.description_de},
                                   {"latest_version", b.latest_version},
                                   {"firmware_path", b.firmware_path}});
        // clean_version returns either a run found in the text or the text unchanged, so either
        // way the result is a substring of it.
        const auto clean = clean_version(b.latest_version);
        check(b.latest_version.find(clean) != std::string::npos);
        check(compare_versions(b.latest_version, b.latest_version) == std::strong_ordering::equal);
        check(!is_newer(b.latest_version, b.latest_version));
        // A path in a model's folder has already passed firmware_path_ok, so building its URL must
        // succeed.
        if (firmware_path_belongs_to(b.firmware_path, ModelSlug::Hqz703))
            check(firmware_url(default_base_url(), b.firmware_path).has_value());
    }
    const auto again = parse_manifest(out.dump());
    check(again && *again == *m);
    return 0;
}
