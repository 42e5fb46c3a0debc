// The shell's reading of a command request's JSON body: syntax, the nesting bound and the keys
// an object gives twice.
#include "tovra/shell/request_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra::shell {
namespace {

std::expected<ParsedArguments, std::string> parse(const std::string& text) {
    return parse_arguments(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), "cmd");
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(RequestBody, NestingUpToTheBoundIsReadAndDeeperIsRefused) {
    const std::string refusal =
        "invalid_argument: the JSON argument for command cmd nests deeper than 256 levels";
    auto at_bound = parse(nested(max_argument_depth));
    ASSERT_TRUE(at_bound) << at_bound.error();
    EXPECT_EQ(at_bound->value.dump().size(), 2 * max_argument_depth);
    for (std::size_t depth : {max_argument_depth + 1, std::size_t{100000}}) {
        SCOPED_TRACE(depth);
        auto r = parse(nested(depth));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), refusal);
    }
    // Objects count as arrays do; a deep body cut short is still the nesting refusal.
    std::string objects;
    for (std::size_t i = 0; i <= max_argument_depth; ++i) objects += "{\"a\":";
    EXPECT_EQ(parse(objects).error(), refusal);
}

TEST(RequestBody, SyntaxErrorsKeepTheirRefusal) {
    using namespace std::string_literals;
    // A raw NUL anywhere is refused, also after a whole value and before a body nested too deep.
    for (const std::string& text :
         {""s, "{"s, "{\"a\":NaN}"s, "{\"a\":Infinity}"s, "{\"a\":\"\xff\"}"s, "{} {}"s,
          "{\"a\":1,}"s, "\0"s, "{\"a\":1}\0{\"a\":2} garbage"s, "{\"a\":\"x\0y\"}"s,
          "1\0"s + std::string(max_argument_depth + 1, '[')}) {
        SCOPED_TRACE(text);
        auto r = parse(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid JSON argument for command cmd");
    }
}

TEST(RequestBody, KeysGivenTwiceAreNotedWithTheirPathAtAnyDepth) {
    struct Case {
        std::string text;
        std::vector<std::string> duplicates;
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"c":[1,{"d":2}]}})", {}},
        {R"({"a":1,"a":2})", {"/a"}},
        {R"({"a":1,"a":2,"a":3})", {"/a"}},
        {R"({"p":[{"id":"x"},{"id":"y","id":"z"}]})", {"/p/1/id"}},
        {R"({"p":[[],[{"k/~":1,"k/~":2}]]})", {"/p/1/0/k~1~0"}},
        {R"({"x":{"s":1,"s":2},"y":{"s":1},"x":{}})", {"/x/s", "/x"}},
        // Equal keys in sibling objects are no duplicates.
        {R"([{"a":1},{"a":1}])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse(c.text);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->duplicate_keys, c.duplicates);
        EXPECT_EQ(r->value, nlohmann::json::parse(c.text));
    }
}

}  // namespace
}  // namespace tovra::shell
