/*
 * Walks the short items of a HID report descriptor, tracking the global report size, id and count
 * (with push and pop), and records each Input, Output or Feature main item with its bit size and
 * report id. report_len and the has_*_report queries each parse the whole descriptor again and
 * filter those items. Parsing stops quietly at a truncated item, keeping what it found.
 */
#include "tovra/dongle_protocol/descriptor.hpp"

#include <limits>

namespace tovra::dongle_protocol::descriptor {

namespace {

// Global item values that each main item picks up; all zero until the descriptor sets them.
struct Globals {
    std::uint32_t report_id = 0;
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
};

constexpr std::uint8_t LONG_ITEM = 0xFE;

bool has_report(std::span<const std::uint8_t> descriptor, std::uint8_t report_id, ReportKind kind) {
    // Re-parses the descriptor on every call; stops at the first matching item.
    for (const auto& item : main_items(descriptor)) {
        if (item.kind == kind && item.report_id == report_id) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view name(ReportKind kind) {
    switch (kind) {
        case ReportKind::Input:
            return "Input";
        case ReportKind::Output:
            return "Output";
        case ReportKind::Feature:
            return "Feature";
    }
    // Reached only for a value outside the enum.
    return "Input";
}

std::vector<MainItem> main_items(std::span<const std::uint8_t> d) {
    std::vector<MainItem> items;
    Globals g;
    std::vector<Globals> stack;
    std::size_t at = 0;
    while (at < d.size()) {
        const std::uint8_t prefix = d[at];
        if (prefix == LONG_ITEM) {
            // A long item needs its length byte; without it, parsing ends. It is skipped whole:
            // length 2 moves at by 5, and an overrun ends the loop.
            if (at + 1 >= d.size()) {
                break;
            }
            // prefix, length, tag, then the data
            at += std::size_t{d[at + 1]} + 3;
            continue;
        }
        // The low two prefix bits give the data size, with 3 meaning 4 bytes: prefix 0x75 carries
        // 1 byte, 0x96 carries 2.
        static constexpr std::size_t data_len[] = {0, 1, 2, 4};
        const std::size_t n = data_len[prefix & 0x03];
        // Written as a subtraction so it cannot overflow; at < d.size() keeps it from wrapping.
        if (n > d.size() - at - 1) {
            break;
        }
        std::uint32_t data = 0;
        // Data is read unsigned and little-endian, without sign extension.
        for (std::size_t i = 0; i < n; ++i) {
            data |= std::uint32_t{d[at + 1 + i]} << (8 * i);
        }
        at += 1 + n;

        auto add = [&](ReportKind kind) {
            // Multiplied in 64 bits so two 32-bit values cannot overflow: size 8, count 63 gives
            // 504 bits.
            items.push_back({std::uint64_t{g.report_size} * g.report_count, g.report_id, kind});
        };
        // Masking 0xFC drops the size bits, leaving tag and type: Report Size, Report ID, Report
        // Count, Push, Pop, then the Input, Output and Feature main items.
        switch (prefix & 0xFC) {
            case 0x74:
                g.report_size = data;
                break;
            case 0x84:
                g.report_id = data;
                break;
            case 0x94:
                g.report_count = data;
                break;
            case 0xA4:
                stack.push_back(g);
                break;
            case 0xB4:
                // A Pop with nothing pushed resets the globals to zero instead of failing.
                if (stack.empty()) {
                    g = Globals{};
                } else {
                    g = stack.back();
                    stack.pop_back();
                }
                break;
            case 0x80:
                add(ReportKind::Input);
                break;
            case 0x90:
                add(ReportKind::Output);
                break;
            case 0xB0:
                add(ReportKind::Feature);
                break;
            default:
                break;
        }
    }
    return items;
}

std::optional<std::uint64_t> report_len(std::span<const std::uint8_t> descriptor,
                                        std::uint8_t report_id, ReportKind kind) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t bits = 0;
    bool found = false;
    for (const auto& item : main_items(descriptor)) {
        if (item.kind != kind || item.report_id != report_id) {
            continue;
        }
        found = true;
        // Sums the bits of every matching item, saturating at the u64 maximum instead of wrapping.
        bits = item.bits > max - bits ? max : bits + item.bits;
    }
    if (!found) {
        return std::nullopt;
    }
    // Rounds up to whole bytes: 504 bits gives 63, 9 bits gives 2. No report-id byte is added.
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

bool has_input_report(std::span<const std::uint8_t> descriptor, std::uint8_t report_id) {
    return has_report(descriptor, report_id, ReportKind::Input);
}

bool has_output_report(std::span<const std::uint8_t> descriptor, std::uint8_t report_id) {
    return has_report(descriptor, report_id, ReportKind::Output);
}

bool has_feature_report(std::span<const std::uint8_t> descriptor, std::uint8_t report_id) {
    return has_report(descriptor, report_id, ReportKind::Feature);
}

}  // namespace tovra::dongle_protocol::descriptor
