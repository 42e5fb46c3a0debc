/*
 * Checks parse_manifest on manifest JSON texts. Branches must come back in document order with all
 * seven fields, and unknown keys are skipped even when their values repeat keys or nest very
 * deeply. Every fault, whether a repeated key in a branch or at the top, a missing or mistyped
 * field, a wrong container, trailing content, a byte order mark or invalid UTF-8, must be a
 * Json-kind error whose message starts with a fixed prefix.
 */
#include "tovra/firmware/models.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovra::firmware {
namespace {

// Builds a branch object with every field. extra is spliced in before the closing brace, so it has
// to start with a comma.
std::string branch(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","name":"Stable","description_en":"Fixes","description_fi":"Korjauksia",)"
           R"("description_de":"Fehlerbehebungen","latest_version":"3.4.0",)"
           R"("firmware_path":"hqz703/)" +
           id + R"(.bin")" + extra + "}";
}

TEST(Manifest, ReadsBranchesInOrderAndIgnoresOtherKeys) {
    // White space before and after the document is accepted. The ignored "notes" value repeats key
    // "a" and still parses, so the test expects repeated keys to be refused only where the
    // manifest reads them.
    const std::string text = " \n{\"schema\":2,\"branches\":[" +
                             branch("stable", R"(,"notes":{"a":1,"a":2})") + "," + branch("beta") +
                             "],\"extra\":[1,2]}\r\n\t";
    const auto m = parse_manifest(text);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->branches.size(), 2U);
    // Aggregate order of Branch: id, name, the three descriptions, latest_version, firmware_path.
    EXPECT_EQ(m->branches[0], (Branch{"stable", "Stable", "Fixes", "Korjauksia", "Fehlerbehebungen",
                                      "3.4.0", "hqz703/stable.bin"}));
    EXPECT_EQ(m->branches[1].id, "beta");

    const auto empty = parse_manifest(R"({"branches":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->branches.empty());
}

TEST(Manifest, EveryFaultIsAJsonError) {
    const std::string ok = branch("stable");
    struct Case {
        const char* what;
        std::string text;
        std::string detail;  // the message after "failed to parse JSON: ", or empty: any
    };
    std::string no_path = ok;
    // This cuts from firmware_path to the end and closes the object with "}", which relies on
    // firmware_path being the last field that branch() writes.
    no_path.replace(no_path.find(R"(,"firmware_path")"), std::string::npos, "}");
    std::string number_path = ok;
    // 19 is the length of the quoted path: 17 characters plus the two quotes. Replacing it with 42
    // leaves a number where a string is expected.
    number_path.replace(number_path.find(R"("hqz703/stable.bin")"), 19, "42");
    // An empty detail accepts any non-empty text after the prefix. The expected texts are compared
    // exactly, backticks included.
    const Case cases[] = {
        {"repeated branch key", "{\"branches\":[" + branch("a", R"(,"id":"b")") + "]}",
         "duplicate field `id`"},
        {"repeated branches key", "{\"branches\":[],\"branches\":[" + ok + "]}",
         "duplicate field `branches`"},
        {"no firmware_path", "{\"branches\":[" + no_path + "]}", "missing field `firmware_path`"},
        {"firmware_path a number", "{\"branches\":[" + number_path + "]}",
         "invalid type: integer `42`, expected a string"},
        {"no branches", R"({"other":[]})", "missing field `branches`"},
        {"branches an object", R"({"branches":{}})",
         "invalid type: map, expected a sequence of branches"},
        {"branch a string", R"({"branches":["x"]})",
         "invalid type: a string, expected a branch object"},
        {"top an array", R"([{"branches":[]}])",
         "invalid type: sequence, expected a manifest object"},
        {"two values", R"({"branches":[]} {})", ""},
        {"trailing comma", R"({"branches":[],})", ""},
        {"empty body", "", ""},
        {"cut short", R"({"branches":[)", ""},
        {"byte order mark", "\xEF\xBB\xBF{\"branches\":[]}",
         "byte order mark before the JSON value"},
        {"invalid UTF-8 in a string", "{\"branches\":[],\"x\":\"\xFF\"}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto m = parse_manifest(c.text);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind, FirmwareError::Kind::Json);
        const std::string prefix = "failed to parse JSON: ";
        const auto text = m.error().message();
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        if (c.detail.empty())
            EXPECT_GT(text.size(), prefix.size());
        else
            EXPECT_EQ(text.substr(prefix.size()), c.detail);
    }
}

TEST(Manifest, DeepNestingInAnIgnoredKeyIsHandled) {
    // 100,000 nested arrays sit under an ignored key, and the parse must still succeed.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const auto m = parse_manifest(R"({"branches":[],"x":)" + deep + "}");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->branches.empty());
}

}  // namespace
}  // namespace tovra::firmware
