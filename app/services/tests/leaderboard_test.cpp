// The Top 100 board: the strict reader and the cleaning as pure functions, then
// leaderboard_fetch through the command table against the HTTPS test host.
#include "services/leaderboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "services/commands.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/test_support/fake_app.hpp"

namespace tovra_app_lib::leaderboard {
namespace {

using json = nlohmann::json;
using tovra::shell::Reply;
using namespace std::chrono_literals;

// Renders one board row as JSON text, used to assemble large boards.
std::string row(std::string_view name, std::int64_t ms, std::string_view at) {
    return json{{"name", name}, {"ms", ms}, {"at", at}}.dump();
}

// Expects the board to parse and returns its rows, or none on failure so that later assertions
// still run.
std::vector<Entry> parsed(std::string_view text) {
    auto r = parse_board(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
    return r ? *r : std::vector<Entry>{};
}

TEST(LeaderboardReader, EmptyBoardsAndDroppedRows) {
    // A missing "entries" gives an empty board, and other keys are ignored, even a nested
    // "entries".
    EXPECT_TRUE(parsed("{}").empty());
    EXPECT_TRUE(parsed(R"({"entries": []})").empty());
    EXPECT_TRUE(parsed(R"({"version": 3, "extra": {"entries": 5}, "entries": []})").empty());
    // Rows with a white-space-only name, or an ms of zero or below, are dropped without spoiling
    // the board. The surviving rows come back sorted by ms, so "first" (15) precedes " kept "
    // (20).
    auto rows = parsed(R"({"entries": [
        {"name": "   ", "ms": 10, "at": "a"},
        {"name": "zero", "ms": 0, "at": "a"},
        {"name": "neg", "ms": -5, "at": "a"},
        {"name": " kept ", "ms": 20, "colour": [1, {"x": null}]},
        {"ms": 15, "name": "first", "at": "2026-01-01"}]})");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Entry{"first", 15, "2026-01-01"}));
    EXPECT_EQ(rows[1], (Entry{" kept ", 20, ""}));  // names are not trimmed; no "at" is ""
}

TEST(LeaderboardReader, OneBadRowSpoilsTheBoard) {
    struct Case {
        std::string text;
        std::string error;  // "" when only a failure is asserted
    };
    // An empty error string means only the failure is asserted. Rows that are wrong in type,
    // missing a key, duplicated, out of i64 range or null in "at" fail the whole board, as do
    // trailing text and truncation. Offset 15 is the length of the board text before the NUL.
    const std::vector<Case> cases{
        {R"({"entries": [{"name": "a", "ms": 5}, {"name": "b", "ms": 1234.5}]})",
         "invalid type: floating point `1234.5`, expected i64"},
        {R"({"entries": [{"name": "a", "at": "x"}]})", "missing field `ms`"},
        {R"({"entries": [{"ms": 4}]})", "missing field `name`"},
        {R"({"entries": [{"name": null, "ms": 4}]})", "invalid type: null, expected a string"},
        {R"({"entries": [{"name": "a", "ms": 4, "name": "b"}]})", "duplicate field `name`"},
        {R"({"entries": [], "entries": []})", "duplicate field `entries`"},
        {R"({"entries": [{"name": "a", "ms": 9223372036854775808}]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"entries": [{"name": "a", "ms": "12"}]})",
         "invalid type: string \"12\", expected i64"},
        {R"({"entries": [{"name": "a", "ms": 4, "at": null}]})", ""},
        {R"({"entries": null})", ""},
        {R"({"entries": [5]})", ""},
        {R"([])", ""},
        {R"({"entries": []} x)", ""},
        {std::string(R"({"entries": []})") + '\0', "NUL byte at offset 15"},
        {std::string(R"({"entries": []})") + '\0' + R"({"entries": [5]})", "NUL byte at offset 15"},
        {R"({"entries": [)", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_board(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(LeaderboardReader, KeepsTheHundredFastestInOrder) {
    std::string text = R"({"entries": [)";
    // Row i has ms 1000 + (149 − i) × 10, so p149 has 1000, p148 has 1010 and p0 has 2490. The
    // five ties at 1005 therefore fall between p149 and p148.
    for (int i = 0; i < 150; ++i) {
        if (i) text += ",";
        text += row("p" + std::to_string(i), 1000 + (149 - i) * 10, "");
    }
    // Ties at 1005: by "at" bytes, a prefix first, then file order.
    text += "," + row("t-late", 1005, "b");
    text += "," + row("t-byte", 1005, "\xc3\xa9");  // above any ASCII byte
    text += "," + row("t-long", 1005, "ab");
    text += "," + row("t-short", 1005, "a");
    text += "," + row("t-same1", 1005, "b");
    text += "]}";
    auto rows = parsed(text);
    ASSERT_EQ(rows.size(), max_rows);
    EXPECT_EQ(rows[0].name, "p149");
    std::vector<std::string> ties;
    for (int i = 1; i <= 5; ++i) ties.push_back(rows[i].name);
    EXPECT_EQ(ties, (std::vector<std::string>{"t-short", "t-long", "t-late", "t-same1", "t-byte"}));
    EXPECT_EQ(rows[6].name, "p148");
    // After p149 and the five ties, 94 more rows, p148 down to p55, fill the 100.
    EXPECT_EQ(rows.back().name, "p55");  // 5 ties + 95 of the 150
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].ms, rows[i].ms);
}

TEST(LeaderboardReader, EpochMillisecondsClampAtZero) {
    using std::chrono::system_clock;
    // Times before the clock's epoch clamp to 0, since the result is unsigned.
    EXPECT_EQ(epoch_ms(system_clock::time_point{} + 1234567ms), 1234567u);
    EXPECT_EQ(epoch_ms(system_clock::time_point{} - 5s), 0u);
}

// The services' rows against a host whose board lives at <base>/sweeper/top100.json.
class LeaderboardFetch : public ::testing::Test {
  protected:
    static constexpr const char* path = "/sweeper/top100.json";

    // As in the relay tests: a BoardSource at the host's board path that trusts the host's CA
    // file, replaceable through use().
    void SetUp() override { use(BoardSource{host.base() + path, host.ca_file()}); }
    void use(BoardSource source) {
        app = std::make_unique<tovra::test_support::FakeApp>();
        app->manage(std::make_shared<BoardSource>(std::move(source)));
    }

    Reply fetch() {
        // One table shared by every test in the fixture, built once from register_commands.
        static const commands::Table table = [] {
            commands::Table t;
            services::register_commands(t);
            return t;
        }();
        // The promise is shared so it outlives whichever side finishes last. fetch blocks until
        // the resolver sets it, for at most 60 s.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        tovra::shell::Invoke invoke{
            "leaderboard_fetch", json::object(),
            tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
        EXPECT_TRUE(commands::dispatch(table, *app, invoke));
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
        return future.get();
    }
    void expect_board(const Reply& r, const json& rows) {
        EXPECT_EQ(r.kind, Reply::Kind::ok) << r.body;
        EXPECT_EQ(json::parse(r.body), rows);
    }
    // Requires the leaderboard_unavailable code, and checks the detail only when one is given.
    void expect_unavailable(const Reply& r, const std::string& detail) {
        ASSERT_EQ(r.kind, Reply::Kind::error) << r.body;
        auto e = json::parse(r.body);
        EXPECT_EQ(e["code"], "leaderboard_unavailable");
        if (!detail.empty()) {
            EXPECT_EQ(e["detail"], detail);
        }
    }

    tovra::https_host::Host host;
    std::unique_ptr<tovra::test_support::FakeApp> app;
};

TEST_F(LeaderboardFetch, AnswersTheCleanedBoardAndAsksWithTheTimeAndAgent) {
    // "extra" is dropped, a missing "at" becomes "", and rows are sorted by ms, so Al (850) comes
    // first.
    host.put(path, R"({"entries": [{"at": "x", "ms": 900, "name": "Bea", "extra": 1},
                                   {"name": "Al", "ms": 850}]})");
    const auto before = epoch_ms(std::chrono::system_clock::now());
    auto r = fetch();
    const auto after = epoch_ms(std::chrono::system_clock::now());
    // Keys in the record's order, not sorted.
    EXPECT_EQ(r.body, R"([{"name":"Al","ms":850,"at":""},{"name":"Bea","ms":900,"at":"x"}])");
    auto lines = host.request_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The text after the last tab is cut off. What remains must be the method, the path and, after
    // a tab, the User-Agent.
    EXPECT_EQ(lines[0].substr(0, lines[0].rfind('\t')),
              std::string("GET ") + path + "\ttovra-app/1.5.0 (linux)");
    // The query is t=<epoch ms>, taken while fetch runs, so it must lie between before and after.
    auto query = host.queries(path).at(0);
    ASSERT_TRUE(query.starts_with("t=")) << query;
    const auto t = std::stoull(query.substr(2));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

TEST_F(LeaderboardFetch, StatusesAndBadBoards) {
    // A missing file and an explicit 404 both mean an empty board, not a failure.
    expect_board(fetch(), json::array());  // no file: 404
    host.put_status(path, "404");
    expect_board(fetch(), json::array());
    host.put_status(path, "500");
    // Other statuses give "<code> <reason>", and an unregistered code gets "<unknown status
    // code>".
    expect_unavailable(fetch(), "500 Internal Server Error");
    host.put_status(path, "599");
    expect_unavailable(fetch(), "599 <unknown status code>");
    host.put(path, R"({"entries": [{"name": "a", "ms": 1234.5}]})");
    // A malformed board passes the reader's message on as the detail.
    expect_unavailable(fetch(), "invalid type: floating point `1234.5`, expected i64");
    host.put(path, R"({"entries": [{"name": "a"}]})");
    expect_unavailable(fetch(), "missing field `ms`");
    host.put(path, "{}");
    expect_board(fetch(), json::array());
}

// An interim answer (103 Early Hints) comes before the real one and says nothing about it.
TEST_F(LeaderboardFetch, InterimAnswersAreSkipped) {
    host.put(path, R"({"entries": [{"name": "Al", "ms": 850}]})");
    // A 103 with a Link header precedes the real answer; the board comes from the final 200.
    host.put_interim(path, "103\nLink: </sweeper/top100.json>; rel=preload");
    expect_board(fetch(), json::parse(R"([{"name":"Al","ms":850,"at":""}])"));
    // A 500 configured after the interim is still reported.
    host.put_status(path, "500");
    expect_unavailable(fetch(), "500 Internal Server Error");
}

TEST_F(LeaderboardFetch, BoardsPastTheLimitAreRefusedUnread) {
    const std::string board = R"({"entries": [{"name": "Al", "ms": 850}]})";
    auto padded = [&](std::size_t size) { return board + std::string(size - board.size(), ' '); };
    BoardSource small{host.base() + path, host.ca_file()};
    // With max_body at 64, exactly 64 bytes parse, while 65 are refused with or without a
    // Content-Length.
    small.max_body = 64;
    use(small);
    host.put(path, padded(64));
    expect_board(fetch(), json::parse(R"([{"name":"Al","ms":850,"at":""}])"));
    host.put(path, padded(65));
    expect_unavailable(fetch(), "response body larger than 64 bytes");
    host.put_without_length(path, padded(65));
    expect_unavailable(fetch(), "response body larger than 64 bytes");
    // The shipped limit, announced: nothing of the body is waited for.
    use(BoardSource{host.base() + path, host.ca_file()});
    // An announced length of max_board_bytes + 1 is refused. The detail shows that the limit is
    // 1048576 bytes.
    host.announce_length(path, max_board_bytes + 1);
    expect_unavailable(fetch(), "response body larger than 1048576 bytes");
}

TEST_F(LeaderboardFetch, RefusesPlainHttpAndUnknownTrust) {
    // Plain HTTP is refused, and under the system trust the host's certificate is unknown.
    use(BoardSource{"http://127.0.0.1:" + std::to_string(host.port()) + path, host.ca_file()});
    expect_unavailable(fetch(), "");
    use(BoardSource{host.base() + path});  // the system's trust: the test CA is unknown
    host.put(path, "{}");
    expect_unavailable(fetch(), "");
    // Neither refused attempt reached the host's board path.
    EXPECT_EQ(host.requests(path), 0);
}

TEST_F(LeaderboardFetch, ABodyStalledAfterTheHeadersFailsAtTheTotalLimit) {
    // The whole exchange, the body included, is bounded (15 s, shrunk here).
    constexpr auto limit = 1500ms;
    use(BoardSource{host.base() + path, host.ca_file(), std::chrono::seconds(10), limit});
    // The headers go out and the body is withheld, so only the total limit can end the fetch.
    host.put_stalled(path, R"({"entries": []})");
    const auto start = std::chrono::steady_clock::now();
    auto r = fetch();
    const auto took = std::chrono::steady_clock::now() - start;
    // Released after the reply so the host is not left stalled.
    host.stall(path, false);
    expect_unavailable(r, "");
    EXPECT_NE(json::parse(r.body)["detail"].get<std::string>().find("timed out"), std::string::npos)
        << r.body;
    // The failure must come at or after the limit and before ten times it.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit * 10);
}

}  // namespace
}  // namespace tovra_app_lib::leaderboard
