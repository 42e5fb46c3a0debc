// Checks the shared test rules (cmake/tovra.cmake): every ENV entry of tovra_test reaches the
// test, not only the first, values with spaces stay whole, and generator expressions are expanded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

TEST(TestRules, EveryEnvironmentEntryReachesTheTest) {
    EXPECT_EQ(env("TOVRA_RULES_FIRST"), "1");
    EXPECT_EQ(env("TOVRA_RULES_SECOND"), "two words");
    EXPECT_EQ(env("TOVRA_RULES_THIRD"), "c=3");
    const std::string self = env("TOVRA_RULES_SELF");
    EXPECT_TRUE(std::filesystem::is_regular_file(self)) << self;
}

}  // namespace
