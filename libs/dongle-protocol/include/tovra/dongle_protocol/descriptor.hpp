#pragma once
// A HID report descriptor walked for its main items: which reports a collection declares and how
// long each one is. Only the globals that size a report are tracked (report id, size and count,
// with Push and Pop); usages, ranges and collections are read past.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovra::dongle_protocol::descriptor {

enum class ReportKind : std::uint8_t { Input, Output, Feature };

// "Input", "Output", "Feature".
std::string_view name(ReportKind kind);

struct MainItem {
    std::uint64_t bits = 0;       // report size x report count in force at the item
    std::uint32_t report_id = 0;  // 0 when the descriptor sets none
    ReportKind kind = ReportKind::Input;

    friend bool operator==(const MainItem&, const MainItem&) = default;
};

// The Input, Output and Feature items in descriptor order. A long item is skipped; an item cut
// off by the end of the bytes ends the walk with what was found before it.
std::vector<MainItem> main_items(std::span<const std::uint8_t> descriptor);

// Bytes of the report (without its id byte): the bits of every item of that kind and id, summed
// and rounded up to whole bytes. None when no such item exists.
std::optional<std::uint64_t> report_len(std::span<const std::uint8_t> descriptor,
                                        std::uint8_t report_id, ReportKind kind);

bool has_input_report(std::span<const std::uint8_t> descriptor, std::uint8_t report_id);
bool has_output_report(std::span<const std::uint8_t> descriptor, std::uint8_t report_id);
bool has_feature_report(std::span<const std::uint8_t> descriptor, std::uint8_t report_id);

}  // namespace tovra::dongle_protocol::descriptor
