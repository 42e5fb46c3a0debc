/*
 * Builds test inputs as text. bytes turns a string into a byte vector. Three nested builders
 * assemble a manifest by plain string concatenation: manifest_json wraps releases from
 * release_json, which wraps packages from package_json. Each parameter is spliced in raw, so a
 * case can swap in malformed JSON, a wrong type or an empty list for one field while every other
 * field keeps its valid default.
 */
#pragma once
// Small helpers shared by this library's tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::dongle_firmware::testing {

// Each char becomes one byte, in order, and an empty view gives an empty vector.
inline std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// A manifest document built from JSON pieces; each piece is valid unless a case changes it.
inline std::string package_json(std::string_view path = "mosker-dongle/fw/1.4.0.bin",
                                std::string_view sha256 = std::string(64, 'a'),
                                std::string_view size = "4", std::string_view from = R"(["1.3"])",
                                std::string_view anchor = "adk_reference") {
    // `from` and `size` go in without quotes, so each must already be a JSON value (here an array
    // and a number). The string fields get quotes added but no escaping.
    return std::string(R"({"from": )") + std::string(from) + R"(, "trust_anchor": ")" +
           std::string(anchor) + R"(", "path": ")" + std::string(path) + R"(", "sha256": ")" +
           std::string(sha256) + R"(", "size": )" + std::string(size) + "}";
}

inline std::string release_json(std::string_view version = "1.4.0",
                                std::string_view channel = "production",
                                const std::string& packages = package_json()) {
    // build_id is derived from the version, so the default gives "b-1.4.0".
    return std::string(R"({"version": ")") + std::string(version) + R"(", "build_id": "b-)" +
           std::string(version) + R"(", "channel": ")" + std::string(channel) +
           R"(", "packages": [)" + packages + "]}";
}

inline std::string manifest_json(const std::string& releases = release_json(),
                                 std::string_view schema = "1",
                                 std::string_view model = R"("mosker-dongle")") {
    // schema and model are unquoted, so model carries its own quotes. Passing "" for releases
    // gives an empty releases array.
    return std::string(R"({"schema": )") + std::string(schema) + R"(, "model": )" +
           std::string(model) + R"(, "releases": [)" + releases + "]}";
}

}  // namespace tovra::dongle_firmware::testing
