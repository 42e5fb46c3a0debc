#pragma once
// The firmware host's manifest: the branches offered for one headset model.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovra/firmware/error.hpp"

namespace tovra::firmware {

struct Branch {
    std::string id;
    std::string name;
    std::string description_en;
    std::string description_fi;
    std::string description_de;
    std::string latest_version;
    std::string firmware_path;  // relative to the host base; the signature is at path + ".sig"

    friend bool operator==(const Branch&, const Branch&) = default;
};

struct FirmwareManifest {
    std::vector<Branch> branches;  // in the file's order

    friend bool operator==(const FirmwareManifest&, const FirmwareManifest&) = default;
};

// Exactly one JSON object (white space around it allowed) with "branches", an array of objects
// with the seven string keys of `Branch`. Other keys are ignored; a key of the manifest or of a
// branch given twice is an error. Every failure is a Json error.
std::expected<FirmwareManifest, FirmwareError> parse_manifest(std::span<const std::uint8_t> body);
std::expected<FirmwareManifest, FirmwareError> parse_manifest(std::string_view body);

}  // namespace tovra::firmware
