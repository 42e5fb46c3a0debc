// Arbitrary text as the page's dongle id, alone and after the "dongle:" route prefix. An id that
// reads writes out as the same text in upper case, and its text and the lower-case one read back
// as the same id.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dongle/records.hpp"

using tovra_app_lib::dongle::ipc::parse_device_id;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string cased(std::string_view text, int (*to)(int)) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(to(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto id = parse_device_id(text);
    if (!id) return 0;
    const std::string written = id->to_string();
    check(written == cased(text, std::toupper));
    check(parse_device_id(written) == id);
    check(parse_device_id(cased(written, std::tolower)) == id);
    return 0;
}
