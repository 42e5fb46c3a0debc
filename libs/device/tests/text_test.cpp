/*
 * Checks the text helpers on Unicode input: trimming white space, counting scalar values rather
 * than bytes, UTF-8 validity, and the quoted debug form with its escapes.
 */
#include "tovra/device/text.hpp"

#include <gtest/gtest.h>

namespace tovra::device::text {
namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(trim(" \t a b \n"), "a b");
    EXPECT_EQ(trim("\u00a0\u3000x\u2003"), "x");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xff "), "\xff");  // an invalid byte is kept
}

TEST(Text, CountsScalarValues) {
    EXPECT_EQ(count_chars(""), 0U);
    EXPECT_EQ(count_chars("äöü"), 3U);
    // Five bytes here (one ASCII, four for the emoji) count as two scalar values.
    EXPECT_EQ(count_chars("a\U0001F600"), 2U);
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8("aä\U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));              // cut short
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Text, QuotedDebugForm) {
    EXPECT_EQ(debug_quoted("   "), "\"   \"");
    EXPECT_EQ(debug_quoted("a\"b\\c"), R"("a\"b\\c")");
    // The explicit length of 5 keeps the embedded NUL, which a plain literal would end the string
    // at.
    EXPECT_EQ(debug_quoted(std::string("\n\r\t\0x", 5)), R"("\n\r\t\0x")");
    EXPECT_EQ(debug_quoted("\x01\u200b"), R"("\u{1}\u{200b}")");
    EXPECT_EQ(debug_quoted("Bässe"), "\"Bässe\"");
}

}  // namespace
}  // namespace tovra::device::text
