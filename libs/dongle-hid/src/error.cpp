/*
 * Converts the HID library's wide strings to UTF-8 and turns each HID failure kind into a readable
 * message, adding the library's detail text where there is one.
 */
#include "tovra/dongle_hid/hid.hpp"
#include "wide.hpp"

namespace tovra::dongle_hid {

// Encodes each code point in one to four bytes. A surrogate or a value above 0x10FFFF makes the
// whole result none, while an empty input gives an empty string. Example: U+0100 is below 0x800,
// so it becomes 0xC0|(0x100>>6) = 0xC4 and then 0x80|0 = 0x80.
std::optional<std::string> wide_to_utf8(const wchar_t* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string out;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        const auto c = static_cast<std::uint32_t>(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string HidError::message() const {
    // Kinds with optional detail append it after a colon only when it is non-empty, while Os
    // always adds the colon. A kind outside the switch returns the bare text.
    switch (kind) {
        case Kind::Api:
            return text.empty() ? "HID error without a message" : text;
        case Kind::Init:
            return "cannot initialise the HID library" + (text.empty() ? "" : ": " + text);
        case Kind::Open:
            return "cannot open the HID device" + (text.empty() ? "" : ": " + text);
        case Kind::WideChar:
            return "cannot convert a HID string";
        case Kind::Os:
            return "I/O error: " + text;
        case Kind::ZeroSizeData:
            return "refusing to write zero bytes";
        case Kind::IncompleteSend:
            return "incomplete HID write" + (text.empty() ? "" : ": " + text);
        case Kind::SetBlockingMode:
            return "cannot set the HID blocking mode" + (text.empty() ? "" : ": " + text);
    }
    return text;
}

}  // namespace tovra::dongle_hid
