/*
 * Finds attached dongles in the HID library's last refreshed device list. An update-usage
 * collection of the right vendor and product becomes a dongle once it opens, its descriptor reads,
 * it declares feature 3, output 5 and input 6, and its serial yields a six-byte address. Each
 * rejection is logged at debug level with its reason, and the scan goes on. For each accepted
 * dongle the list is scanned again for control and tunnel collections of the same serial whose
 * report lengths match exactly. A missing or failing sibling leaves only its path empty.
 */
#include "tovra/dongle_hid/enumerate.hpp"

#include "tovra/dongle_protocol/descriptor.hpp"
#include "tovra/log/log.hpp"

namespace tovra::dongle_hid {

namespace {

namespace desc = dongle_protocol::descriptor;

constexpr std::string_view enumerate_log = "dongle_hid::enumerate";

// Vendor, product and usage page must match exactly, and usage picks the collection wanted, so a
// control or tunnel collection is never taken for an update one.
bool is_dongle(const DeviceInfo& info, std::uint16_t usage) {
    return info.vendor_id == VENDOR_ID && info.product_id == PRODUCT_ID &&
           info.usage_page == USAGE_PAGE && info.usage == usage;
}

// Compares the parsed length for one report id and kind with an exact count of data bytes, the id
// excluded: 62 here matches the 63-byte control report with its id.
bool len_is(std::span<const std::uint8_t> d, std::uint8_t id, desc::ReportKind kind,
            std::uint64_t bytes) {
    return desc::report_len(d, id, kind) == bytes;
}

std::optional<std::uint8_t> hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

void log_skip(Skip skip, const DeviceInfo& info) {
    log::debug(enumerate_log, "dongle DFU collection skipped",
               {{"reason", std::string(name(skip))},
                {"serial", info.serial.value_or("")},
                {"path", info.path}});
}

}  // namespace

std::string_view name(Skip skip) {
    switch (skip) {
        case Skip::CannotOpen:
            return "CannotOpen";
        case Skip::NoDescriptor:
            return "NoDescriptor";
        case Skip::WrongReportLayout:
            return "WrongReportLayout";
        case Skip::NoSerial:
            return "NoSerial";
        case Skip::SerialWithoutAddress:
            return "SerialWithoutAddress";
    }
    return "CannotOpen";
}

// Needs the control usage and both control reports of 62 data bytes, output 0x21 and input 0x22; a
// wrong size or wrong kind for either fails the whole test.
bool Candidate::is_control() const {
    return usage_page == USAGE_PAGE && usage == USAGE_CONTROL &&
           len_is(descriptor, 0x21, desc::ReportKind::Output, 62) &&
           len_is(descriptor, 0x22, desc::ReportKind::Input, 62);
}

bool Candidate::is_tunnel() const {
    return usage_page == USAGE_PAGE && usage == USAGE_TUNNEL &&
           len_is(descriptor, 0x23, desc::ReportKind::Output, 62) &&
           len_is(descriptor, 0x24, desc::ReportKind::Input, 62);
}

std::expected<std::unique_ptr<HidApi>, HidError> new_hid_api(HidLibrary& library) {
    return library.new_context();
}

// Reads into a fixed buffer of DESCRIPTOR_BUFFER bytes and trims it to the count returned, capped
// at the buffer size, so a longer descriptor is cut off. Any read error gives none and the error
// itself is dropped.
std::optional<std::vector<std::uint8_t>> read_descriptor(HidDevice& device) {
    std::vector<std::uint8_t> buffer(DESCRIPTOR_BUFFER, 0);
    auto n = device.report_descriptor(buffer);
    if (!n) {
        return std::nullopt;
    }
    buffer.resize(std::min(*n, buffer.size()));
    return buffer;
}

// Exact lengths are feature 3 of 62, output 5 of 254 and input 6 of 12 data bytes, the last being
// UPDATE_INPUT_LEN less its id. Other collections in the same descriptor do not disturb the check.
bool check_layout(std::span<const std::uint8_t> d) {
    return len_is(d, 3, desc::ReportKind::Feature, 62) &&
           len_is(d, 5, desc::ReportKind::Output, 254) && len_is(d, 6, desc::ReportKind::Input, 12);
}

std::optional<DeviceId> device_id_from_serial(std::string_view s) {
    // Every byte of the whole serial must be ASCII, not only the last twelve, so the byte indexing
    // below always lands on whole characters.
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::nullopt;
        }
    }
    if (s.size() < 12) {
        return std::nullopt;
    }
    const std::size_t n = s.size();
    DeviceId id;
    // Byte k comes from the pair ending 2k characters from the end, with the later character as
    // the high digit. For 0123456789ab, byte 0 is b,a = 0xBA and byte 5 is 1,0 = 0x10, giving
    // BA:98:76:54:32:10.
    for (std::size_t k = 0; k < 6; ++k) {
        const auto high = hex_value(s[n - 1 - 2 * k]);
        const auto low = hex_value(s[n - 2 - 2 * k]);
        if (!high || !low) {
            return std::nullopt;
        }
        id.bytes[k] = static_cast<std::uint8_t>(*high * 16 + *low);
    }
    return id;
}

// Returns the first collection of the given usage whose serial equals the whole update serial and
// whose descriptor passes test. A node that fails to open or read is passed over, and each opened
// device is released at the end of its iteration.
std::optional<std::string> sibling(HidApi& api, std::string_view serial, std::uint16_t usage,
                                   bool (Candidate::*test)() const) {
    for (const auto& info : api.devices()) {
        if (!is_dongle(info, usage) || info.serial != serial) {
            continue;
        }
        auto device = api.open_path(info.path);
        if (!device) {
            continue;
        }
        auto descriptor = read_descriptor(**device);
        if (!descriptor) {
            continue;
        }
        const Candidate candidate{std::move(*descriptor), info.path, USAGE_PAGE, usage};
        if ((candidate.*test)()) {
            return info.path;
        }
    }
    return std::nullopt;
}

std::vector<DongleInfo> enumerate(HidApi& api) {
    std::vector<DongleInfo> found;
    for (const auto& info : api.devices()) {
        if (!is_dongle(info, USAGE_UPDATE)) {
            continue;
        }
        auto skip = [&](Skip why) { log_skip(why, info); };
        auto device = api.open_path(info.path);
        if (!device) {
            skip(Skip::CannotOpen);
            continue;
        }
        auto descriptor = read_descriptor(**device);
        if (!descriptor) {
            skip(Skip::NoDescriptor);
            continue;
        }
        // Only the presence of the three update reports is checked here; their lengths are left to
        // check_layout when the link is opened.
        if (!desc::has_feature_report(*descriptor, 3) || !desc::has_output_report(*descriptor, 5) ||
            !desc::has_input_report(*descriptor, 6)) {
            skip(Skip::WrongReportLayout);
            continue;
        }
        if (!info.serial) {
            skip(Skip::NoSerial);
            continue;
        }
        const auto id = device_id_from_serial(*info.serial);
        if (!id) {
            skip(Skip::SerialWithoutAddress);
            continue;
        }
        // Releases the update handle before the sibling scans open devices, which in a one-node
        // layout reopen this same path.
        device->reset();
        found.push_back(DongleInfo{
            *id,
            *info.serial,
            info.product,
            info.path,
            sibling(api, *info.serial, USAGE_CONTROL, &Candidate::is_control),
            sibling(api, *info.serial, USAGE_TUNNEL, &Candidate::is_tunnel),
        });
    }
    return found;
}

}  // namespace tovra::dongle_hid
