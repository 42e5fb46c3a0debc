/*
 * Tests crash reporting at three levels: the pure formatting of calendar stamps, report text and
 * log tails; the crashLogging settings file and its opt-in commands; and real deaths of the
 * crash_helper child process. The in-process tests call crash::init_with with a fresh temp
 * directory before each case, because the settings path, report directory and clock are
 * process-wide state. The rate-limit test also swaps the clock through set_clock. The child tests
 * spawn the helper with a settings file, a report directory and a log directory, wait for it to
 * end, then read the reports and the log file it left.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/build_info.hpp"
#include "diagnostics/crash_report.hpp"
#include "diagnostics/settings.hpp"
#include "tovra/log/log.hpp"
#include "tovra/test_support/temp_dir.hpp"

// environ is handed to posix_spawn so the helper runs with this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace tovra_app_lib;
using tovra::test_support::read_all;
using tovra::test_support::TempDir;
using tovra::test_support::write_file;

namespace {

// '#' stands for one digit, '*' for one or more; everything else must be equal.
bool has_shape(std::string_view text, std::string_view shape) {
    // Walks text with a single index; for example has_shape("12-3", "*-#") uses "12" for '*', "-"
    // literally and "3" for '#', and ends with i equal to 4, the text length, so it matches.
    std::size_t i = 0;
    for (char c : shape) {
        if (c == '#' || c == '*') {
            // Both wildcards need at least one digit; only '*' then goes on taking digits
            // greedily, with no backtracking.
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
            ++i;
            while (c == '*' && i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        } else {
            if (i >= text.size() || text[i] != c) return false;
            ++i;
        }
    }
    // Text left over after the whole shape is used makes the match fail.
    return i == text.size();
}

}  // namespace

namespace {

// Marks a missing value in the report text.
const std::string kDash = "\xE2\x80\x94";

TEST(CrashStamp, MatchesTheCivilCalendarOnLeapDaysAndFarDates) {
    // Each case pairs seconds since the Unix epoch with the expected display, covering leap days
    // in 1972, 2000 and 2024, the non-leap 2100 and the rollover to a five-digit year.
    struct Case {
        std::uint64_t secs;
        const char* shown;
    } cases[] = {
        {0, "1970-01-01 00:00:00"},
        {68214896, "1972-02-29 12:34:56"},
        {951782400, "2000-02-29 00:00:00"},
        {1709251199, "2024-02-29 23:59:59"},
        {4107542399, "2100-02-28 23:59:59"},
        {4107542400, "2100-03-01 00:00:00"},
        {253402300799, "9999-12-31 23:59:59"},
        {253402300800, "10000-01-01 00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(crash::display_time(c.secs), c.shown) << c.secs;
    // File names use the same stamp, with '_' between date and time and '-' inside the time.
    EXPECT_EQ(crash::report_file_name(0), "tovra_app_crash_1970-01-01_00-00-00.txt");
    EXPECT_EQ(crash::report_file_name(1709251199), "tovra_app_crash_2024-02-29_23-59-59.txt");

    // Every day from 1970 to past 2400 against the standard library's calendar.
    using namespace std::chrono;
    // 160000 days reach about the year 2408, past the 2400 leap day; adding 3661 seconds puts each
    // instant at 01:01:01, which the last assertion checks packed as 10101.
    for (std::uint64_t day = 0; day < 160000; day += 1) {
        year_month_day ymd{sys_days{days{day}}};
        auto t = crash::utc_time(day * 86400 + 3661);
        ASSERT_EQ(t.year, static_cast<std::uint64_t>(int(ymd.year()))) << day;
        ASSERT_EQ(t.month, unsigned(ymd.month())) << day;
        ASSERT_EQ(t.day, unsigned(ymd.day())) << day;
        ASSERT_EQ(t.hour * 10000 + t.minute * 100 + t.second, 10101u);
    }
}

TEST(CrashReportText, FollowsTheTemplateWithMarksForMissingValues) {
    // With no context and no log lines, every app state field shows kDash and the log section is
    // its header followed by a blank line.
    crash::ReportParts parts;
    parts.secs = 1709251199;
    parts.thread = "unnamed";
    parts.description = "panicked at src/a.cpp:3:7:\nboom";
    parts.backtrace = "   0: frame";
    auto text = crash::report_text(parts);
    // The report shows only the first 12 characters of the build's commit id.
    auto commit = std::string(build_info::commit_id().substr(0, 12));
    EXPECT_EQ(text,
              "Tovra App crash report\nTime (UTC): 2024-02-29 23:59:59\nApp version: 1.5.0 (" +
                  commit + ")\nOS: linux\nThread: unnamed\n\n--- APP STATE ---\nScreen: " + kDash +
                  "\nRecent screens: " + kDash + "\nLanguage: " + kDash + "\nHeadset: " + kDash +
                  "\nFirmware: " + kDash +
                  "\n\n--- PANIC ---\npanicked at src/a.cpp:3:7:\nboom\n\n   0: frame\n\n"
                  "--- LAST 400 LOG LINES ---\n\n");

    // A missing device shows kDash but an empty firmware string prints as empty, so only absent
    // values get the mark; recent screens are joined with " > ".
    parts.context = UiContext{.screen = "app/eq",
                              .recent = {"discovery", "app/eq"},
                              .locale = "de",
                              .device = std::nullopt,
                              .firmware = ""};
    // Log lines are placed after the header and closed with one line feed.
    parts.log_lines = "a\nb";
    text = crash::report_text(parts);
    EXPECT_NE(text.find("\nScreen: app/eq\nRecent screens: discovery > app/eq\nLanguage: de\n"
                        "Headset: " +
                        kDash + "\nFirmware: \n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("--- LAST 400 LOG LINES ---\na\nb\n"));
}

TEST(CrashReportText, KeepsTheLastLinesOfTheLog) {
    std::string log;
    // Odd lines end in CRLF and even ones in LF, so the tail must turn both into LF.
    for (int i = 0; i < 1000; ++i) log += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    auto last = crash::last_lines(log);
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 399);
    EXPECT_TRUE(last.starts_with("line 600\nline 601\n"));
    EXPECT_TRUE(last.ends_with("line 998\nline 999"));
    // Empty input gives empty output, an empty middle line is kept, and a count of 2 keeps the
    // last two lines once the trailing line feed is dropped.
    EXPECT_EQ(crash::last_lines(""), "");
    EXPECT_EQ(crash::last_lines("x\n\ny"), "x\n\ny");
    EXPECT_EQ(crash::last_lines("a\nb\nc\n", 2), "b\nc");
}

// ---- Settings and the opt-in commands ----

TEST(CrashSettings, ReadingAcceptsOnlyABooleanUnderItsKey) {
    TempDir dir;
    auto file = dir.path / "settings.json";
    // Only an object holding crashLogging once, as a boolean, counts; a number, a string, a
    // repeated key, cut-off text, an array, an empty object, an empty file and a missing file all
    // read as false.
    struct Case {
        const char* text;
        bool value;
    } cases[] = {
        {"{\"crashLogging\": true}", true},
        {"{\"theme\": \"dark\", \"crashLogging\": true, \"x\": [1, {\"y\": 2}]}", true},
        {"{\"crashLogging\": false}", false},
        {"{\"crashLogging\": 1}", false},
        {"{\"crashLogging\": \"true\"}", false},
        {"{\"crashLogging\": true, \"crashLogging\": true}", false},
        {"{\"crashLogging\": tru", false},
        {"[true]", false},
        {"{}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        EXPECT_EQ(settings::read_crash_logging(file), c.value) << c.text;
    }
    EXPECT_FALSE(settings::read_crash_logging(dir.path / "missing.json"));
}

// Whichever comes first to a damaged settings file, a write or a read, sets it aside byte for byte
// under the next numbered name before anything is written; the defaults then apply.
TEST(CrashSettings, ADamagedFileMetFirstByAWriteOrAReadIsSetAsideWhole) {
    TempDir dir;
    const auto file = dir.path / "settings.json";
    const std::string damaged[] = {
        "{\"crashLogging\": true, \"theme\": \"\xc3\x28\"}",
        "[true]",
        "{\n  \"crashLogging\": tr",
    };
    // n numbers the set-aside copies across all six runs: the first goes to settings.json.bad and
    // later ones to settings.json.bad.1, .bad.2 and so on, because earlier copies are never
    // removed.
    std::size_t n = 0;
    for (const bool write_first : {true, false}) {
        for (const auto& content : damaged) {
            SCOPED_TRACE(std::string(write_first ? "write: " : "read: ") + content);
            const auto aside = dir.path / (n == 0 ? std::string("settings.json.bad")
                                                  : "settings.json.bad." + std::to_string(n));
            ++n;
            write_file(file, content);
            // A fresh capture for each case, so exactly one malformed warning is expected each
            // time.
            tovra::log::Capture capture;
            if (write_first) {
                // The write moves the damaged file aside and then leaves the canonical text in its
                // place.
                ASSERT_TRUE(settings::write_crash_logging(file, true));
                EXPECT_EQ(read_all(file), settings::settings_text(true));
            } else {
                // The read answers false and leaves no settings.json, since the damaged file was
                // moved, not copied.
                EXPECT_FALSE(settings::read_crash_logging(file));
                EXPECT_FALSE(fs::exists(file));
            }
            auto warned = capture.matching("settings file malformed", "tovra_app_lib::crash");
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].level, tovra::log::Level::warn);
            EXPECT_EQ(warned[0].field("path"), file.string());
            EXPECT_EQ(warned[0].field("moved_to"), aside.string());
            // The set-aside copy holds the damaged bytes unchanged.
            EXPECT_EQ(read_all(aside), content);
        }
    }
    // A file that reads is neither set aside nor logged.
    write_file(file, settings::settings_text(true));
    tovra::log::Capture capture;
    EXPECT_TRUE(settings::read_crash_logging(file));
    ASSERT_TRUE(settings::write_crash_logging(file, false));
    EXPECT_TRUE(capture.matching("settings file malformed").empty());
    // After six copies n is 6, so settings.json.bad.6 would be the next name; its absence shows
    // nothing was set aside.
    EXPECT_FALSE(fs::exists(dir.path / ("settings.json.bad." + std::to_string(n))));
}

TEST(CrashSettings, SetWritesThePrettyFileAndAFailedWriteKeepsTheOldValue) {
    TempDir dir;
    // The settings path lies under directories that do not exist yet; the successful set below
    // shows they are created.
    auto file = dir.path / "data" / "com.tovra.desktop" / "settings.json";
    crash::init_with(file, dir.path);
    // No file exists yet, so the switch reads as off.
    EXPECT_EQ(crash::crash_logging_get(), false);

    tovra::log::Capture capture;
    // A successful set answers a value equal to nullptr, writes the two-space indented file and
    // logs one change event with enabled=true.
    ASSERT_EQ(crash::crash_logging_set(true).value(), nullptr);
    EXPECT_EQ(read_all(file), "{\n  \"crashLogging\": true\n}");
    EXPECT_EQ(crash::crash_logging_get(), true);
    auto changed = capture.matching("crash logging setting changed", "tovra_app_lib::crash");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].field("enabled"), "true");

    // The temporary name is taken by a directory: the write fails, nothing changes.
    fs::create_directory(dir.path / "data" / "com.tovra.desktop" / "settings.json.tmp");
    // A directory at settings.json.tmp makes the temporary write fail with is_a_directory; the
    // command answers settings_save_failed, the value in memory stays true, the file is unchanged
    // and one command failure is logged.
    auto failed = crash::crash_logging_set(false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "settings_save_failed");
    EXPECT_EQ(failed.error().detail, std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_EQ(crash::crash_logging_get(), true);
    EXPECT_EQ(read_all(file), "{\n  \"crashLogging\": true\n}");
    EXPECT_EQ(capture.matching("command failed").size(), 1u);
}

TEST(CrashSettings, WithoutADataDirectoryTheSwitchCannotBeSaved) {
    // With neither a settings file nor a report directory, set fails with the internal code and
    // reports stay off.
    crash::init_with(std::nullopt, std::nullopt);
    auto failed = crash::crash_logging_set(true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_json(),
              (nlohmann::json{{"code", "internal"}, {"detail", "no settings file"}}));
    EXPECT_FALSE(crash::enabled());
}

// ---- The rate limit, in this process with a moved clock ----

std::atomic<std::uint64_t> g_now{0};

// Counts entries named like crash reports; each starts_with result adds 0 or 1.
std::size_t report_count(const fs::path& dir) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir))
        n += e.path().filename().string().starts_with("tovra_app_crash_");
    return n;
}

TEST(CrashRateLimit, AtMostOneReportPerTwoSecondsAndARefusedPanicRestartsTheWindow) {
    TempDir dir;
    write_file(dir.path / "settings.json", settings::settings_text(true));
    crash::init_with(dir.path / "settings.json", dir.path);
    // The unary plus turns the captureless lambda into a plain function pointer, which is why the
    // clock reads the global g_now.
    crash::set_clock(+[] { return g_now.load(); });
    EXPECT_TRUE(crash::enabled());

    // At ...190 the first panic writes a report; ...191 falls within two seconds and is refused,
    // and the refusal restarts the window, so ...192 is refused too; ...194 is two seconds after
    // that refusal and writes the second report.
    g_now = 1709251190;
    crash::report_panic("panicked at a.cpp:1:1:\nfirst");
    EXPECT_EQ(report_count(dir.path), 1u);
    g_now = 1709251191;
    crash::report_panic("panicked at a.cpp:1:1:\nsecond");
    g_now = 1709251192;
    crash::report_panic("panicked at a.cpp:1:1:\nthird");
    EXPECT_EQ(report_count(dir.path), 1u);
    g_now = 1709251194;
    crash::report_panic("panicked at a.cpp:1:1:\nfourth");
    EXPECT_EQ(report_count(dir.path), 2u);
    // 1709251194 is five seconds before the 23:59:59 stamp of 1709251199, hence the name ending
    // 23-59-54.
    auto text = read_all(dir.path / "tovra_app_crash_2024-02-29_23-59-54.txt");
    EXPECT_NE(text.find("\n--- PANIC ---\npanicked at a.cpp:1:1:\nfourth\n\n"), std::string::npos);
    // Written before any context was set, on the main thread.
    EXPECT_NE(text.find("Thread: main\n"), std::string::npos);
    EXPECT_NE(text.find("Screen: " + kDash + "\n"), std::string::npos);
}

TEST(CrashRateLimit, AMissingReportDirectoryIsLoggedNotCreated) {
    TempDir dir;
    write_file(dir.path / "settings.json", settings::settings_text(true));
    // The report directory does not exist; reporting logs an error with the not-found message and
    // does not create it.
    crash::init_with(dir.path / "settings.json", dir.path / "Downloads");
    tovra::log::Capture capture;
    crash::report_panic("panicked at a.cpp:1:1:\nboom");
    EXPECT_FALSE(fs::exists(dir.path / "Downloads"));
    auto failed = capture.matching("crash report could not be written", "tovra_app_lib::crash");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, tovra::log::Level::error);
    EXPECT_EQ(failed[0].field("error"),
              std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// ---- Real crashes in a child process ----

struct Child {
    // Raw wait status from waitpid, decoded by died.
    int status = 0;
};

Child run_helper(const std::string& mode, const fs::path& settings_file, const fs::path& crash_dir,
                 const fs::path& log_dir) {
    // CRASH_HELPER gives the helper's path; argv points into the strings in args, so args must
    // outlive the spawn.
    std::vector<std::string> args{CRASH_HELPER, mode, settings_file.string(), crash_dir.string(),
                                  log_dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, CRASH_HELPER, nullptr, nullptr, argv.data(), environ), 0);
    Child child;
    ::waitpid(pid, &child.status, 0);
    return child;
}

// Ended by a signal, or (under a sanitizer that takes the signal over) by its error exit; 3 is
// the helper's "did not crash".
bool died(const Child& c) {
    return WIFSIGNALED(c.status) ||
           (WIFEXITED(c.status) && WEXITSTATUS(c.status) != 0 && WEXITSTATUS(c.status) != 3);
}

// Full paths of the crash reports in dir, in directory iteration order.
std::vector<fs::path> reports(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("tovra_app_crash_")) out.push_back(e.path());
    }
    return out;
}

// Members are set up in declaration order, so tmp exists before the three paths are built from it.
struct HelperDirs {
    TempDir tmp;
    fs::path settings = tmp.path / "settings.json";
    fs::path downloads = tmp.path / "Downloads";
    fs::path logs = tmp.path / "logs";
    // Only Downloads is created; the logs directory is left for the helper's logging start-up to
    // make.
    explicit HelperDirs(bool enabled) {
        fs::create_directory(downloads);
        // enabled decides whether the helper's crash reporting is on.
        write_file(settings, settings::settings_text(enabled));
    }
};

// Runs the helper; answers the text of the one report it left (empty, and a failure, otherwise).
std::string single_report(const HelperDirs& dirs, const std::string& mode) {
    // EXPECT rather than ASSERT, so the count is always checked and the caller gets an empty
    // string when it is wrong.
    EXPECT_TRUE(died(run_helper(mode, dirs.settings, dirs.downloads, dirs.logs)));
    auto found = reports(dirs.downloads);
    EXPECT_EQ(found.size(), 1u);
    return found.size() == 1 ? read_all(found[0]) : std::string();
}

// The helper's log file is named by the current date, so the same name is built here from the
// current time.
std::string helper_log(const HelperDirs& dirs) {
    return read_all(dirs.logs / tovra::log::file_name_for("tovra-app", "log",
                                                          std::chrono::system_clock::now()));
}

// The log section holds the helper's lines 600 to 999: the last 400 lines of its log.
void expect_log_section(const std::string& text) {
    // 28 is the length of the header searched for, so the section starts right after it.
    auto at = text.find("\n--- LAST 400 LOG LINES ---\n");
    ASSERT_NE(at, std::string::npos);
    auto section = text.substr(at + 28);
    // 400 records, each ending in a line feed.
    EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 400);
    // The record with i=600 present and the one with i=599 absent pin the window at exactly the
    // last 400 records.
    EXPECT_NE(section.find(" INFO tovra_app_lib::helper: line i=600\n"), std::string::npos);
    EXPECT_EQ(section.find("line i=599\n"), std::string::npos);
    EXPECT_NE(section.find("line i=999\n"), std::string::npos);
}

TEST(CrashChild, AnUncaughtExceptionWritesOneReport) {
    HelperDirs dirs(true);
    auto text = single_report(dirs, "exception");
    auto found = reports(dirs.downloads);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(has_shape(found[0].filename().string(), "tovra_app_crash_####-##-##_##-##-##.txt"));
    EXPECT_TRUE(text.starts_with("Tovra App crash report\nTime (UTC): ")) << text;
    // The helper names the worker thread and sets the context before crashing; the null firmware
    // shows kDash.
    EXPECT_NE(
        text.find("\nOS: linux\nThread: worker\n\n--- APP STATE ---\nScreen: app/eq\n"
                  "Recent screens: discovery > app/eq\nLanguage: fi\nHeadset: HQZ70.3 Kitchen\n"
                  "Firmware: " +
                  kDash + "\n\n--- PANIC ---\npanicked at "),
        std::string::npos)
        << text;
    // The exception's type and message follow the location line.
    EXPECT_NE(
        text.find(":\nuncaught exception of type std::runtime_error: boom from the worker\n\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("   0: "), std::string::npos);
    expect_log_section(text);
    // The helper's own log records the report at error level with the full report path.
    EXPECT_NE(helper_log(dirs).find("ERROR tovra_app_lib::crash: crash report written file=" +
                                    found[0].string()),
              std::string::npos);
}

TEST(CrashChild, AFaultWritesOneReportAndStillEndsTheProcess) {
    HelperDirs dirs(true);
    auto text = single_report(dirs, "segv");
    // fault() is called straight from main, so the report names the main thread.
    EXPECT_NE(text.find("Thread: main\n"), std::string::npos);
    auto panic = text.find("--- PANIC ---\npanicked at ");
    ASSERT_NE(panic, std::string::npos) << text;
    auto signal = text.find(":\nfatal signal SIGSEGV (", panic);
    ASSERT_NE(signal, std::string::npos) << text;
    // panic + 27 starts one character into the location after "panicked at "; the first line feed
    // from there must be the one right after the location's colon.
    EXPECT_EQ(text.find('\n', panic + 27), signal + 1) << "the location is one line";
    // The signal text carries a part in parentheses, then the faulting address.
    EXPECT_NE(text.find(") at address 0x", signal), std::string::npos) << text;
    expect_log_section(text);
}

TEST(CrashChild, AFailedInvariantNamesItsSourceLine) {
    HelperDirs dirs(true);
    auto text = single_report(dirs, "invariant");
    auto at = text.find("\npanicked at ");
    ASSERT_NE(at, std::string::npos) << text;
    // at + 13 skips the line feed and "panicked at "; the substring runs to the next line feed and
    // gives the location as file:line:column:.
    auto line = text.substr(at + 13, text.find('\n', at + 1) - at - 13);
    auto file = line.find("crash_helper.cpp:");
    ASSERT_NE(file, std::string::npos) << line;
    // The location must point into the helper source where panic was called, with numeric line and
    // column.
    EXPECT_TRUE(has_shape(line.substr(file), "crash_helper.cpp:*:*:")) << line;
    // The message follows the location on its own line, then a blank line.
    EXPECT_NE(text.find(line + "\ninvariant broken: queue length 3 > 2\n\n"), std::string::npos);
}

TEST(CrashChild, TwoFaultsAtOnceWriteOneReport) {
    HelperDirs dirs(true);
    // Both threads fault at about the same time, yet the directory must hold one report.
    single_report(dirs, "two-threads");
    auto log = helper_log(dirs);
    std::size_t written = 0;
    // Counts each "crash report written" record in the helper's log; exactly one is allowed.
    for (auto at = log.find("crash report written"); at != std::string::npos;
         at = log.find("crash report written", at + 1)) {
        ++written;
    }
    EXPECT_EQ(written, 1u);
}

TEST(CrashChild, ReportsOffWritesNothing) {
    HelperDirs dirs(false);
    // With reporting off the helper still dies from both a fault and an exception, and leaves no
    // report.
    EXPECT_TRUE(died(run_helper("segv", dirs.settings, dirs.downloads, dirs.logs)));
    EXPECT_TRUE(died(run_helper("exception", dirs.settings, dirs.downloads, dirs.logs)));
    EXPECT_TRUE(reports(dirs.downloads).empty());
}

}  // namespace
