#pragma once
// The dongle firmware manifest: one JSON document naming the model and listing the releases, each
// with the package images it may be written from.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/dongle_firmware/error.hpp"
#include "tovra/dongle_firmware/version.hpp"

namespace tovra::dongle_firmware {

// "production", "test", or any other name.
enum class Channel : std::uint8_t { Production, Test, Other };

// "adk_reference", "tovra_production", or any other name.
enum class TrustAnchor : std::uint8_t { AdkReference, TovraProduction, Other };

inline constexpr std::uint32_t manifest_schema = 1;
inline constexpr std::string_view manifest_model = "mosker-dongle";
inline constexpr std::string_view manifest_name = "firmware-manifest.json";

struct Package {
    std::vector<std::string> from;  // "major.minor" of the versions this image may replace
    TrustAnchor trust_anchor = TrustAnchor::Other;
    std::string path;    // relative to the firmware root; its signature is path + ".sig"
    std::string sha256;  // 64 hexadecimal digits in either case, as written
    std::uint64_t size = 0;

    friend bool operator==(const Package&, const Package&) = default;
};

struct Release {
    std::string version;  // as written; parses with FirmwareVersion::parse
    std::string build_id;
    Channel channel = Channel::Other;
    std::vector<Package> packages;

    friend bool operator==(const Release&, const Release&) = default;
};

struct Header {
    std::uint32_t schema = 0;
    std::string model;
};

struct Manifest {
    std::uint32_t schema = 0;
    std::string model;
    std::vector<Release> releases;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads and checks a manifest document; the signature is not looked at (see verify_manifest).
// Strict JSON: a missing or repeated key, a wrong type or range (1.0 for an integer included) and
// anything but white space after the document are Json errors.
std::expected<Manifest, FirmwareError> parse_manifest(std::span<const std::uint8_t> bytes);

// A release's version text, read as FirmwareVersion::parse reads it.
std::optional<FirmwareVersion> parse_release_version(std::string_view text);

}  // namespace tovra::dongle_firmware
