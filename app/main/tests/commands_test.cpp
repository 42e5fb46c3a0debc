/*
 * Tests the application's command table and the dispatch road through it: how many rows it holds
 * and which of them are synchronous, exact name matching, refusals when arguments are read,
 * refusals for state that is not managed, which thread answers, and the small bodies that need no
 * state. A second part registers probe bodies in a private table to check that raw bytes and
 * optional arguments reach a body unchanged. Each call goes through call(), which builds an Invoke
 * whose resolver fulfils a promise, then waits a bounded time for the reply and the thread that
 * gave it.
 */
#include "main/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dongle/service.hpp"
#include "headset/preset_store.hpp"
#include "headset/session/session.hpp"
#include "services/staging.hpp"
#include "soundscape/soundscapes.hpp"
#include "state/app_state.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/fake_app.hpp"

using nlohmann::json;
using namespace tovra_app_lib;
using namespace tovra_app_lib::commands;
using tovra::shell::Invoke;
using tovra::shell::Reply;

namespace {

// Like the application's, the runtime lives as long as the process.
tovra::rt::Runtime& shared_runtime() {
    // Allocated with new and never freed, so worker threads stay valid across every test and are
    // never torn down during static destruction.
    static auto* rt = new tovra::rt::Runtime(
        tovra::rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    return *rt;
}

// The application handle over real parts: a state registry, a runtime and per-test folders.
class TestApp : public tovra::test_support::FakeApp {
  public:
    TestApp() : FakeApp(shared_runtime()) {}

    // Registers the four states that most commands ask for; a test that skips this sees the "state
    // not managed" refusals instead.
    void manage_all() {
        manage(std::make_shared<AppState>());
        manage(std::make_shared<session::SessionManager>());
        manage(std::make_shared<dongle::DongleService>());
        manage(std::make_shared<Soundscapes>());
    }
};

// taken false means the table declined the name, and no reply ever comes. taken true with no reply
// means nothing answered within the wait. thread is where the resolver ran.
struct Answer {
    bool taken = false;
    std::optional<Reply> reply;  // none: not answered within the wait
    std::thread::id thread;
};

// Makes one call as the shell does and waits for its answer.
Answer call(const Table& table, TestApp& app, std::string name, tovra::shell::InvokeBody body) {
    // Shared so the resolver's copy keeps the promise alive if the answer arrives after the wait
    // has given up and call() has returned.
    auto promise = std::make_shared<std::promise<std::pair<Reply, std::thread::id>>>();
    auto future = promise->get_future();
    Invoke invoke{std::move(name), std::move(body), tovra::shell::Resolver([promise](Reply r) {
                      // The resolving thread is recorded so the tests can tell a synchronous body,
                      // answered inside dispatch, from one run on the runtime.
                      promise->set_value({std::move(r), std::this_thread::get_id()});
                  })};
    Answer out;
    // When the name is not in the table the resolver is never called, so waiting would only burn
    // the timeout.
    out.taken = dispatch(table, app, invoke);
    if (!out.taken) return out;
    // A bound of 20 seconds makes a hung body fail the test instead of blocking the whole run.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return out;
    auto [reply, thread] = future.get();
    out.reply = std::move(reply);
    out.thread = thread;
    return out;
}

// Goes through the application's real table; the JSON arguments become the invoke body.
Answer call(TestApp& app, std::string name, json args = json::object()) {
    return call(table(), app, std::move(name), std::move(args));
}

void expect_refusal(const Answer& a, const std::string& text) {
    ASSERT_TRUE(a.taken);
    ASSERT_TRUE(a.reply);
    EXPECT_EQ(a.reply->kind, Reply::Kind::refusal);
    EXPECT_EQ(a.reply->body, text);
}

void expect_error(const Answer& a, const json& error) {
    ASSERT_TRUE(a.taken);
    ASSERT_TRUE(a.reply);
    // The reply body is streamed on a mismatch, so the failure shows what came back.
    EXPECT_EQ(a.reply->kind, Reply::Kind::error) << a.reply->body;
    EXPECT_EQ(json::parse(a.reply->body), error);
}

void expect_ok(const Answer& a, const json& value) {
    ASSERT_TRUE(a.taken);
    ASSERT_TRUE(a.reply);
    EXPECT_EQ(a.reply->kind, Reply::Kind::ok) << a.reply->body;
    EXPECT_EQ(json::parse(a.reply->body), value);
}

// Checks the count of 65, that exactly these twenty names are synchronous, and that every name is
// between 4 and 27 characters long.
TEST(CommandTable, HoldsTheSixtyFiveCommandsAndTheirModes) {
    const std::set<std::string_view> synchronous{
        "app_build_info",         "installer_language", "update_channel",
        "leaderboard_can_submit", "crash_logging_get",  "set_ui_context",
        "crash_logging_set",      "list_dongles",       "dongle_abort_upgrade",
        "soundscape_list",        "soundscape_mark",    "soundscape_marks",
        "soundscape_storage",     "soundscape_state",   "soundscape_seek",
        "soundscape_resume",      "soundscape_pause",   "soundscape_play",
        "soundscape_download",    "soundscape_refresh"};
    const auto& t = table();
    ASSERT_EQ(t.size(), 65u);
    std::set<std::string_view> sync_found;
    std::set<std::size_t> lengths;
    for (auto name : t.names()) {
        const Entry* e = t.find(name);
        ASSERT_NE(e, nullptr);
        if (e->mode == Mode::sync) sync_found.insert(name);
        lengths.insert(name.size());
        EXPECT_GE(name.size(), 4u);
        EXPECT_LE(name.size(), 27u);
    }
    EXPECT_EQ(sync_found, synchronous);
    // A further fingerprint of the names: adding or renaming a command to a name of any of these
    // lengths fails here.
    for (std::size_t none : {6, 9, 11, 23, 24, 26}) EXPECT_FALSE(lengths.count(none)) << none;
}

TEST(CommandDispatch, NamesMatchExactlyAndCaseCounts) {
    TestApp app;
    app.manage_all();
    // taken only says the name matched; it says nothing about whether the body accepted the
    // arguments.
    EXPECT_TRUE(call(app, "pair", {{"device_id", "AA:BB"}}).taken);
    EXPECT_TRUE(call(app, "soundscape_delete_downloads").taken);
    for (std::string name :
         std::vector<std::string>{"Pair", "pair ", " pair", "par", "soundscape_delete_downloadss",
                                  "soundscape_delete_download", "", std::string("pair\0", 5)}) {
        auto a = call(app, name);
        EXPECT_FALSE(a.taken) << name;
        EXPECT_FALSE(a.reply);
    }
}

// Each parameter is read in its declared order, and the first one that fails is named in the
// refusal text.
TEST(CommandDispatch, ParametersAreReadInOrderBeforeTheBodyRuns) {
    TestApp app;
    app.manage_all();
    // No device_name: refused by the reader, the body never runs and nothing is emitted.
    expect_refusal(call(app, "connect", {{"device_id", "AA:BB:CC:DD:EE:FF"}}),
                   "invalid args `device_name` for command `connect`: command connect missing "
                   "required key device_name");
    // Both missing: the first declared one is named.
    expect_refusal(call(app, "connect", json::object()),
                   "invalid args `device_id` for command `connect`: command connect missing "
                   "required key device_id");
    // A wrong type on the first parameter is reported even though the second one is fine.
    expect_refusal(call(app, "connect", {{"device_id", 7}, {"device_name", "x"}}),
                   "invalid args `device_id` for command `connect`: invalid type: integer `7`, "
                   "expected a string");
    // Refusals come from the argument reader before any body runs, so no event may have been
    // emitted by now.
    EXPECT_TRUE(app.events().empty());
    // With both the body runs: a dongle route with no dongle attached is answered by the body
    // itself, as an error object after its status events.
    auto ran =
        call(app, "connect", {{"device_id", "dongle:00:11:22:33:44:55"}, {"device_name", "HQZ"}});
    ASSERT_TRUE(ran.reply);
    EXPECT_EQ(ran.reply->kind, Reply::Kind::error);
    EXPECT_EQ(json::parse(ran.reply->body)["code"], "device_unreachable");
    EXPECT_FALSE(app.events().empty());

    expect_refusal(call(app, "set_live_polling", json{{"enabled", "yes"}}),
                   "invalid args `enabled` for command `set_live_polling`: invalid type: string "
                   "\"yes\", expected a boolean");
    // A bytes payload sent where a keyed JSON value is expected is refused, and the refusal names
    // the first key.
    expect_refusal(call(table(), app, "multipoint_set", std::vector<std::uint8_t>{1, 2}),
                   "command multipoint_set expected a value for key enabled but the IPC call used "
                   "a bytes payload");
}

// Without manage(), each command is refused, and the refusal names its parameter field (state,
// service) rather than the type.
TEST(CommandDispatch, StateThatIsNotManagedIsRefusedByName) {
    TestApp app;  // nothing registered
    expect_refusal(call(app, "disconnect"),
                   "state not managed for field `state` on command `disconnect`. You must call "
                   "`.manage()` before using this command");
    expect_refusal(call(app, "list_dongles"),
                   "state not managed for field `service` on command `list_dongles`. You must call "
                   "`.manage()` before using this command");
}

// For these numeric parameters the reader passes any JSON value through, and the body judges it:
// 300 is outside 0–255, "loud" is not a number, and element 2 is null.
TEST(CommandDispatch, NumericArgumentsReachTheBodyWhichJudgesThem) {
    TestApp app;
    app.manage_all();
    expect_error(
        call(app, "eq_set_band_gain", {{"band", 300}, {"gain_db", 1.5}}),
        {{"code", "invalid_argument"}, {"detail", "band: 300 is not an integer in the u8 range"}});
    expect_error(call(app, "eq_set_band_gain", {{"band", 2}, {"gain_db", "loud"}}),
                 {{"code", "invalid_argument"}, {"detail", "gain_db: \"loud\" is not a number"}});
    expect_error(call(app, "eq_set_gains", {{"gains", {1, 2, nullptr}}}),
                 {{"code", "invalid_argument"}, {"detail", "gains[2]: null is not a number"}});
    // A NumArg key must still be present; any value, null included, is read.
    expect_refusal(call(app, "eq_select_set", json::object()),
                   "invalid args `set` for command `eq_select_set`: command eq_select_set missing "
                   "required key set");
    // The container is still typed: gains must be a JSON array, so a bare integer is refused by
    // the reader before the body runs.
    expect_refusal(call(app, "eq_set_gains", {{"gains", 3}}),
                   "invalid args `gains` for command `eq_set_gains`: invalid type: integer `3`, "
                   "expected a sequence");

    // Plain integers are judged by the reader.
    expect_refusal(call(app, "soundscape_seek", {{"position_ms", -1}}),
                   "invalid args `position_ms` for command `soundscape_seek`: invalid value: "
                   "integer `-1`, expected u64");
    // A fractional value is refused for a u64 parameter, just as a negative one is.
    expect_refusal(call(app, "soundscape_seek", {{"position_ms", 2.5}}),
                   "invalid args `position_ms` for command `soundscape_seek`: invalid type: "
                   "floating point `2.5`, expected u64");
}

// update_channel is synchronous and answers on the test's own thread; leaderboard_submit is
// asynchronous and answers on a runtime thread. The environment variable is cleared first so that
// the default, "stable", is read.
TEST(CommandDispatch, SynchronousCommandsAnswerOnTheCallingThreadAndAsynchronousOnesDoNot) {
    TestApp app;
    ::unsetenv("TOVRA_APP_UPDATE_CHANNEL");
    auto now = call(app, "update_channel");
    expect_ok(now, "stable");
    EXPECT_EQ(now.thread, std::this_thread::get_id());

    auto later = call(app, "leaderboard_submit", {{"name", "me"}, {"ms", 12345}});
    // In this build the body answers leaderboard_unavailable rather than submitting.
    expect_error(later, {{"code", "leaderboard_unavailable"}, {"detail", "no key in this build"}});
    EXPECT_NE(later.thread, std::this_thread::get_id());
    // 9223372036854775808 is 2^63, one past the largest i64, so the reader refuses it before the
    // body runs.
    expect_refusal(
        call(app, "leaderboard_submit", {{"name", "me"}, {"ms", 9223372036854775808ull}}),
        "invalid args `ms` for command `leaderboard_submit`: invalid value: integer "
        "`9223372036854775808`, expected i64");
}

TEST(CommandDispatch, ShellBodies) {
    TestApp app;
    // These bodies need no managed state, which is why manage_all is not called.
    expect_ok(call(app, "app_build_info"), {{"testBuild", false}});
    expect_ok(call(app, "installer_language"), nullptr);
    expect_ok(call(app, "leaderboard_can_submit"), false);
    ::setenv("TOVRA_APP_UPDATE_CHANNEL", " StAgInG ", 1);
    // " StAgInG " maps to "staging" because the value is trimmed and compared ignoring case; any
    // other value reads as "stable".
    expect_ok(call(app, "update_channel"), "staging");
    ::setenv("TOVRA_APP_UPDATE_CHANNEL", "stable", 1);
    expect_ok(call(app, "update_channel"), "stable");
    ::unsetenv("TOVRA_APP_UPDATE_CHANNEL");

    // screen is required, device may be null, and each entry of recent must be a string; errors
    // come from the reader and name the field or the offending value.
    expect_ok(
        call(app, "set_ui_context", {{"context", {{"screen", "app/eq"}, {"device", nullptr}}}}),
        nullptr);
    expect_refusal(call(app, "set_ui_context", {{"context", {{"recent", json::array()}}}}),
                   "invalid args `context` for command `set_ui_context`: missing field `screen`");
    expect_refusal(
        call(app, "set_ui_context", {{"context", {{"screen", "a"}, {"recent", {"b", 1}}}}}),
        "invalid args `context` for command `set_ui_context`: invalid type: integer "
        "`1`, expected a string");
}

TEST(UpdateChannel, StagingIgnoresCaseAndSurroundingWhiteSpace) {
    // Beyond ASCII spaces and case, escaped multi-byte sequences around the word are accepted.
    // Look-alike letters inside the word, malformed bytes and an absent value are all rejected.
    for (const char* yes : {"staging", " StAgInG ", "STAGING\t\n", "\xC2\xA0staging\xE3\x80\x80"}) {
        EXPECT_TRUE(is_staging_value(yes)) << yes;
    }
    for (const char* no :
         {"", "stable", "stagingx", "stag ing", "\xC5\xBFtaging", "\xFFstaging", "staging\xC3"}) {
        EXPECT_FALSE(is_staging_value(no)) << no;
    }
    EXPECT_FALSE(is_staging_value(std::nullopt));
}

// ---- The argument road into bodies, with probe bodies on real command names ----

std::mutex g_probe_mutex;
// Written by the probe bodies on runtime threads and read by the test, so both sides take
// g_probe_mutex.
std::vector<std::uint8_t> g_staged;
// Starts as "unset" so the test can tell that the body actually wrote nullopt.
std::optional<std::string> g_transport{"unset"};

// Takes the whole raw payload and answers with its length, so the test can compare the stored
// bytes exactly.
Result stage_probe(AppState&, RawBody body) {
    std::lock_guard lock(g_probe_mutex);
    g_staged = std::move(body.bytes);
    return json{{"size", g_staged.size()}};
}

// A missing transport key and an explicit null should both arrive as nullopt.
AsyncResult set_mode_probe(dongle::DongleService&, std::string, std::string mode,
                           std::optional<std::string> transport) {
    {
        std::lock_guard lock(g_probe_mutex);
        g_transport = transport;
    }
    co_return json(mode);
}

// A private table holds the probes under real command names. The name list gives each probe
// parameter in order, the state field first.
TEST(CommandDispatch, RawBytesAndOptionalArgumentsReachTheBodyUnchanged) {
    TestApp app;
    app.manage_all();
    Table t;
    t.add(async<&stage_probe>("stage_firmware_file", {"state", "body"}));
    t.add(async<&set_mode_probe>("dongle_set_mode", {"service", "device_id", "mode", "transport"}));

    std::vector<std::uint8_t> bytes;
    // 4096 bytes of the pattern i*7+3, wrapping modulo 256, so any truncation or reordering shows
    // up in the comparison.
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    expect_ok(call(t, app, "stage_firmware_file", bytes), {{"size", 4096}});
    {
        std::lock_guard lock(g_probe_mutex);
        EXPECT_EQ(g_staged, bytes);
    }
    // A JSON object sent to a raw-body command is refused, and the refusal names both payload
    // kinds.
    expect_refusal(call(t, app, "stage_firmware_file", json::object()),
                   "command stage_firmware_file expected a bytes payload but the IPC call used a "
                   "JSON payload");

    expect_ok(call(t, app, "dongle_set_mode", json{{"device_id", "d"}, {"mode", "m"}}), "m");
    // The key is absent here, so the probe stored nullopt over the initial "unset".
    EXPECT_EQ(g_transport, std::nullopt);
    expect_ok(call(t, app, "dongle_set_mode",
                   json{{"device_id", "d"}, {"mode", "m"}, {"transport", nullptr}}),
              "m");
    // An explicit null is read the same as an absent key.
    EXPECT_EQ(g_transport, std::nullopt);
    expect_ok(call(t, app, "dongle_set_mode",
                   json{{"device_id", "d"}, {"mode", "m"}, {"transport", "usb"}}),
              "m");
    // A present string is passed through as it stands.
    EXPECT_EQ(g_transport, "usb");
}

// Only PresetStore is registered. The store starts empty, and a set followed by a get round-trips
// the list through the blocking pool.
TEST(CommandDispatch, PresetsRoundTripThroughTheBlockingPool) {
    TestApp app;
    app.state().manage(std::make_shared<PresetStore>());
    expect_ok(call(app, "eq_presets_get"), json::array());
    json presets = json::array({{{"id", "p1"},
                                 {"name", "Bass"},
                                 {"gains", {1.5, -2.0, 0.0, 0.0, 0.0}},
                                 {"createdAt", 1700000000000},
                                 {"model", "HQZ70.3"}}});
    auto set = call(app, "eq_presets_set", {{"presets", presets}});
    expect_ok(set, nullptr);
    auto got = call(app, "eq_presets_get");
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(json::parse(got.reply->body)[0]["name"], "Bass");
    // A number where an array is expected is refused; only the stable prefix of the refusal text
    // is checked.
    auto bad = call(app, "eq_presets_set", {{"presets", 5}});
    ASSERT_TRUE(bad.reply);
    EXPECT_EQ(bad.reply->kind, Reply::Kind::refusal);
    EXPECT_TRUE(
        bad.reply->body.starts_with("invalid args `presets` for command `eq_presets_set`: "))
        << bad.reply->body;
}

}  // namespace
