// Arbitrary bytes as a collection's report descriptor, alone and added at the end of a dongle's
// update collection. A layout the update check accepts is one the enumeration's report check
// accepts too, and bytes that add no report item leave the update collection accepted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_protocol/descriptor.hpp"

using namespace tovra::dongle_hid;
namespace desc = tovra::dongle_protocol::descriptor;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Vendor page, usage 1, application collection, 8-bit fields; feature 3 of 62 bytes, output 5
// of 254 and input 6 of 12; end of collection.
const std::vector<std::uint8_t> update_collection = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
    0x08, 0x85, 0x03, 0x95, 0x3E, 0x09, 0x01, 0xB1, 0x02, 0x85, 0x05, 0x95, 0xFE,
    0x09, 0x01, 0x91, 0x02, 0x85, 0x06, 0x95, 0x0C, 0x09, 0x01, 0x81, 0x02, 0xC0};

void check_descriptor(std::span<const std::uint8_t> d) {
    if (check_layout(d)) {
        check(desc::has_feature_report(d, 3) && desc::has_output_report(d, 5) &&
              desc::has_input_report(d, 6));
    }
    const std::vector<std::uint8_t> bytes(d.begin(), d.end());
    for (std::uint16_t usage : {USAGE_CONTROL, USAGE_TUNNEL}) {
        const Candidate c{bytes, "/dev/hidraw0", USAGE_PAGE, usage};
        if (c.is_control())
            check(desc::has_output_report(d, 0x21) && desc::has_input_report(d, 0x22));
        if (c.is_tunnel())
            check(desc::has_output_report(d, 0x23) && desc::has_input_report(d, 0x24));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_descriptor(input);

    std::vector<std::uint8_t> extended(update_collection.begin(), update_collection.end() - 1);
    extended.insert(extended.end(), input.begin(), input.end());
    extended.push_back(0xC0);
    check_descriptor(extended);
    if (desc::main_items(extended) == desc::main_items(update_collection))
        check(check_layout(extended));
    return 0;
}
