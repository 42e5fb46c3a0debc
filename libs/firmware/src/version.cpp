/*
 * Compares firmware version texts after trimming them and stripping every leading v or V, so
 * "vV3.4" and "3.4" reach the device library's comparison as the same text.
 */
#include "tovra/firmware/version.hpp"

#include "tovra/device/model.hpp"
#include "tovra/device/text.hpp"

namespace tovra::firmware {

namespace {

std::string_view bare(std::string_view v) {
    v = device::text::trim(v);
    while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    return v;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    return device::compare_versions(bare(a), bare(b));
}

// The arguments are swapped so that only a strictly greater candidate is newer; equal texts such
// as "3.3.0" and "V3.3" give false.
bool is_newer(std::string_view current, std::string_view candidate) {
    return compare_versions(candidate, current) == std::strong_ordering::greater;
}

}  // namespace tovra::firmware
