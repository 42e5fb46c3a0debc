// Arbitrary bytes as the HID library's wide serial number (four bytes a character) and as the
// serial's text. The text of a wide string is valid UTF-8 of the same characters, and an id read
// from a serial is the serial's last twelve digits read backwards in pairs.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/dongle_hid/enumerate.hpp"
#include "wide.hpp"

using namespace tovra::dongle_hid;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The twelve digits a serial ends in for this id, upper case.
std::string digits_of(const DeviceId& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out(12, '0');
    for (std::size_t k = 0; k < 6; ++k) {
        out[10 - 2 * k] = hex[id.bytes[k] & 0x0F];
        out[11 - 2 * k] = hex[id.bytes[k] >> 4];
    }
    return out;
}

void read_serial(std::string_view serial) {
    const auto id = device_id_from_serial(serial);
    if (!id) return;
    check(serial.size() >= 12);
    for (char c : serial) check(static_cast<unsigned char>(c) < 0x80);
    std::string tail(serial.substr(serial.size() - 12));
    for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    check(tail == digits_of(*id));
    std::string again(serial.substr(0, serial.size() - 12));
    again += digits_of(*id);
    check(device_id_from_serial(again) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read_serial(std::string_view(reinterpret_cast<const char*>(data), size));

    std::vector<wchar_t> wide(size / sizeof(wchar_t) + 1, L'\0');
    std::memcpy(wide.data(), data, size / sizeof(wchar_t) * sizeof(wchar_t));
    const auto text = wide_to_utf8(wide.data());
    if (!text) return 0;
    // Valid UTF-8 or the strict JSON writer throws; read back, it is the same text.
    std::string json;
    try {
        json = nlohmann::json(*text).dump();
    } catch (const nlohmann::json::exception&) {
        std::abort();
    }
    check(nlohmann::json::parse(json).get<std::string>() == *text);
    std::size_t chars = 0;
    while (wide[chars] != L'\0') ++chars;
    std::size_t starts = 0;
    for (char c : *text) starts += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    check(starts == chars);
    read_serial(*text);
    return 0;
}
