// Feeds arbitrary bytes to the manifest reader, alone and set into the release and package lists
// of a valid document so that the search reaches the checks behind the header; whatever the reader
// accepts must hold up to every check it promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tovra/dongle_firmware/manifest.hpp"
#include "tovra/dongle_firmware/urls.hpp"

using namespace tovra::dongle_firmware;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void parse_and_check(std::span<const std::uint8_t> bytes) {
    const auto m = parse_manifest(bytes);
    if (!m) {
        check(!m.error().message().empty());
        return;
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
}

void parse_inside(std::string_view before, std::string_view input, std::string_view after) {
    std::string doc(before);
    doc.append(input).append(after);
    parse_and_check({reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    parse_and_check({data, size});
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    parse_inside(R"({"schema": 1, "model": "mosker-dongle", "releases": [)", input, "]}");
    parse_inside(
        R"({"schema": 1, "model": "mosker-dongle", "releases": [{"version": "1.4.0", "build_id": "b", "channel": "production", "packages": [)",
        input, "]}]}");
    return 0;
}
