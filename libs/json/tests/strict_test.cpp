/*
 * Checks the strict JSON readers against a table of texts. Both `read`, which builds a value, and
 * `read_sax`, which feeds events to a handler, must accept only one whole JSON document with
 * nothing but white space around it. Both must refuse any raw NUL byte by its offset. Accepted
 * texts must equal what `nlohmann::json::parse` gives, and refused ones must carry the expected
 * fragment in their error. A second case checks that a key repeated in one object is refused only
 * when `ReadOptions` asks for it.
 */
#include "tovra/json/strict.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tovra::json::read;
using tovra::json::read_sax;
using tovra::json::ReadOptions;

using namespace std::string_literals;

// Takes every event; only a parse error stops it.
struct Accept final : nlohmann::json_sax<nlohmann::json> {
    // Every event returns true so the parse runs on, and a false result from `read_sax` can then
    // come only from `parse_error`.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false stops the parse, so a malformed text shows up as a false value inside a
    // `read_sax` result that holds no error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

struct Case {
    std::string text;
    std::string refusal;  // empty: accepted; else a part of the refusal text
};

// NUL offsets count bytes from the start of the text. In `{"a": 1}` the object takes indices 0 to
// 7, so a NUL after it is at 8, and two spaces before it move it to 10. In `{"a": "x\0y"}` the raw
// NUL follows x at index 8 and is refused even inside a string.
const Case cases[] = {
    {R"({"a": [1, "x"]})", ""},
    {" \t\r\n{\"a\": 1} \t\r\n", ""},
    {"[]", ""},
    {"7", ""},
    {R"({"a": "\u0000"})", ""},  // an escaped NUL is a character of the string, not the end
    {"{\"a\": 1}\0"s, "NUL byte at offset 8"},
    {"{\"a\": 1}\0{\"b\": 2}"s, "NUL byte at offset 8"},
    {"{\"a\": 1}  \0"s, "NUL byte at offset 10"},
    {"\0{\"a\": 1}"s, "NUL byte at offset 0"},
    {"{\"a\": \"x\0y\"}"s, "NUL byte at offset 8"},
    {R"({"a": 1} x)", "parse error"},
    {R"({"a": 1}{"b": 2})", "parse error"},
    {R"({"a": 1},)", "parse error"},
    {"", "parse error"},
    {"  ", "parse error"},
    {R"({"a": )", "parse error"},
};

TEST(StrictJson, WholeDocumentOnly) {
    for (const auto& c : cases) {
        // Prints the text with its escapes, so NUL cases that look alike in a log can be told
        // apart.
        SCOPED_TRACE(testing::PrintToString(c.text));
        auto value = read(c.text);
        Accept acceptor;
        auto sax = read_sax(c.text, acceptor);
        if (c.refusal.empty()) {
            ASSERT_TRUE(value.has_value()) << value.error();
            EXPECT_EQ(*value, nlohmann::json::parse(c.text));
            ASSERT_TRUE(sax.has_value()) << sax.error();
            EXPECT_TRUE(*sax);
            continue;
        }
        ASSERT_FALSE(value.has_value());
        EXPECT_NE(value.error().find(c.refusal), std::string::npos) << value.error();
        // The SAX form refuses the same texts: the NUL by its own text, the rest in the parse.
        EXPECT_TRUE(!sax.has_value() || !*sax);
        // For a NUL the SAX form must refuse with an error equal to the whole refusal text, such
        // as "NUL byte at offset 8". Other refusals may come back either as an error or as a false
        // result.
        if (c.refusal.starts_with("NUL")) {
            ASSERT_FALSE(sax.has_value());
            EXPECT_EQ(sax.error(), c.refusal);
        }
    }
}

TEST(StrictJson, RepeatedKeysOnlyWhenAsked) {
    // b appears twice in the outer object's value, with values 1 and 3. The b inside c belongs to
    // its own object and does not count as a repeat.
    const std::string twice = R"({"a": {"b": 1, "c": {"b": 2}, "b": 3}, "d": 4})";
    ASSERT_TRUE(read(twice).has_value());
    auto refused = read(twice, ReadOptions{.refuse_repeated_keys = true});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "duplicate field `b`");
    // The same key in sibling objects is no repeat.
    EXPECT_TRUE(read(R"([{"a": 1}, {"a": 2}])", ReadOptions{.refuse_repeated_keys = true}));
    // Turning the option on leaves the NUL check in force, so the trailing NUL is still refused.
    EXPECT_FALSE(read("{\"a\": 1}\0"s, ReadOptions{.refuse_repeated_keys = true}));
}

}  // namespace
