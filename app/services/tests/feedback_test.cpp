// Feedback reports: the checks, the estimate and the body as pure functions.
#include "services/feedback.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovra_app_lib::report {
namespace {

using json = nlohmann::json;

// Builds a request with no attachment. The check and payload tests add one where they need it.
FeedbackRequest form(std::string name, std::string email, std::string message) {
    return FeedbackRequest{std::move(name), std::move(email), std::move(message), std::nullopt};
}

// Expects check to fail and returns the error as JSON. If check passes, it returns a null json, so
// the caller's comparison fails too.
json error_of(const FeedbackRequest& r) {
    auto c = check(r);
    EXPECT_FALSE(c.has_value());
    return c ? json() : c.error().to_json();
}

TEST(FeedbackReader, KeysAndTypes) {
    // Unknown keys such as "extra" are ignored, and an "attachment" of null reads the same as
    // none.
    auto ok = read_request(
        json::parse(R"({"name":"A","email":"a@b.c","message":"m","extra":1,"attachment":null})"));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_FALSE(ok->attachment);
    // An empty attachment name passes the reader; only types and required keys are enforced here.
    ok = read_request(json::parse(
        R"({"name":"A","email":"e","message":"m","attachment":{"name":"","data_base64":"QQ=="}})"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->attachment->data_base64, "QQ==");
    const std::vector<std::pair<std::string, std::string>> refused{
        {R"({"email":"e","message":"m"})", "missing field `name`"},
        {R"({"name":"A","email":5,"message":"m"})", "invalid type: integer `5`, expected a string"},
        {R"({"name":"A","email":"e"})", "missing field `message`"},
        {R"({"name":"A","email":"e","message":"m","attachment":"x"})",
         "invalid type: string \"x\", expected struct FeedbackAttachment"},
        {R"({"name":"A","email":"e","message":"m","attachment":{"name":"f"}})",
         "missing field `data_base64`"},
        {R"([1])", "invalid type: sequence, expected struct FeedbackRequest"},
    };
    for (const auto& [text, reason] : refused) {
        auto r = read_request(json::parse(text));
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), reason) << text;
    }
}

// Trimming follows Unicode white space, so U+0085, U+2028 and U+2029 go too. Multi-byte letters
// such as "é" are left whole.
TEST(FeedbackChecks, UnicodeWhiteSpaceTrimming) {
    // U+00A0, U+2003, U+3000 and U+0085 are white space; U+200B (zero width space) is not.
    EXPECT_EQ(trim("\u00a0\u2003 a b\t\u3000\n\u0085"), "a b");
    EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b");
    // trim_end keeps the leading blanks and the '=', and removes only the trailing ones.
    EXPECT_EQ(trim_end("  ab= \r\n"), "  ab=");
    EXPECT_EQ(trim("\u2028\u2029"), "");
    EXPECT_EQ(trim("é"), "é");
}

TEST(FeedbackChecks, EmailPlausibility) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"anna@example.fi", true},
        {"  anna@example.fi \u00a0", true},
        {"anna@examplefi", false},
        {"@example.fi", false},
        {"an.na@examplefi", false},
        {"an na@example.fi", false},
        {"anna@exa\u2003mple.fi", false},
        {"anna@x@y.z", true},
        {"a@.", true},
        {"a@b.", true},
        {"", false},
        {"plain", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(valid_email(text), valid) << text;
}

TEST(FeedbackChecks, RunInOrderNameEmailMessageAttachment) {
    // The email error has its own code and a null detail; the other checks use invalid_argument
    // with a field detail.
    auto e = error_of(form(" \u3000", "bad", ""));
    EXPECT_EQ(e, json::parse(R"({"code":"invalid_argument","detail":"name: empty"})"));
    e = error_of(form("Ann", "bad", ""));
    EXPECT_EQ(e, json::parse(R"({"code":"report_invalid_email","detail":null})"));
    e = error_of(form("Ann", "a@b.c", " \n "));
    EXPECT_EQ(e, json::parse(R"({"code":"invalid_argument","detail":"message: empty"})"));
    auto r = form("Ann", "a@b.c", "hi");
    r.attachment = FeedbackAttachment{"f", std::string(273068, 'A')};
    e = error_of(r);
    EXPECT_EQ(e, json::parse(R"({"code":"invalid_argument","detail":"attachment: 204801 bytes"})"));
    // One character fewer is 273067, estimated at 204800 bytes: exactly the limit, accepted.
    r.attachment->data_base64.pop_back();
    EXPECT_TRUE(check(r).has_value());
}

