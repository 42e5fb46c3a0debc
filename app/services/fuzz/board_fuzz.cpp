// Arbitrary bytes as the leaderboard host's answer, alone and set into the entry list and into one
// entry of a valid board, so that the search reaches the row rules. A board that reads is valid
// JSON, holds only clean rows in order, and writes out and reads back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "services/leaderboard.hpp"

using namespace tovra_app_lib::leaderboard;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

void parse_and_check(std::string_view text) {
    const auto board = parse_board(text);
    if (!board) {
        check(!board.error().empty());
        return;
    }
    check(nlohmann::json::accept(text));
    check(board->size() <= max_rows);
    for (const auto& e : *board) check(e.ms > 0 && !blank(e.name));
    check(std::is_sorted(board->begin(), board->end(), [](const Entry& a, const Entry& b) {
        return a.ms != b.ms ? a.ms < b.ms : a.at < b.at;
    }));

    nlohmann::ordered_json out = {{"entries", nlohmann::ordered_json::array()}};
    for (const auto& e : *board) out["entries"].push_back(to_json(e));
    const auto again = parse_board(out.dump());
    check(again && *again == *board);
}

void parse_inside(std::string_view before, std::string_view input, std::string_view after) {
    std::string doc(before);
    doc.append(input).append(after);
    parse_and_check(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    parse_and_check(input);
    parse_inside(R"({"entries": [)", input, "]}");
    parse_inside(R"({"entries": [{"name": "Bea", "ms": 900, "at": )", input, "}]}");
    return 0;
}
