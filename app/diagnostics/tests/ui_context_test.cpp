// set_ui_context through the command table, its body read by the shell's own request parse.
#include "diagnostics/ui_context.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <span>
#include <string>

#include "commands/table.hpp"
#include "diagnostics/commands.hpp"
#include "tovra/shell/request_body.hpp"
#include "tovra/test_support/fake_app.hpp"

namespace tovra_app_lib {
namespace {

using tovra::shell::Reply;

// Runs one set_ui_context request the way the shell would: the command table is built once on
// first use, the body goes through the shell's request parse, which records repeated keys, and a
// parse failure becomes a refusal without any dispatch.
Reply send(tovra::shell::AppHandle& app, const std::string& body) {
    static const commands::Table table = [] {
        commands::Table t;
        diagnostics::register_commands(t);
        return t;
    }();
    auto parsed = tovra::shell::parse_arguments(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
        "set_ui_context");
    if (!parsed) return Reply{Reply::Kind::refusal, parsed.error()};
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    // The resolver fulfils the shared promise, so answer.get() blocks until the command replies.
    tovra::shell::Invoke call{
        "set_ui_context", std::move(parsed->value),
        tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
    // The recorded duplicate keys go along with the call so the command can refuse them.
    call.duplicate_keys = std::move(parsed->duplicate_keys);
    EXPECT_TRUE(commands::dispatch(table, app, call));
    return answer.get();
}

TEST(UiContextCommand, AKeyGivenTwiceIsRefusedAndTheStoredContextStays) {
    tovra::test_support::FakeApp app;
    // Stores a first context whose device and firmware are absent.
    auto stored = send(app, R"({"context":{"screen":"home","recent":["home"],"locale":"en"}})");
    ASSERT_EQ(stored.kind, Reply::Kind::ok) << stored.body;
    const UiContext before{"home", {"home"}, "en", std::nullopt, std::nullopt};
    ASSERT_EQ(try_copy_ui_context(), before);

    // A repeat inside the context, a repeat of a key first given as null, and a repeat of the
    // top-level context key must each name that key in the refusal.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"context":{"screen":"eq","screen":"home","recent":[],"locale":"en"}})", "screen"},
        {R"({"context":{"screen":"eq","recent":[],"locale":"en","device":null,"device":"x"}})",
         "device"},
        {R"({"context":{"screen":"eq","recent":[],"locale":"en"},"context":{"screen":"a"}})",
         "context"},
    };
    for (const auto& [body, key] : cases) {
        SCOPED_TRACE(body);
        auto r = send(app, body);
        EXPECT_EQ(r.kind, Reply::Kind::refusal);
        EXPECT_EQ(r.body, std::string("invalid args `context` for command `set_ui_context`: "
                                      "duplicate field `") +
                              key + "`");
        // Refused requests leave the earlier context in place.
        EXPECT_EQ(try_copy_ui_context(), before);
    }
}

}  // namespace
}  // namespace tovra_app_lib
