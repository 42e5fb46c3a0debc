/*
 * Checks that starting logging in a directory creates it, writes a start record with version and
 * build, and feeds report::log_tail. Also checks that a directory which cannot be made leaves the
 * app running with no log file and one line on stderr, and how log_tail_in picks and trims the
 * newest log file. The fixture resets logging after each test because start_in installs
 * process-wide state.
 */
#include "diagnostics/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tovra/log/log.hpp"
#include "tovra/test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using tovra::test_support::read_all;
using tovra::test_support::TempDir;
using tovra::test_support::write_file;

class Logging : public ::testing::Test {
  protected:
    void TearDown() override { tovra::log::reset_for_tests(); }
};

TEST_F(Logging, StartsInTheLogDirectoryCreatingIt) {
    TempDir tmp;
    auto dir = tmp.path / "data" / "com.tovra.desktop" / "logs";
    ::unsetenv("SPDLOG_LEVEL");
    tovra_app_lib::logging::start_in(dir);
    ASSERT_NE(tovra_app_lib::logging::log_dir(), nullptr);
    EXPECT_EQ(*tovra_app_lib::logging::log_dir(), dir);
    tovra::log::Capture capture;
    tovra_app_lib::logging::log_started();
    tovra::log::info("dongle_hid", "not under the default filter");
    tovra::log::flush();
    auto name = tovra::log::file_name_for("tovra-app", "log", std::chrono::system_clock::now());
    auto text = read_all(dir / name);
    // The start record carries the version and the revision this build was configured from.
    const std::string build = "TOVRA-COMMIT:" TOVRA_EXPECTED_COMMIT;
    // The 13 characters of "TOVRA-COMMIT:" plus a 40-character hex commit, checked from offset 13.
    ASSERT_EQ(build.size(), 13u + 40u);
    EXPECT_EQ(build.find_first_not_of("0123456789abcdef", 13), std::string::npos);
    EXPECT_NE(
        text.find("INFO tovra_app_lib: tovra app started version=1.5.0 build=" + build + "\n"),
        std::string::npos)
        << text;
    const auto started = capture.matching("tovra app started", "tovra_app_lib");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].level, tovra::log::Level::info);
    EXPECT_EQ(started[0].field("version"), "1.5.0");
    EXPECT_EQ(started[0].field("build"), build);
    EXPECT_EQ(text.find("dongle_hid"), std::string::npos);
    // The tail reads what the writer put on disk.
    EXPECT_EQ(tovra_app_lib::report::log_tail(), text);
}

TEST_F(Logging, ADirectoryThatCannotBeMadeLeavesNoLoggingAndStartUpGoesOn) {
    TempDir tmp;
    write_file(tmp.path / "blocker", "a file where a folder should be");
    auto dir = tmp.path / "blocker" / "logs";
    EXPECT_EQ(
        tovra_app_lib::logging::init_in(dir).error().rfind("create " + dir.string() + ": ", 0), 0u);

    tovra::log::Capture capture;
    std::fflush(stderr);
    // stderr is flushed, saved with dup and pointed at a file so the one warning from start_in can
    // be read back; it is restored afterwards.
    int saved = ::dup(2);
    auto err_file = tmp.path / "stderr.txt";
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    tovra_app_lib::logging::start_in(dir);
    tovra::log::error("tovra_app_lib", "nowhere to go");
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    auto err = read_all(err_file);
    EXPECT_EQ(err.rfind("log init failed (continuing without a log file): create ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // With no log file nothing is recorded, the log directory is null and the tail is empty.
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(tovra_app_lib::logging::log_dir(), nullptr);
    EXPECT_EQ(tovra_app_lib::report::log_tail(), "");

    // A failed directory lookup is passed on with a "no app log dir: " prefix.
    EXPECT_EQ(tovra_app_lib::logging::init_in(std::unexpected(std::string("no home"))).error(),
              "no app log dir: no home");
}

TEST(LogTail, PicksTheNewestFileByNameAndStartsAtAWholeLine) {
    using tovra_app_lib::report::log_tail_in;
    using tovra_app_lib::report::tail_bytes;
    TempDir tmp;
    EXPECT_EQ(log_tail_in(tmp.path), "");
    EXPECT_EQ(log_tail_in(tmp.path / "missing"), "");
    // None of these three names is picked up, so the tail stays empty.
    write_file(tmp.path / "z.LOG", "capital extension\n");
    write_file(tmp.path / "z.txt", "other extension\n");
    write_file(tmp.path / "log", "no extension\n");
    EXPECT_EQ(log_tail_in(tmp.path), "");

    // Date-stamped names sort so the later day wins by name alone.
    write_file(tmp.path / "tovra-app.2024-02-28.log", "older day\n");
    write_file(tmp.path / "tovra-app.2024-02-29.log", "later day\n");
    EXPECT_EQ(log_tail_in(tmp.path), "later day\n");

    // Exactly the limit: whole. One byte more: everything up to the first line feed within the
    // last tail_bytes is dropped.
    std::string exact = "first line\n" + std::string(tail_bytes - 11 - 1, 'a') + "\n";
    // 11 bytes of "first line\n", tail_bytes - 12 letters and a final line feed make exactly
    // tail_bytes.
    ASSERT_EQ(exact.size(), tail_bytes);
    write_file(tmp.path / "tovra-app.2024-03-01.log", exact);
    EXPECT_EQ(log_tail_in(tmp.path), exact);
    std::string over = "X" + exact;
    write_file(tmp.path / "tovra-app.2024-03-01.log", over);
    // With one extra byte the window is the last tail_bytes bytes, starting at "first line\n";
    // everything up to its first line feed is dropped, leaving tail_bytes - 12 letters and the
    // line feed.
    EXPECT_EQ(log_tail_in(tmp.path), std::string(tail_bytes - 12, 'a') + "\n");

    // No line feed in the window: the window whole; broken UTF-8 replaced.
    std::string no_lf = "\n" + std::string(tail_bytes, 'b');
    // The window holds only letters and no line feed, so nothing is dropped.
    write_file(tmp.path / "tovra-app.2024-03-01.log", no_lf);
    EXPECT_EQ(log_tail_in(tmp.path), std::string(tail_bytes, 'b'));
    write_file(tmp.path / "tovra-app.2024-03-01.log", "caf\xC3\xA9 \xC3 end\xF0\x9F\n");
    EXPECT_EQ(log_tail_in(tmp.path), "caf\xC3\xA9 \xEF\xBF\xBD end\xEF\xBF\xBD\n");
}

}  // namespace
