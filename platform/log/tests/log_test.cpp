/*
 * Tests the logging library: filter parsing and precedence, filter and colour choice from
 * environment variables, log file naming by UTC day, midnight rollover with retention, and
 * behaviour when the writer cannot keep up. Tests that install a subscriber use the LogTest
 * fixture, whose TearDown resets the global state, because install refuses a second subscriber.
 * Console output is checked by pointing descriptor 2 at a file around the code under test. The
 * file tests read the written files back. The flood test makes the log file a FIFO that nobody
 * reads, so the writer stalls and every record must end up either as a whole line or as a dropped
 * count.
 */
#include "tovra/log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tovra/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovra::log::Filter;
using tovra::log::Level;

namespace {

using tovra::test_support::read_all;
using tovra::test_support::TempDir;

// Pads with a single literal zero, so it is only right for days 1 to 9; fmt_day(4) gives
// "tovra-app.2024-01-04.log", which follows the same naming as the files the logger writes, so
// retention treats these files as old logs.
std::string fmt_day(int day) {
    return "tovra-app.2024-01-0" + std::to_string(day) + ".log";
}

class LogTest : public ::testing::Test {
  protected:
    // Without this reset the next test's install would answer already_installed and keep this
    // test's subscriber.
    void TearDown() override { tovra::log::reset_for_tests(); }
};

TEST(LogFilter, DirectivesMatchByPrefixWithTheLongestWinning) {
    // Under the default filter, tovra targets pass at info, dongle_hid and tovra_dbus pass only
    // from warn, and error passes for any target.
    auto def = *Filter::parse(tovra::log::default_filter);
    struct Case {
        Level level;
        const char* target;
        bool kept;
    } cases[] = {
        {Level::info, "tovra_app_lib::session", true},
        {Level::info, "tovra_app", true},
        {Level::debug, "tovra_app_lib::session", false},
        {Level::info, "tovra_protocol::reader", true},
        {Level::info, "tovra_device", true},
        {Level::info, "dongle_hid", false},
        {Level::info, "tovra_dbus", false},
        {Level::warn, "dongle_hid", true},
        {Level::error, "anything", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(def.enabled(c.level, c.target), c.kept) << c.target;
    }
    // "error" is the base level, "tovra=info" covers every target starting with tovra, and the
    // longer "tovra_app_lib::session=off" wins for that subtree, so even an error from its child
    // target is dropped; blanks around items are ignored and "x" is a bare target.
    auto f = *Filter::parse("error, tovra=info, tovra_app_lib::session=off ,x");
    EXPECT_TRUE(f.enabled(Level::info, "tovra_app_lib::api"));
    EXPECT_FALSE(f.enabled(Level::error, "tovra_app_lib::session::actor"));
    EXPECT_FALSE(f.enabled(Level::warn, "other"));
    EXPECT_TRUE(f.enabled(Level::trace, "xyz"));  // a bare target is enabled at every level
    // A bare level applies to every target: debug passes, and the finer trace does not.
    auto debug = *Filter::parse("debug");
    EXPECT_TRUE(debug.enabled(Level::debug, "dongle_hid"));
    EXPECT_FALSE(debug.enabled(Level::trace, "dongle_hid"));
    // The two adjacent literals join into one case, "warn,ta rget=info", so there are seven cases;
    // an unknown level, an empty target, a blank inside a target, a second '=' or no directive at
    // all rejects the whole string.
    for (const char* bad : {"", " , ", "info,foo=loud", "=info", "a b", "foo=info=debug",
                            "warn,"
                            "ta rget=info"}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    }
}

// The invalid "info,foo=loud" is not used in part: the default stays, so dongle_hid at info is
// still off while tovra_app_lib passes.
TEST(LogFilter, EnvironmentReplacesTheDefaultOnlyWhenItParses) {
    ::setenv("SPDLOG_LEVEL", "info,foo=loud", 1);
    EXPECT_FALSE(tovra::log::filter_from_env().enabled(Level::info, "dongle_hid"));
    EXPECT_TRUE(tovra::log::filter_from_env().enabled(Level::info, "tovra_app_lib"));
    ::setenv("SPDLOG_LEVEL", "debug", 1);
    EXPECT_TRUE(tovra::log::filter_from_env().enabled(Level::debug, "dongle_hid"));
    ::unsetenv("SPDLOG_LEVEL");
    // With the variable unset the default applies, which drops debug for tovra_app.
    EXPECT_FALSE(tovra::log::filter_from_env().enabled(Level::debug, "tovra_app"));
}

// Only a non-empty value that is valid UTF-8 turns colour off; an empty value or malformed bytes
// leave colour on.
TEST(LogConsole, NoColorTurnsColourOffOnlyWhenSetToText) {
    struct Case {
        const char* value;  // nullptr: unset
        bool color;
    };
    for (const auto& c : std::vector<Case>{
             {nullptr, true},
             {"", true},
             {"1", false},
             {"gr\xc3\xbcn \xe2\x82\xac \xf0\x9f\x8e\xa7", false},  // multi-byte text
             {"\xff", true},                                        // not UTF-8 at all
             {"ab\xc3", true},                                      // cut short
             {"\xc0\xaf", true},                                    // overlong
             {"\xed\xa0\x80", true},                                // a surrogate
             {"\xf4\x90\x80\x80", true},                            // past U+10FFFF
         }) {
        if (c.value)
            ::setenv("NO_COLOR", c.value, 1);
        else
            ::unsetenv("NO_COLOR");
        EXPECT_EQ(tovra::log::console_color_from_env(), c.color)
            << (c.value ? ::testing::PrintToString(std::string(c.value)) : "unset");
    }
    ::unsetenv("NO_COLOR");
}

// Runs `body` with standard error sent to a file and answers what was written.
template <class F>
std::string capture_stderr(const fs::path& file, F body) {
    // Flushing first keeps output buffered before the call out of the capture file; the descriptor
    // from open can be closed after dup2 because 2 now refers to the file.
    std::fflush(stderr);
    int saved = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    body();
    // Pushes what the body left in the stdio buffer into the file before the real stderr is
    // restored from the saved descriptor.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return read_all(file);
}

TEST_F(LogTest, FileIsNamedByTheUtcDayAndNeverColoured) {
    TempDir dir;
    // An ASSERT in the lambda only returns from the lambda, so stderr is still restored
    // afterwards.
    std::string console = capture_stderr(dir.path / "stderr.txt", [&] {
        tovra::log::Options options{.filter = *Filter::parse(tovra::log::default_filter),
                                    .console = true,
                                    .console_color = true,
                                    .file = tovra::log::FileOptions{.dir = dir.path}};
        ASSERT_EQ(tovra::log::install(std::move(options)).value(),
                  tovra::log::InstallResult::installed);
        tovra::log::info("tovra_app_lib::session", "kept info", {{"device", "AA:BB"}});
        tovra::log::info("dongle_hid", "dropped info");
        tovra::log::warn("dongle_hid", "kept warn", {{"detail", "line1\nline2"}});
        tovra::log::flush();
    });
    // 24 characters: "tovra-app." (10), "YYYY-MM-DD" (10) and ".log" (4); the dashes of the date
    // fall at indexes 14 and 17.
    auto name = tovra::log::file_name_for("tovra-app", "log", std::chrono::system_clock::now());
    EXPECT_EQ(name.size(), 24u);
    EXPECT_TRUE(name.starts_with("tovra-app.20") && name.ends_with(".log") && name[14] == '-' &&
                name[17] == '-')
        << name;
    auto text = read_all(dir.path / name);
    // Fields follow the message as key=value, and a newline inside a value is written as backslash
    // and n, so each record stays on one line.
    EXPECT_NE(text.find(" INFO tovra_app_lib::session: kept info device=AA:BB\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" WARN dongle_hid: kept warn detail=line1\\nline2\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("dropped info"), std::string::npos);
    // The file never gets escape bytes, although console_color is on and the console output does
    // get them.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(console.find("\x1b["), std::string::npos) << console;
    EXPECT_NE(console.find("kept warn"), std::string::npos);

    // A second subscriber is refused and the first stays in force.
    EXPECT_EQ(tovra::log::install({.filter = Filter::off()}).value(),
              tovra::log::InstallResult::already_installed);
    // Still true under the first subscriber's default filter, although the refused one would have
    // turned everything off.
    EXPECT_TRUE(tovra::log::enabled(Level::info, "tovra_app"));
}

TEST_F(LogTest, ConsoleWithoutColourCarriesNoEscapes) {
    TempDir dir;
    std::string console = capture_stderr(dir.path / "stderr.txt", [&] {
        ASSERT_TRUE(
            tovra::log::install({.filter = *Filter::parse("info"), .console_color = false}));
        tovra::log::warn("t", "plain");
    });
    EXPECT_NE(console.find(" WARN t: plain"), std::string::npos) << console;
    EXPECT_EQ(console.find('\x1b'), std::string::npos);
}

TEST_F(LogTest, RollsOverAtUtcMidnightKeepingSevenFiles) {
    TempDir dir;
    using namespace std::chrono;
    // 2024-02-28 23:59:59 UTC
    std::atomic<sys_seconds> now{sys_days{2024y / February / 28} + 23h + 59min + 59s};
    for (int d = 1; d <= 8; ++d) {
        std::ofstream(dir.path / fmt_day(d));
    }
    // This name does not follow the log naming, so retention must leave it alone.
    std::ofstream(dir.path / "other.log");
    tovra::log::FileOptions file{.dir = dir.path};
    file.clock = [&] { return system_clock::time_point(now.load()); };
    ASSERT_TRUE(
        tovra::log::install({.filter = *Filter::parse("info"), .console = false, .file = file}));
    tovra::log::info("t", "before midnight");
    tovra::log::flush();
    // One second later it is 2024-02-29 00:00:00, so the next record starts a new file.
    now = now.load() + 1s;
    tovra::log::info("t", "after midnight");
    tovra::log::flush();

    EXPECT_NE(read_all(dir.path / "tovra-app.2024-02-28.log").find("before midnight"),
              std::string::npos);
    auto leap = read_all(dir.path / "tovra-app.2024-02-29.log");
    EXPECT_NE(leap.find("after midnight"), std::string::npos);
    EXPECT_EQ(leap.find("before midnight"), std::string::npos);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Seven of the naming remain (the newest five old days and the two written), other files stay.
    std::vector<std::string> want{"other.log",
                                  "tovra-app.2024-01-04.log",
                                  "tovra-app.2024-01-05.log",
                                  "tovra-app.2024-01-06.log",
                                  "tovra-app.2024-01-07.log",
                                  "tovra-app.2024-01-08.log",
                                  "tovra-app.2024-02-28.log",
                                  "tovra-app.2024-02-29.log"};
    // After rollover ten matching files exist (eight old and two written); seven are kept, so the
    // three oldest, days 01 to 03, are removed.
    EXPECT_EQ(names, want);
}

TEST_F(LogTest, AFloodNeverBlocksCallersAndNeverTearsLines) {
    TempDir dir;
    auto name = tovra::log::file_name_for("tovra-app", "log", std::chrono::system_clock::now());
    auto fifo = dir.path / name;
    // Opening a FIFO blocks until its other end is opened, so the read end is opened on a thread
    // while install runs.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader opens the pipe but reads nothing until every caller returned, so the writer
    // thread is stuck in write() once the pipe is full.
    std::promise<int> reader_fd;
    std::thread opener([&] { reader_fd.set_value(::open(fifo.c_str(), O_RDONLY)); });
    // Far below the 40000 records sent, so the queue must overflow while the writer is stuck.
    constexpr std::size_t capacity = 2000;
    ASSERT_TRUE(tovra::log::install(
        {.filter = *Filter::parse("info"),
         .console = false,
         .file = tovra::log::FileOptions{.dir = dir.path, .queue_capacity = capacity}}));
    opener.join();
    int rfd = reader_fd.get_future().get();
    ASSERT_GE(rfd, 0);

    constexpr int threads = 8, per_thread = 5000;
    std::vector<std::future<void>> callers;
    for (int t = 0; t < threads; ++t) {
        callers.push_back(std::async(std::launch::async, [t] {
            for (int i = 0; i < per_thread; ++i) {
                tovra::log::info("tovra_app_lib::flood", "record",
                                 {{"thread", std::to_string(t)},
                                  {"i", std::to_string(i)},
                                  {"pad", std::string(40, 'x')}});
            }
        }));
    }
    for (auto& c : callers) {
        // A caller that blocked on the full queue would still be waiting when the timeout ends.
        ASSERT_EQ(c.wait_for(60s), std::future_status::ready) << "a caller waited for the writer";
    }
    auto dropped = tovra::log::dropped_lines();
    EXPECT_GT(dropped, 0u);

    // flush waits for the writer to drain, which needs this thread to read the pipe, so it runs on
    // its own thread.
    std::thread drain_flush([] { tovra::log::flush(); });
    std::string all;
    char buf[65536];
    // Read until the writer caught up and the flush returned, then what remains.
    std::atomic<bool> flushed{false};
    std::thread watcher([&] {
        drain_flush.join();
        flushed = true;
    });
    ::fcntl(rfd, F_SETFL, O_NONBLOCK);
    for (;;) {
        ssize_t n = ::read(rfd, buf, sizeof buf);
        if (n > 0) {
            all.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (flushed) {
            while ((n = ::read(rfd, buf, sizeof buf)) > 0)
                all.append(buf, static_cast<std::size_t>(n));
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    watcher.join();
    ::close(rfd);

    std::istringstream lines(all);
    std::string line;
    std::size_t count = 0;
    // The line's first 26 characters are the time stamp, with 'T' at index 10; the 'Z' at index 26
    // ends the stamp, and two spaces come before INFO.
    const std::string middle = "Z  INFO tovra_app_lib::flood: record thread=";
    const std::string end = " pad=" + std::string(40, 'x');
    while (std::getline(lines, line)) {
        ++count;
        // a whole record: time stamp, level, target, message, all three fields
        ASSERT_TRUE(line.size() > 26 && line[10] == 'T' &&
                    line.substr(26, middle.size()) == middle && line.ends_with(end) &&
                    line.find(" i=") != std::string::npos)
            << line;
    }
    EXPECT_EQ(all.back(), '\n');
    // Every record sent is either a whole line here or counted as dropped: 8 × 5000 = 40000 in
    // all.
    EXPECT_EQ(count + dropped, std::size_t(threads) * per_thread);
}

}  // namespace
