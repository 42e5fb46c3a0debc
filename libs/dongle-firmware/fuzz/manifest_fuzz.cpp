// Feeds arbitrary bytes to the manifest reader; whatever it accepts must hold up to every check
// the reader promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovra/dongle_firmware/manifest.hpp"
#include "tovra/dongle_firmware/urls.hpp"

using namespace tovra::dongle_firmware;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto m = parse_manifest(std::span<const std::uint8_t>(data, size));
    if (!m) {
        check(!m.error().message().empty());
        return 0;
    }
    check(m->schema == manifest_schema && m->model == manifest_model);
    for (const auto& r : m->releases) {
        const auto v = FirmwareVersion::parse(r.version);
        check(v.has_value());
        check(!v->dev_build || r.channel == Channel::Test);
        for (const auto& p : r.packages) {
            check(is_safe_firmware_path(p.path) && firmware_url(p.path).has_value());
            check(p.sha256.size() == 64 && p.size != 0);
        }
    }
    return 0;
}
