// Arbitrary bytes as the settings file, alone and as the value of "crashLogging". Text that reads
// is a JSON object whose "crashLogging" is the value read (false when missing), and the file
// written for that value reads back as it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "diagnostics/settings.hpp"

using namespace tovra_app_lib::settings;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void parse_and_check(std::string_view text) {
    const auto crash_logging = parse_settings(text);
    if (!crash_logging) return;
    const auto value = nlohmann::json::parse(text, nullptr, false);
    check(value.is_object());
    const auto key = value.find("crashLogging");
    check(*crash_logging == (key != value.end() && key->get<bool>()));
    check(parse_settings(settings_text(*crash_logging)) == crash_logging);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    parse_and_check(input);
    parse_and_check(std::string(R"({"crashLogging": )").append(input).append("}"));
    return 0;
}
