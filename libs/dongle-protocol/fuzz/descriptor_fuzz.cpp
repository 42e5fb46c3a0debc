// Arbitrary bytes as a report descriptor, with checks of what the walker promises: lengths agree
// with the items, and presence agrees with lengths.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovra/dongle_protocol/descriptor.hpp"

using namespace tovra::dongle_protocol::descriptor;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> d(data, size);
    const auto items = main_items(d);
    // Every main item needs at least its prefix byte.
    check(items.size() <= size);
    for (std::uint8_t id : {0, 3, 5, 6, 0x21, 0x22}) {
        for (auto kind : {ReportKind::Input, ReportKind::Output, ReportKind::Feature}) {
            const auto len = report_len(d, id, kind);
            bool any = false;
            for (const auto& item : items) {
                any = any || (item.kind == kind && item.report_id == id);
            }
            check(len.has_value() == any);
        }
        check(has_input_report(d, id) == report_len(d, id, ReportKind::Input).has_value());
        check(has_output_report(d, id) == report_len(d, id, ReportKind::Output).has_value());
        check(has_feature_report(d, id) == report_len(d, id, ReportKind::Feature).has_value());
    }
    return 0;
}
