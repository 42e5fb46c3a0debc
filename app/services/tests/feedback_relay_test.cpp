// send_feedback through the command table against the HTTPS test host as the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/table.hpp"
#include "services/commands.hpp"
#include "services/feedback.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/test_support/fake_app.hpp"

namespace tovra_app_lib::report {
namespace {

using json = nlohmann::json;
using tovra::shell::Reply;
using namespace std::chrono_literals;

// Each test gets a fresh HTTPS test host and a FakeApp whose managed RelaySource posts to the
// host's /relay path and trusts the host's CA file. Tests call use() again to try another URL,
// another trust or other limits.
class FeedbackRelay : public ::testing::Test {
  protected:
    static constexpr const char* path = "/relay";

    void SetUp() override { use(RelaySource{host.base() + path, host.ca_file()}); }
    // Builds a new FakeApp so that the source just given is the one send_feedback finds. The
    // previous app and what it managed are dropped.
    void use(RelaySource source) {
        app = std::make_unique<tovra::test_support::FakeApp>();
        app->manage(std::make_shared<RelaySource>(std::move(source)));
    }

    Reply send(json args) {
        // The static lambda runs once, so every test in the fixture shares one table.
        // register_commands fills that table with the services' commands, send_feedback among
        // them.
        static const commands::Table table = [] {
            commands::Table t;
            services::register_commands(t);
            return t;
        }();
        // The resolver may run on another thread. Shared ownership keeps the promise alive for
        // whichever side finishes last.
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        tovra::shell::Invoke invoke{
            "send_feedback", std::move(args),
            tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
        // dispatch only takes the invoke. The reply comes back through the resolver, so send
        // blocks on the future, with the wait bounded at 60 s.
        EXPECT_TRUE(commands::dispatch(table, *app, invoke));
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
        return future.get();
    }
    // The blanks around name, email and message show up trimmed in the relayed body. A non-null
    // attachment is added under "attachment" as given.
    static json req(json attachment = nullptr) {
        json r{{"name", " Ann "}, {"email", "\tann@example.fi "}, {"message", "It hums.\n"}};
        if (!attachment.is_null()) r["attachment"] = std::move(attachment);
        return json{{"req", std::move(r)}};
    }
    // Expects an error reply and parses its body as the {"code", "detail"} object the tests
    // compare.
    static json error(const Reply& r) {
        EXPECT_EQ(r.kind, Reply::Kind::error) << r.body;
        return json::parse(r.body);
    }

    // Members are destroyed in reverse order, so app, with its relay source, goes before the host.
    tovra::https_host::Host host;
    std::unique_ptr<tovra::test_support::FakeApp> app;
};

// A 204 answer gives an ok reply whose body is "null". The subject and the "From: Ann" line are
// built from the trimmed name, and the trailing newline of the message is dropped.
TEST_F(FeedbackRelay, PostsTheCompactBodyWithTypeAndAgent) {
    host.put_status(path, "204");
    auto r = send(req());
    EXPECT_EQ(r.kind, Reply::Kind::ok) << r.body;
    EXPECT_EQ(r.body, "null");
    auto got = host.recorded(path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].query, "");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(got[0].header("User-Agent"), "tovra-app/1.5.0 (linux)");
    // No "attachment" key without one.
    EXPECT_EQ(got[0].body, R"({"email":"ann@example.fi","subject":"Tovra App Feedback from Ann",)"
                           R"("message":"From: Ann\n\nIt hums."})");

    // The attachment's name and text go exactly as received, trailing blanks included.
    const std::string data = std::string(273067, 'A') + "=\r\n ";
    // The trailing "\r\n " is not counted, so this is 273067 'A' plus one '='. That estimates to
    // 204800 bytes, exactly the size limit, so the request is sent.
    r = send(req(json{{"name", " crash.log"}, {"data_base64", data}}));
    EXPECT_EQ(r.kind, Reply::Kind::ok) << r.body;
    // recorded accumulates across sends, so the second POST is got[1].
    got = host.recorded(path);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].body, R"({"email":"ann@example.fi","subject":"Tovra App Feedback from Ann",)"
                           R"("message":"From: Ann\n\nIt hums.","attachment":{"name":" crash.log",)"
                           R"("content_type":"text/plain","data_base64":")" +
                               std::string(273067, 'A') + R"(=\r\n "}})");
}

TEST_F(FeedbackRelay, RefusalsBeforeSendingReachNoRelay) {
    // 273068 characters estimate to 68267 × 3 = 204801 bytes, one over the limit, so the request
    // is refused before any network use.
    auto e = error(send(req(json{{"name", "x"}, {"data_base64", std::string(273068, 'A')}})));
    EXPECT_EQ(e, json::parse(R"({"code":"invalid_argument","detail":"attachment: 204801 bytes"})"));
    // Name, email and message are all bad here, yet only "name: empty" is reported: the checks
    // stop at the first failure.
    auto blank = req();
    blank["req"]["name"] = "  ";
    blank["req"]["email"] = "nope";
    blank["req"]["message"] = "";
    e = error(send(blank));
    EXPECT_EQ(e["detail"], "name: empty");
    // A "req" that is not an object is the shell's argument error.
    auto r = send(json{{"req", "hello"}});
    // Argument decoding fails in the shell, which gives a refusal rather than an error reply with
    // a code.
    ASSERT_EQ(r.kind, Reply::Kind::refusal);
    EXPECT_EQ(r.body,
              "invalid args `req` for command `send_feedback`: invalid type: string \"hello\", "
              "expected struct FeedbackRequest");
    // None of the three refused requests produced a POST at the host.
    EXPECT_EQ(host.requests("POST", path), 0);
}

