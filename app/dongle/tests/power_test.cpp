#include "dongle/power.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tovra/bluez_rig/logind.hpp"
#include "tovra/log/log.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::dongle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovra::bluez_rig::Inhibitor;
using Inhibitors = std::vector<Inhibitor>;

const Inhibitor ours{"idle:sleep", "Tovra App", "Dongle firmware update", "block"};

// Sets PATH for one test; nothing else runs threads that read the environment meanwhile.
class PathScope {
  public:
    explicit PathScope(const std::string& path)
        : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathScope() { ::setenv("PATH", old_.c_str(), 1); }

  private:
    std::string old_;
};

// The child was reaped: it is no child of ours any more and no process at all.
bool reaped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) < 0;
}

class KeepAwakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = tovra::bluez_rig::Logind::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        logind = std::move(*started);
    }
    std::unique_ptr<tovra::bluez_rig::Logind> logind;
};

constexpr const char* not_blocked = "sleep is not blocked during the update";

TEST_F(KeepAwakeTest, HoldsTheIdleAndSleepLockWhileItLives) {
    tovra::log::Capture capture;
    pid_t pid = -1;
    {
        auto awake = KeepAwake::start();
        ASSERT_TRUE(awake.pid().has_value());
        pid = *awake.pid();
        EXPECT_TRUE(
            logind->wait_inhibitors([](const Inhibitors& l) { return l == Inhibitors{ours}; }));
        // Moving it keeps the one lock.
        KeepAwake moved = std::move(awake);
        EXPECT_FALSE(awake.pid().has_value());
        EXPECT_EQ(logind->inhibitors(), Inhibitors{ours});
    }
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(logind->wait_inhibitors([](const Inhibitors& l) { return l.empty(); }));
    // Its end at the release is no failure.
    EXPECT_TRUE(capture.matching(not_blocked).empty());
}

// The inhibitor started but holds nothing: it ended by itself before the release, and the
// warning says how.
TEST(KeepAwakeEndingEarly, IsReportedWithHowTheInhibitorEnded) {
    struct Case {
        const char* name;
        bool refuse;  // logind refuses the lock, so systemd-inhibit gives up at once
        int kill;     // else the lock is taken and the inhibitor killed with this signal
        const char* error;
    };
    for (const auto& c : {Case{"refused", true, 0, "exited with status 1"},
                          Case{"killed", false, SIGKILL, "ended by signal 9"}}) {
        SCOPED_TRACE(c.name);
        auto started = tovra::bluez_rig::Logind::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        auto& stand_in = **started;
        if (c.refuse) {
            ASSERT_TRUE(stand_in.refuse_inhibit().has_value());
        }
        tovra::log::Capture capture;
        std::optional<KeepAwake> awake(KeepAwake::start());
        ASSERT_TRUE(awake->pid().has_value());
        const pid_t pid = *awake->pid();
        if (c.kill) {
            ASSERT_TRUE(stand_in.wait_inhibitors(
                [](const Inhibitors& l) { return l == Inhibitors{ours}; }));
            EXPECT_TRUE(capture.matching(not_blocked).empty());
            ::kill(pid, c.kill);
        }
        ASSERT_TRUE(tovra::test_support::wait_until(
            [&] { return !capture.matching(not_blocked).empty(); }));
        const auto records = capture.matching(not_blocked);
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].level, tovra::log::Level::warn);
        EXPECT_EQ(records[0].field("program"), "systemd-inhibit");
        EXPECT_EQ(records[0].field("error"), c.error);
        EXPECT_TRUE(stand_in.wait_inhibitors([](const Inhibitors& l) { return l.empty(); }));
        awake.reset();
        EXPECT_TRUE(reaped(pid));
        EXPECT_EQ(capture.matching(not_blocked).size(), 1U);
    }
}

TEST_F(KeepAwakeTest, AChildThatIgnoresEndOfFileIsKilled) {
    // A "cat" that never ends by itself (it goes when its parent is gone, so no stray process
    // outlives the test).
    tovra::test_support::TempDir dir;
    const auto cat = dir.path / "cat";
    std::ofstream(cat) << "#!/bin/sh\nparent=$PPID\n"
                          "while kill -0 \"$parent\" 2>/dev/null; do sleep 0.05; done\n";
    std::filesystem::permissions(cat, std::filesystem::perms::owner_all);
    PathScope path(dir.path.string() + ":" + std::getenv("PATH"));

    tovra::log::Capture capture;
    auto awake = std::make_unique<KeepAwake>(KeepAwake::start());
    ASSERT_TRUE(awake->pid().has_value());
    const pid_t pid = *awake->pid();
    ASSERT_TRUE(logind->wait_inhibitors([](const Inhibitors& l) { return l == Inhibitors{ours}; }));
    const auto start = Clock::now();
    awake.reset();
    const auto took = Clock::now() - start;
    // 50 questions 10 ms apart, then the kill.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(logind->wait_inhibitors([](const Inhibitors& l) { return l.empty(); }));
    EXPECT_TRUE(capture.matching(not_blocked).empty());  // killed by the release: no failure
}

TEST(KeepAwakeWithoutInhibit, WarnsOnceAndHoldsNothing) {
    tovra::test_support::TempDir empty;
    tovra::log::Capture capture;
    std::optional<KeepAwake> awake;
    {
        PathScope path(empty.path.string());
        awake.emplace(KeepAwake::start());
    }
    EXPECT_FALSE(awake->pid().has_value());
    const auto records = capture.matching(not_blocked);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, tovra::log::Level::warn);
    EXPECT_EQ(records[0].field("program"), "systemd-inhibit");
    EXPECT_EQ(records[0].field("error"), std::string(std::strerror(ENOENT)));
    const auto start = Clock::now();
    awake.reset();
    // No child to wait for: nothing like the half second of a release.
    EXPECT_LT(Clock::now() - start, 100ms);
    EXPECT_EQ(capture.matching(not_blocked).size(), 1U);
}

}  // namespace
}  // namespace tovra_app_lib::dongle
