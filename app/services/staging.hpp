#pragma once
// The self-update channel: "staging" when TOVRA_APP_UPDATE_CHANNEL says so, and the staging
// manifest addresses derived from the configured stable ones.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra_app_lib {

// True when TOVRA_APP_UPDATE_CHANNEL is set to valid UTF-8 text that, with white space trimmed
// at both ends, equals "staging" ignoring the case of ASCII letters.
bool is_staging();
// The same test on a given value (none: unset).
bool is_staging_value(std::optional<std::string_view> value);

// The staging manifests from the configuration's plug-in settings (an object whose "updater"
// entry holds "endpoints"): each endpoint with "staging" inserted before its last path segment,
// cut at the last '/' of the whole text, as absolute URLs in order. An empty list is no error.
std::expected<std::vector<std::string>, std::string> staging_endpoints(
    const nlohmann::json& plugins);

// Percent of a download for the progress event: received (at most total) * 100 / total, rounded
// down; none while the total is unknown or zero.
std::optional<std::uint64_t> download_percent(std::uint64_t received,
                                              std::optional<std::uint64_t> total);

// The progress of one download as the page is told it: a percentage per chunk, sent only when it
// differs from the last one sent (so the first is always sent). Chunks may come from any thread.
class DownloadProgress {
  public:
    // The percentage to send for this chunk, or none.
    std::optional<std::uint64_t> chunk(std::size_t length, std::optional<std::uint64_t> total);

  private:
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> last_{std::numeric_limits<std::uint64_t>::max()};
};

}  // namespace tovra_app_lib
