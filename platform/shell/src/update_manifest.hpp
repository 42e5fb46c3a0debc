#pragma once
// The update manifest and semantic versions: pure reading, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::shell {

struct Semver {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// "MAJOR.MINOR.PATCH[-pre][+build]" as semantic versioning 2.0 writes it (no leading zeros, no
// blanks, no "v").
std::optional<Semver> parse_semver(std::string_view text);
// Precedence: negative, zero or positive.
int compare_semver(const Semver& a, const Semver& b);

struct UpdateManifest {
    std::string version_text;
    Semver version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

// A JSON object with "version", "url" (https), "signature" (non-empty text) and optional "notes"
// (text or null); anything else in it is ignored. None when it is not such an object.
std::optional<UpdateManifest> parse_update_manifest(std::string_view text);

}  // namespace tovra::shell