TEST(FeedbackChecks, AttachmentEstimate) {
    struct Case {
        std::string text;
        std::int64_t estimate;
    };
    // Every case matches floor(3·L/4) minus up to two trailing '=', with L taken after trailing
    // white space is trimmed. For example, "QUJDRA" gives floor(18/4) = 4, and "=" gives 0 − 1 =
    // −1.
    const std::vector<Case> cases{
        {"", 0},
        {"QQ==", 1},
        {"QUI=", 2},
        {"QUJD", 3},
        {"QUJDRA", 4},     // L mod 4 == 2
        {"QUJDREU", 5},    // L mod 4 == 3
        {"QQ== \r\n", 1},  // trailing blanks do not count
        {"  QUJD", 4},     // leading ones do
        {"QQ===", 1},      // at most two padding characters: 3 * 1 + 1 - 2
        {"=", -1},
        {"==", -1},
        {std::string(273067, 'A'), 204800},
        {std::string(273068, 'A'), 204801},
        // A 204800-byte file's standard base64 ends in one '='.
        {std::string(273067, 'A') + "=", 204800},
    };
    for (const auto& c : cases)
        EXPECT_EQ(estimated_size(c.text), c.estimate)
            << c.text.substr(0, 12) << " " << c.text.size();
    // Padding only estimates below 0, which counts as nothing: accepted.
    auto r = form("Ann", "a@b.c", "hi");
    // "=" estimates at −1 and passes the size check.
    r.attachment = FeedbackAttachment{"f", "="};
    EXPECT_TRUE(check(r).has_value());
}

TEST(FeedbackBody, CompactInTheRelaysOrder) {
    // Name (U+00A0 included), email and message are trimmed at both ends, while inner newlines are
    // kept. The keys are expected in this order, not sorted.
    auto r = form("  Ann Lee\u00a0", " ann@example.fi ", "\n Hello\nthere \n");
    EXPECT_EQ(payload(r).dump(),
              R"({"email":"ann@example.fi","subject":"Tovra App Feedback from Ann Lee",)"
              R"("message":"From: Ann Lee\n\nHello\nthere"})");
    // The attachment's name and data pass through untouched, and content_type text/plain is added.
    r.attachment = FeedbackAttachment{" log.txt ", "QQ==\r\n"};
    EXPECT_EQ(payload(r).dump(),
              R"({"email":"ann@example.fi","subject":"Tovra App Feedback from Ann Lee",)"
              R"("message":"From: Ann Lee\n\nHello\nthere","attachment":)"
              R"({"name":" log.txt ","content_type":"text/plain","data_base64":"QQ==\r\n"}})");
}

TEST(FeedbackOutcome, StatusesAndBodies) {
    // A 2xx status succeeds whatever the body holds.
    EXPECT_TRUE(judge(204, "").has_value());
    EXPECT_TRUE(judge(200, "not json").has_value());
    struct Case {
        long status;
        std::string body;
        std::string detail;
    };
    // A failure is report_rejected. Its detail is the string "error" of a JSON object when
    // present, otherwise the status code with its reason phrase.
    const std::vector<Case> cases{
        {400, R"({"error":"spam filter"})", "spam filter"},
        {400, R"({"error":42})", "400 Bad Request"},
        {400, "<html>no</html>", "400 Bad Request"},
        {400, R"(["error"])", "400 Bad Request"},
        {502, "", "502 Bad Gateway"},
        {429, R"({"detail":"x"})", "429 Too Many Requests"},
    };
    for (const auto& c : cases) {
        auto r = judge(c.status, c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().code, "report_rejected");
        EXPECT_EQ(r.error().detail, c.detail) << c.body;
    }
}

}  // namespace
}  // namespace tovra_app_lib::report
