#include "tovra/shell/startup_trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tovra::shell::StartupStep;

std::vector<StartupStep> written;

TEST(StartupTrace, KeepsStepsUntilAWriterThenWritesThemAsTheyCome) {
    tovra::shell::startup_step("first");
    tovra::shell::startup_step("second");
    auto pending = tovra::shell::pending_startup_steps();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_STREQ(pending[0].name, "first");
    EXPECT_LE(pending[0].since_start, pending[1].since_start);
    // This test runs well after the process started, and well before a day has passed.
    EXPECT_GT(pending[0].since_start.count(), 0);
    EXPECT_LT(pending[0].since_start, std::chrono::hours(24));

    tovra::shell::write_startup_steps([](const StartupStep& s) { written.push_back(s); });
    EXPECT_TRUE(tovra::shell::pending_startup_steps().empty());
    tovra::shell::startup_step("third");
    std::vector<std::string> names;
    for (const auto& s : written) names.emplace_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));

    // Without a writer nothing more is kept or written.
    tovra::shell::write_startup_steps(nullptr);
    tovra::shell::startup_step("fourth");
    EXPECT_EQ(written.size(), 3u);
    EXPECT_TRUE(tovra::shell::pending_startup_steps().empty());
}

}  // namespace
