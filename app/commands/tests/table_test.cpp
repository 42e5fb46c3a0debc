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

#include "tovra/test_support/fake_app.hpp"

namespace tovra_app_lib::commands {
namespace {

using nlohmann::json;
using tovra::shell::Reply;
using tovra::test_support::FakeApp;

struct Counter {
    int calls = 0;
};

Result add(Counter& counter, std::uint64_t a, std::optional<std::uint64_t> b) {
    ++counter.calls;
    return a + b.value_or(0);
}

Result throws(std::string what) {
    throw std::runtime_error(what);
}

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

Table test_table() {
    Table t;
    t.add(sync<&add>("add_numbers", {"counter", "a", "b"}));
    t.add(sync<&throws>("throwing_body", {"what"}));
    t.add(async<&on_runtime>("async_body"));
    t.add(unbuilt<Mode::sync, Counter&, std::string>("not_built_yet", {"counter", "name"},
                                                     "the widget"));
    return t;
}

struct Answer {
    bool taken = false;
    std::optional<Reply> reply;
};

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
    if (out.taken && future.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
        out.reply = future.get();
    return out;
}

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
    auto handler = command_dispatcher(t, &app);
    // Numbers as the page's JSON arrives: parsed, a non-negative integer is unsigned.
    struct Case {
        std::string name;
        tovra::shell::InvokeBody body;
        std::string refusal;  // empty: answered by the body
    };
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
    EXPECT_EQ(counter->calls, 3) << "a refused call never reaches the body";
    EXPECT_EQ(call(handler, "add_numbers", json{{"a", 2u}, {"b", 3u}}).reply->body, "5");
}

TEST(CommandTable, UnbuiltRowsThrowingBodiesAndAsynchronousBodiesAnswerAsErrorsOrFromTheRuntime) {
    const Table t = test_table();
    FakeApp app;
    app.manage(std::make_shared<Counter>());
    auto handler = command_dispatcher(t, &app);

    auto unbuilt_answer = call(handler, "not_built_yet", json{{"name", "w"}});
    ASSERT_TRUE(unbuilt_answer.reply);
    EXPECT_EQ(unbuilt_answer.reply->kind, Reply::Kind::error);
    EXPECT_EQ(json::parse(unbuilt_answer.reply->body),
              (json{{"code", "not_available"}, {"detail", "the widget is not built yet"}}));
    // Its parameters are still read as declared.
    EXPECT_EQ(call(handler, "not_built_yet", json::object()).reply->kind, Reply::Kind::refusal);

    auto thrown = call(handler, "throwing_body", json{{"what", "boom"}});
    ASSERT_TRUE(thrown.reply);
    EXPECT_EQ(json::parse(thrown.reply->body), (json{{"code", "internal"}, {"detail", "boom"}}));

    auto later = call(handler, "async_body", json::object());
    ASSERT_TRUE(later.reply);
    EXPECT_EQ(later.reply->kind, Reply::Kind::ok);
    EXPECT_NE(json::parse(later.reply->body), thread_text());
}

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
    EXPECT_EQ(call(handler, "add_numbers", json{{"a", 1u}}, &named).reply->body, "1");
    EXPECT_EQ(fallback_counter->calls, 1);
    EXPECT_EQ(named_counter->calls, 1);
}

}  // namespace
}  // namespace tovra_app_lib::commands
