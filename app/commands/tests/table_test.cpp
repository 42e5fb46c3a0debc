// The command table and its dispatcher on their own, with rows of the test's own: no subsystem
// is linked, so what is proven here holds for every subsystem's rows.

#include "commands/table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tovra/shell/request_body.hpp"
#include "tovra/test_support/fake_app.hpp"

namespace tovra_app_lib::commands {
namespace {

using nlohmann::json;
using tovra::shell::Reply;
using tovra::test_support::FakeApp;

// State the add row reads from the application: its first parameter, "counter", is resolved from
// managed state rather than from the call's arguments, as the refusal text before manage shows.
struct Counter {
    int calls = 0;
};

// Counts each call that reaches the body, so the test can prove refused calls never run. b is
// optional, so a missing key and a null value both arrive as none.
Result add(Counter& counter, std::uint64_t a, std::optional<std::uint64_t> b) {
    ++counter.calls;
    return a + b.value_or(0);
}

// The dispatcher must turn this exception into an "internal" error whose detail is the exception's
// text.
Result throws(std::string what) {
    throw std::runtime_error(what);
}

// A coroutine body that answers with the id of the thread it resumed on. The test compares that id
// with its own thread's id.
AsyncResult on_runtime() {
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return id.str();
}

std::string thread_text() {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str();
}

// One row of each kind: a sync body with state and an optional argument, a throwing sync body, an
// async body without parameters, and an unbuilt row.
Table test_table() {
    Table t;
    t.add(sync<&add>("add_numbers", {"counter", "a", "b"}));
    t.add(sync<&throws>("throwing_body", {"what"}));
    t.add(async<&on_runtime>("async_body"));
    // An unbuilt row has a declared mode and parameter types but no body. Once its parameters
    // read, a call answers not_available with "<the last argument> is not built yet".
    t.add(unbuilt<Mode::sync, Counter&, std::string>("not_built_yet", {"counter", "name"},
                                                     "the widget"));
    return t;
}

// taken records whether the handler claimed the command name. reply stays empty when the handler
// did not claim it or when no reply arrived within 30 seconds.
struct Answer {
    bool taken = false;
    std::optional<Reply> reply;
};

// Builds an Invoke whose Resolver fulfils a promise. The resolver holds the promise through a
// shared_ptr, so a reply that arrives late on another thread still finds it alive after call has
// returned.
Answer call(const tovra::shell::CommandHandler& handler, std::string name,
            tovra::shell::InvokeBody body, tovra::shell::AppHandle* app = nullptr) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    tovra::shell::Invoke invoke{
        std::move(name), std::move(body),
        tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
    invoke.app = app;
    Answer out;
    out.taken = handler(invoke);
    // The wait happens only for a claimed call, and the 30-second bound turns a lost reply into an
    // empty Answer instead of a hung test.
    if (out.taken && future.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
        out.reply = future.get();
    return out;
}

// find matches exact bytes only, so a shorter name, a trailing space or a different case all miss.
// Adding a row under an existing name replaces it, and the size stays at 4.
TEST(CommandTable, FindsExactNamesWithinTheLengthBoundsAndALaterRowReplaces) {
    Table t = test_table();
    EXPECT_EQ(t.size(), 4u);
    EXPECT_NE(t.find("add_numbers"), nullptr);
    for (const char* miss : {"add_number", "add_numbers ", "Add_numbers", "", "abc"})
        EXPECT_EQ(t.find(miss), nullptr) << miss;
    t.add(async<&on_runtime>("add_numbers"));
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t.find("add_numbers")->mode, Mode::async);
    Table long_names;
    long_names.add(
        sync<&throws>(std::string_view("abcdefghijklmnopqrstuvwxyz12"), {"what"}));  // 28 bytes
    EXPECT_EQ(long_names.find("abcdefghijklmnopqrstuvwxyz12"), nullptr);
}

TEST(CommandTable, ReadsEachParameterByItsKindAndRefusesWithTheShellsTexts) {
    const Table t = test_table();
    FakeApp app;
    // The dispatcher falls back to app for calls that carry no application of their own.
    auto handler = command_dispatcher(t, &app);
    // Numbers as the page's JSON arrives: parsed, a non-negative integer is unsigned.
    struct Case {
        std::string name;
        tovra::shell::InvokeBody body;
        std::string refusal;  // empty: answered by the body
    };
    // Before Counter is managed, a call needing it is refused with the shell's text, and its body
    // never runs.
    const std::vector<Case> before_state{
        {"add_numbers", json{{"a", 1u}},
         "state not managed for field `counter` on command `add_numbers`. You must call "
         "`.manage()` before using this command"},
    };
    for (const auto& c : before_state) {
        auto a = call(handler, c.name, c.body);
        ASSERT_TRUE(a.reply) << c.name;
        EXPECT_EQ(a.reply->kind, Reply::Kind::refusal);
        EXPECT_EQ(a.reply->body, c.refusal);
    }

    auto counter = app.manage(std::make_shared<Counter>());
    // b given, b null and b missing all answer. A missing a, a negative value for u64, a string
    // for u64 and a bytes payload are refused in the shell's own wording, each naming the key that
    // failed.
    const std::vector<Case> cases{
        {"add_numbers", json{{"a", 2u}, {"b", 3u}}, ""},
        {"add_numbers", json{{"a", 2u}, {"b", nullptr}}, ""},
        {"add_numbers", json{{"a", 2u}}, ""},
        {"add_numbers", json::object(),
         "invalid args `a` for command `add_numbers`: command add_numbers missing required key a"},
        {"add_numbers", json{{"a", -1}},
         "invalid args `a` for command `add_numbers`: invalid value: integer `-1`, expected u64"},
        {"add_numbers", json{{"a", 1u}, {"b", "x"}},
         "invalid args `b` for command `add_numbers`: invalid type: string \"x\", expected u64"},
        {"add_numbers", std::vector<std::uint8_t>{1},
         "command add_numbers expected a value for key a but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        auto a = call(handler, c.name, c.body);
        ASSERT_TRUE(a.taken && a.reply) << c.refusal;
        if (c.refusal.empty()) {
            EXPECT_EQ(a.reply->kind, Reply::Kind::ok) << a.reply->body;
        } else {
            EXPECT_EQ(a.reply->kind, Reply::Kind::refusal);
            EXPECT_EQ(a.reply->body, c.refusal);
        }
    }
    // Only the three accepted calls above reached add; the four refusals did not.
    EXPECT_EQ(counter->calls, 3) << "a refused call never reaches the body";
    // The body's number 2 + 3 comes back as the JSON text "5".
    EXPECT_EQ(call(handler, "add_numbers", json{{"a", 2u}, {"b", 3u}}).reply->body, "5");
}

TEST(CommandTable, UnbuiltRowsThrowingBodiesAndAsynchronousBodiesAnswerAsErrorsOrFromTheRuntime) {
    const Table t = test_table();
    FakeApp app;
    app.manage(std::make_shared<Counter>());
    auto handler = command_dispatcher(t, &app);

    // An unbuilt row answers with an error reply, not a refusal, and its body is the ApiError
    // JSON.
    auto unbuilt_answer = call(handler, "not_built_yet", json{{"name", "w"}});
    ASSERT_TRUE(unbuilt_answer.reply);
    EXPECT_EQ(unbuilt_answer.reply->kind, Reply::Kind::error);
    EXPECT_EQ(json::parse(unbuilt_answer.reply->body),
              (json{{"code", "not_available"}, {"detail", "the widget is not built yet"}}));
    // Its parameters are still read as declared.
    EXPECT_EQ(call(handler, "not_built_yet", json::object()).reply->kind, Reply::Kind::refusal);

    auto thrown = call(handler, "throwing_body", json{{"what", "boom"}});
    ASSERT_TRUE(thrown.reply);
    // A throwing body becomes code internal with the exception's text as detail.
    EXPECT_EQ(json::parse(thrown.reply->body), (json{{"code", "internal"}, {"detail", "boom"}}));

    auto later = call(handler, "async_body", json::object());
    ASSERT_TRUE(later.reply);
    EXPECT_EQ(later.reply->kind, Reply::Kind::ok);
    // The reply is a JSON string holding the body's thread id, and it differs from this thread's
    // id, so the async body ran on the runtime and not inline.
    EXPECT_NE(json::parse(later.reply->body), thread_text());
}

// Puts the raw argument into an error detail on the synchronous path.
Result refuse_name(std::string name) {
    return std::unexpected(ApiError::invalid_argument("refuse_name", "name", name));
}

// The same as refuse_name, but the error comes back from a coroutine on the async path.
AsyncResult refuse_name_later(std::string name) {
    co_return std::unexpected(ApiError::invalid_argument("refuse_later", "name", name));
}

// A plain Result body that is registered below with async, so the text returns on the async path.
Result echo_name(std::string name) {
    return name;
}

// Texts from devices, files and hosts reach answers unchecked: bytes that are not UTF-8 are
// replaced in the answer, on either road, never thrown out of the dispatcher or its task.
TEST(CommandDispatcher, InvalidUtf8InAnAnswerIsReplacedNotThrown) {
    Table t;
    t.add(sync<&refuse_name>("refuse_name", {"name"}));
    t.add(async<&refuse_name_later>("refuse_later", {"name"}));
    t.add(sync<&throws>("throwing_body", {"what"}));
    t.add(async<&echo_name>("echo_name", {"name"}));
    FakeApp app;
    auto handler = command_dispatcher(t, &app);
    const std::string raw = "ab\xff\xc3(";  // a stray byte, then a lead byte without its tail
    // The stray byte and the cut-off lead byte are each replaced, and the '(' that broke the
    // sequence is kept.
    const std::string shown = "ab\xef\xbf\xbd\xef\xbf\xbd(";
    struct Case {
        const char* command;
        const char* key;
        Reply::Kind kind;
        json body;
    } cases[] = {
        {"refuse_name", "name", Reply::Kind::error,
         json{{"code", "invalid_argument"}, {"detail", "name: " + shown}}},
        {"refuse_later", "name", Reply::Kind::error,
         json{{"code", "invalid_argument"}, {"detail", "name: " + shown}}},
        {"throwing_body", "what", Reply::Kind::error,
         json{{"code", "internal"}, {"detail", shown}}},
        {"echo_name", "name", Reply::Kind::ok, json(shown)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Answer a;
        // Wrapping the call means a throw fails this case instead of escaping the loop.
        EXPECT_NO_THROW(a = call(handler, c.command, json{{c.key, raw}}));
        EXPECT_TRUE(a.reply);
        // Skips the remaining checks so an empty reply is never dereferenced.
        if (!a.reply) continue;
        EXPECT_EQ(a.reply->kind, c.kind) << a.reply->body;
        EXPECT_EQ(json::parse(a.reply->body), c.body);
    }
}

// Without an application, a known command is refused with a "not ready" text and an unknown name
// is not claimed at all. With both a fallback and a per-call application, the per-call one is
// used.
TEST(CommandDispatcher, RunsAgainstTheCallsApplicationElseItsOwnAndRefusesBeforeOne) {
    const Table t = test_table();
    auto none = command_dispatcher(t);
    auto early = call(none, "add_numbers", json{{"a", 1u}});
    ASSERT_TRUE(early.taken && early.reply);
    EXPECT_EQ(early.reply->body, "command add_numbers called before the application was ready");
    EXPECT_FALSE(call(none, "no_such_command", json::object()).taken);

    FakeApp fallback;
    FakeApp named;
    auto fallback_counter = fallback.manage(std::make_shared<Counter>());
    auto named_counter = named.manage(std::make_shared<Counter>());
    auto handler = command_dispatcher(t, &fallback);
    EXPECT_EQ(call(handler, "add_numbers", json{{"a", 1u}}).reply->body, "1");
    // named is passed as the invoke's application and takes precedence over fallback.
    EXPECT_EQ(call(handler, "add_numbers", json{{"a", 1u}}, &named).reply->body, "1");
    // Each counter saw exactly its own call, so neither application's state leaked into the
    // other's call.
    EXPECT_EQ(fallback_counter->calls, 1);
    EXPECT_EQ(named_counter->calls, 1);
}

// Rows over each kind of reader: a number, a text, a list and a record.
struct Seen {
    // Counts body runs for the reader rows, in the same way Counter does.
    int calls = 0;
};
struct Record {
    std::string name;
};
// The nlohmann hook that lets a Record parameter be read; at refuses a value without "name".
void from_json(const json& j, Record& r) {
    j.at("name").get_to(r.name);
}

// Takes the value unconverted, so a non-number is refused by the body as an invalid_argument error
// rather than by the shell.
Result take_number(Seen& seen, NumArg v) {
    ++seen.calls;
    auto f = v.f32("take_number", "v");
    if (!f) return std::unexpected(f.error());
    return *f;
}
Result take_text(Seen& seen, std::string v) {
    ++seen.calls;
    return v;
}
// Answers with the element count, which shows how many list items were read.
Result take_list(Seen& seen, std::vector<NumArg> v) {
    ++seen.calls;
    return v.size();
}
Result take_record(Seen& seen, Record v) {
    ++seen.calls;
    return v.name;
}

// A call whose body is the page's text, read by the shell's own parse.
std::optional<Reply> call_text(const tovra::shell::CommandHandler& handler, std::string name,
                               const std::string& text) {
    // Parses the text the way the shell does. A parse failure becomes a refusal without reaching
    // the handler.
    auto parsed = tovra::shell::parse_arguments(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), name);
    if (!parsed) return Reply{Reply::Kind::refusal, parsed.error()};
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    tovra::shell::Invoke invoke{
        std::move(name), std::move(parsed->value),
        tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
    // The duplicate keys the parse found travel with the invoke so the dispatcher can refuse keys
    // the command reads.
    invoke.duplicate_keys = std::move(parsed->duplicate_keys);
    // nullopt means the handler did not claim the name, or no reply came within 30 seconds.
    if (!handler(invoke)) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Wraps inner in depth brackets on each side; for example, nested(2, "1") is "[[1]]".
std::string nested(std::size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

Table reader_table() {
    Table t;
    t.add(async<&take_number>("take_number", {"seen", "v"}));
    t.add(async<&take_text>("take_text", {"seen", "v"}));
    t.add(async<&take_list>("take_list", {"seen", "v"}));
    t.add(async<&take_record>("take_record", {"seen", "v"}));
    return t;
}

// Every reader row handles a value nested exactly to the depth bound in its own way, and the shell
// refuses one level deeper before any body runs.
TEST(ArgumentNesting, EachReaderTakesTheBoundAndTheShellRefusesOnePastIt) {
    const Table t = reader_table();
    FakeApp app;
    auto seen = app.manage(std::make_shared<Seen>());
    auto handler = command_dispatcher(t, &app);
    const std::size_t bound = tovra::shell::max_argument_depth;
    // The argument object is the first level: its value may open bound - 1 more.
    struct Case {
        std::string command;
        Reply::Kind kind;
        std::string answer;
    };
    // The argument object is level one, so bound - 1 arrays bring the innermost value to the bound
    // exactly.
    const std::string at_bound = nested(bound - 1, "1");
    // At the bound, the number reader runs and refuses in its body, the text and record readers
    // are refused by the shell, and the list reader reads one element. The record refusal's text
    // is not checked.
    const std::vector<Case> cases{
        {"take_number", Reply::Kind::error,
         "{\"code\":\"invalid_argument\",\"detail\":\"v: " + at_bound + " is not a number\"}"},
        {"take_text", Reply::Kind::refusal,
         "invalid args `v` for command `take_text`: invalid type: sequence, expected a string"},
        {"take_list", Reply::Kind::ok, "1"},
        {"take_record", Reply::Kind::refusal, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const int before = seen->calls;
        auto reply = call_text(handler, c.command, "{\"v\":" + at_bound + "}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, c.kind) << reply->body;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply->body, c.answer);
        }

        const int reached = seen->calls;
        // A refusal never reaches the body, while an error or ok answer counts one run.
        EXPECT_EQ(reached - before, c.kind == Reply::Kind::refusal ? 0 : 1);
        auto past = call_text(handler, c.command, "{\"v\":" + nested(bound, "1") + "}");
        ASSERT_TRUE(past);
        EXPECT_EQ(past->kind, Reply::Kind::refusal);
        // The text states 256 levels, which ties max_argument_depth to 256.
        EXPECT_EQ(past->body, "invalid_argument: the JSON argument for command " + c.command +
                                  " nests deeper than 256 levels");
        EXPECT_EQ(seen->calls, reached) << "nothing runs for a refused call";
    }

    // Deep enough that a recursive copy or dump would overflow the stack.
    auto deep = call_text(handler, "take_number", "{\"v\":" + nested(100000, "1") + "}");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->kind, Reply::Kind::refusal);
    // After the deep refusals, ordinary calls still answer normally.
    EXPECT_EQ(call_text(handler, "take_list", "{\"v\":[1,2]}")->body, "2");
}

// A repeated key refuses the call wherever it sits inside an argument the command reads, even deep
// inside list elements. Repeats in keys the command ignores, and the same key in sibling objects,
// are accepted.
TEST(ArgumentDuplicateKeys, AKeyGivenTwiceAnywhereInAnArgumentRefusesTheCall) {
    const Table t = reader_table();
    FakeApp app;
    auto seen = app.manage(std::make_shared<Seen>());
    auto handler = command_dispatcher(t, &app);
    struct Case {
        std::string command;
        std::string body;
        std::string refusal;  // empty: answered by the body
    };
    const std::vector<Case> cases{
        {"take_record", R"({"v":{"name":"a","name":"b"}})",
         "invalid args `v` for command `take_record`: duplicate field `name`"},
        {"take_text", R"({"v":"a","v":"b"})",
         "invalid args `v` for command `take_text`: duplicate field `v`"},
        {"take_list", R"({"v":[1,{"x":1,"y":[{"a/b":1,"a/b":2}]}]})",
         "invalid args `v` for command `take_list`: duplicate field `a/b`"},
        // Keys the command does not read stay ignored, twice or not.
        {"take_text", R"({"v":"a","other":1,"other":2})", ""},
        {"take_record", R"({"v":{"name":"a","x":{"k":1},"y":{"k":2}}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const int before = seen->calls;
        auto reply = call_text(handler, c.command, c.body);
        ASSERT_TRUE(reply);
        if (c.refusal.empty()) {
            EXPECT_EQ(reply->kind, Reply::Kind::ok) << reply->body;
            EXPECT_EQ(seen->calls, before + 1);
        } else {
            EXPECT_EQ(reply->kind, Reply::Kind::refusal);
            EXPECT_EQ(reply->body, c.refusal);
            EXPECT_EQ(seen->calls, before);
        }
    }
}

}  // namespace
}  // namespace tovra_app_lib::commands
