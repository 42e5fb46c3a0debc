#pragma once
// The game's Top 100 board: one public JSON file on the board host, read strictly, cleaned
// (valid rows, fastest first, at most 100) and handed to the page as it is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra_app_lib::leaderboard {

inline constexpr std::string_view user_agent = "tovra-app/1.5.0 (linux)";
inline constexpr std::size_t max_rows = 100;
// A hundred rows take a few kilobytes; a larger answer is refused unread.
inline constexpr std::uint64_t max_board_bytes = 1024 * 1024;

struct Entry {
    std::string name;
    std::int64_t ms = 0;
    std::string at;  // only a tie-break; carried unchanged

    bool operator==(const Entry&) const = default;
};

// {"name", "ms", "at"} in that order.
nlohmann::ordered_json to_json(const Entry& entry);

// The build's board file address (an HTTPS URL ending in "sweeper/top100.json").
std::string_view default_board_url();

// Where the board is read from and how long a fetch may take. The shipped application uses the
// build's address; only test programs register another as managed state.
struct BoardSource {
    std::string url = std::string(default_board_url());
    std::optional<std::filesystem::path> ca_file;  // trust anchors instead of the system's
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(15);  // body included
    std::uint64_t max_body = max_board_bytes;
};

// Rows with a non-blank name and a time above 0, by time, then by `at` bytewise, then in file
// order; the first 100.
std::vector<Entry> clean(std::vector<Entry> rows);

// The whole text as the board file, cleaned; any row that does not read spoils the board, with
// the reader's text ("missing field `ms`", "duplicate field `name`", ...).
std::expected<std::vector<Entry>, std::string> parse_board(std::string_view text);

// Milliseconds since the Unix epoch; a clock set before it gives 0.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point now);

// One fetch of the board with "?t=" and `t`; blocks the calling thread. A missing board (404) is
// empty; the error text is the HTTP client's, the status line or the reader's.
std::expected<std::vector<Entry>, std::string> fetch_board(const BoardSource& source,
                                                           std::uint64_t t);

}  // namespace tovra_app_lib::leaderboard
