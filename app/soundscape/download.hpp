#pragma once
// The verified, streamed download of one catalogue file into the soundscape cache.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "soundscape/http.hpp"

namespace tovra_app_lib::soundscape {

struct DownloadFailure {
    std::string code;  // "soundscape_download_failed" or "soundscape_verify_failed"
    std::string detail;
};

// Called with the running byte count after each chunk is written.
using ProgressObserver = std::function<void(std::uint64_t received)>;

// The SHA-256 of a file's contents as 64 lower-case hexadecimal digits; none when it cannot be
// read.
std::optional<std::string> file_sha256(const std::filesystem::path& path);

// The temporary file of a download: the target with the extension "part".
std::filesystem::path part_path(const std::filesystem::path& target);

// Streams the URL into the target's temporary file while hashing it; when the size and the
// SHA-256 (64 lower-case hex digits) are those expected, renames it over the target. On failure
// the temporary file stays for the caller to remove. A body larger than expected ends the
// download at once ("larger than the manifest says").
std::expected<void, DownloadFailure> download_to(const HttpSettings& settings,
                                                 const std::string& url,
                                                 std::uint64_t expected_size,
                                                 const std::string& expected_sha256,
                                                 const std::filesystem::path& target,
                                                 const ProgressObserver& observer);

}  // namespace tovra_app_lib::soundscape