TEST_F(FeedbackRelay, RelayAnswers) {
    // A status string may carry header lines after a newline. An empty code means success is
    // expected.
    struct Case {
        std::string status, body, code;
        json detail;
    };
    // Only a JSON object whose "error" is a string supplies the detail. A numeric error, plain
    // text or an empty body falls back to the status code and its reason phrase.
    const std::vector<Case> cases{
        {"200", "whatever", "", nullptr},
        {"400\nContent-Type: application/json", R"({"error":"message too short"})",
         "report_rejected", "message too short"},
        {"400\nContent-Type: application/json", R"({"error":400})", "report_rejected",
         "400 Bad Request"},
        {"400", "Bad request, friend", "report_rejected", "400 Bad Request"},
        {"503", "", "report_rejected", "503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        // Each case replaces the previous answer configured for the path.
        host.put_status(path, c.status, c.body);
        auto r = send(req());
        if (c.code.empty()) {
            EXPECT_EQ(r.kind, Reply::Kind::ok) << r.body;
            continue;
        }
        auto e = error(r);
        EXPECT_EQ(e["code"], c.code) << c.status;
        EXPECT_EQ(e["detail"], c.detail) << c.status;
    }
}

// A refusal's body is read up to the limit; past it the status alone tells the refusal. An
// interim answer before the real one is skipped.
TEST_F(FeedbackRelay, RefusalBodiesPastTheLimitAreLeftUnread) {
    // With max_answer at 64, padded(n) pads the refusal JSON with spaces to exactly n bytes. At 64
    // bytes the body is read and its "error" used; at 65 only the status is used.
    RelaySource small{host.base() + path, host.ca_file()};
    small.max_answer = 64;
    use(small);
    const std::string answer = R"({"error":"message too short"})";
    auto padded = [&](std::size_t size) { return answer + std::string(size - answer.size(), ' '); };
    auto detail = [&] { return error(send(req()))["detail"]; };
    host.put_status(path, "400", padded(64));
    EXPECT_EQ(detail(), "message too short");
    host.put_status(path, "400", padded(65));
    EXPECT_EQ(detail(), "400 Bad Request");
    // The same two outcomes are expected again after put_without_length.
    host.put_without_length(path, "");
    host.put_status(path, "400", padded(65));
    EXPECT_EQ(detail(), "400 Bad Request");
    host.put_status(path, "400", padded(64));
    EXPECT_EQ(detail(), "message too short");

    // The 103 goes out first; the detail still comes from the 400 answer configured before it.
    host.put_interim(path, "103");
    EXPECT_EQ(detail(), "message too short");
    host.put_status(path, "204");
    EXPECT_EQ(send(req()).kind, Reply::Kind::ok);
}

TEST_F(FeedbackRelay, UnreachableUntrustedPlainOrStalledRelaysFail) {
    // Requires the code report_failed and returns the detail if it is a string, otherwise "". The
    // tests only require a non-empty detail.
    auto failed = [&](const Reply& r) {
        auto e = error(r);
        EXPECT_EQ(e["code"], "report_failed");
        return e["detail"].is_string() ? e["detail"].get<std::string>() : std::string();
    };
    // Port 1 on loopback is used as an unreachable address.
    use(RelaySource{"https://127.0.0.1:1/", host.ca_file()});
    EXPECT_FALSE(failed(send(req())).empty());
    use(RelaySource{"http://127.0.0.1:" + std::to_string(host.port()) + path, host.ca_file()});
    EXPECT_FALSE(failed(send(req())).empty());
    use(RelaySource{host.base() + path});  // the system's trust: the test CA is unknown
    EXPECT_FALSE(failed(send(req())).empty());
    EXPECT_EQ(host.requests("POST", path), 0);

    // The whole exchange is bounded (30 s, shrunk here).
    constexpr auto limit = 1500ms;
    // The fourth argument is the total limit for the exchange. The host is then held, so the
    // request cannot finish before that limit.
    use(RelaySource{host.base() + path, host.ca_file(), 10s, limit});
    host.put_status(path, "204");
    host.hold(true);
    const auto start = std::chrono::steady_clock::now();
    auto r = send(req());
    const auto took = std::chrono::steady_clock::now() - start;
    // Released only after the reply, so the request stays held for the whole measured time.
    host.hold(false);
    EXPECT_NE(failed(r).find("timed out"), std::string::npos) << r.body;
    // The limit must be reached, and the failure must come well within ten times it, between 1.5 s
    // and 15 s.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit * 10);
}

}  // namespace
}  // namespace tovra_app_lib::report
