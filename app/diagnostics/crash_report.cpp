/*
 * Writes a plain-text crash report when a fatal signal arrives, when std::terminate runs, or when
 * panic is called, but only while crash logging is enabled. init or init_with stores the settings
 * file and report directory once, then installs the signal and terminate hooks. Every entry point
 * goes through enter_fatal_report, so one thread writes while the others wait, and a crash inside
 * the report path writes nothing more. report_panic drops panics within two seconds of the
 * previous one. It gathers the thread name, the UI context, a backtrace and the log tail, then
 * writes a file named after the UTC time; the previous handler or the default action then runs.
 */
#include "diagnostics/crash_report.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "diagnostics/build_info.hpp"
#include "diagnostics/logging.hpp"
#include "diagnostics/settings.hpp"
#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::crash {
namespace {

namespace fs = std::filesystem;
// The log target for every record this file writes.
constexpr const char* kTarget = "tovra_app_lib::crash";
constexpr std::string_view kMissing = "\xE2\x80\x94";  // EM DASH
// The number of log tail lines in a report; the same value is printed in the section heading.
constexpr std::size_t kLogLines = 400;
// The alarm length that ends a report which never finishes.
constexpr unsigned kWatchdogSeconds = 10;
// The hooked signals. SIGABRT is among them, so an abort not already reported is reported too.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Read from the settings file by init_with and changed by crash_logging_set; report_panic does
// nothing while this is false.
std::atomic<bool> g_enabled{false};
// Written at most once by store_once and never freed here, so a handler may read the pointer at
// any moment.
std::atomic<const fs::path*> g_settings_file{nullptr};
std::atomic<const fs::path*> g_crash_dir{nullptr};
// The second of the last report attempt, with 0 meaning none yet; it enforces the two-second gap.
std::atomic<std::uint64_t> g_last_crash_s{0};
// A replacement clock set through set_clock; null means the system clock.
std::atomic<std::uint64_t (*)()> g_clock{nullptr};
// Makes install_hooks run once and tells panic whether a saved SIGABRT action exists to restore.
std::atomic<bool> g_installed{false};
// The thread writing a report (0: none), so that a second crashing thread waits for it and a
// crash inside the report path does not start another.
std::atomic<pid_t> g_reporting{0};
// The handlers that were in place before install_hooks, kept so each fatal path can hand over to
// them. g_prev_action is indexed by signal number.
std::terminate_handler g_prev_terminate = nullptr;
struct sigaction g_prev_action[NSIG];

// A clock set before the epoch yields 0.
std::uint64_t system_now_s() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t now_s() {
    auto clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : system_now_s();
}

// Stores the value in a once-only cell; a value already there is kept.
void store_once(std::atomic<const fs::path*>& cell, const fs::path& value) {
    // The copy is made before the exchange. A caller that loses the race deletes its own copy, so
    // exactly one value stays stored.
    auto* stored = new fs::path(value);
    const fs::path* none = nullptr;
    if (!cell.compare_exchange_strong(none, stored)) delete stored;
}

const std::string& process_name() {
    // Read once and cached. A failed read leaves an empty name, and the trailing newline is cut.
    static const std::string name = [] {
        char buf[64] = {};
        FILE* f = std::fopen("/proc/self/comm", "r");
        if (f) {
            if (std::fgets(buf, sizeof buf, f)) buf[std::strcspn(buf, "\n")] = '\0';
            std::fclose(f);
        }
        return std::string(buf);
    }();
    return name;
}

// Threads inherit the process's name; only a name of their own counts.
std::string thread_name() {
    // Only the main thread has a thread id equal to the process id.
    if (::gettid() == ::getpid()) return "main";
    char buf[32] = {};
    // A failed lookup, an empty name or a name identical to the process name all give "unnamed".
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0] != '\0' &&
        process_name() != buf) {
        return buf;
    }
    return "unnamed";
}

// Returns the input unchanged when it is not a mangled name; the buffer from __cxa_demangle is
// released with free.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Takes the most precise form available: symbol plus offset in its module, module plus offset from
// its load base, or the bare address.
std::string symbolize(void* addr) {
    Dl_info info{};
    if (dladdr(addr, &info) != 0) {
        const char* module = info.dli_fname ? info.dli_fname : "?";
        if (info.dli_sname && info.dli_saddr) {
            auto off = reinterpret_cast<std::uintptr_t>(addr) -
                       reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            return fmt::format("{}+{:#x} in {}", demangle(info.dli_sname), off, module);
        }
        if (info.dli_fbase) {
            auto off = reinterpret_cast<std::uintptr_t>(addr) -
                       reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            return fmt::format("{}+{:#x}", module, off);
        }
    }
    return fmt::format("{}", addr);
}

std::vector<void*> capture_frames() {
    std::vector<void*> frames(128);
    // At most 128 frames; a negative count from backtrace leaves the list empty.
    int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    frames.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return frames;
}

std::string backtrace_text(const std::vector<void*>& frames) {
    std::string out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i) out += '\n';
        // The frame index is padded to four columns, for example "   3: foo+0x1a in libx.so".
        out += fmt::format("{:4}: {}", i, symbolize(frames[i]));
    }
    return out;
}

void write_crash_file(const fs::path& path, const std::string& text) {
    // Uses open and write directly, without streams. Partial writes continue and EINTR retries.
    // The first error is kept for the log record.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        std::string_view rest = text;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // A close failure is reported only when no earlier error was recorded.
        if (::close(fd) != 0 && err == 0) err = errno;
    }
    if (err == 0) {
        tovra::log::error(kTarget, "crash report written", {{"file", path.string()}});
    } else {
        tovra::log::error(kTarget, "crash report could not be written",
                          {{"error", std::system_category().message(err)}});
    }
    // Flushes for at most 300 ms so the result record is less likely to be lost when the process
    // dies.
    tovra::log::try_flush(std::chrono::milliseconds(300));
}

// True when this thread should write the report; false for a crash inside the report path or
// while another thread writes one (then it waits for that one, a bounded time).
bool enter_fatal_report() {
    // The compare-exchange from 0 lets exactly one thread claim the report; on failure, none
    // receives the current owner's thread id.
    pid_t me = ::gettid();
    pid_t none = 0;
    if (g_reporting.compare_exchange_strong(none, me)) {
        // A report that hangs (a lock held by the dying thread) must not keep the process alive.
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(kWatchdogSeconds);
        return true;
    }
    // The waiting happens only when another thread owns the report. It lasts at most 500 × 10 ms =
    // 5 s, and then the caller goes on without writing. A thread that crashes again inside its own
    // report returns at once.
    if (none != me) {
        for (int i = 0; i < 500 && g_reporting.load() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return false;
}

void leave_fatal_report() {
    g_reporting.store(0);
}

// Reinstates the action saved by install_hooks, so the next delivery of sig bypasses
// on_fatal_signal.
void restore_previous(int sig) {
    ::sigaction(sig, &g_prev_action[sig], nullptr);
}

std::string_view signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// Reads the faulting instruction address from the signal context on x86-64 and aarch64. Other
// targets, or a null context, give nullptr, which the report shows as <unknown>.
void* fault_pc(void* uc) {
    if (!uc) return nullptr;
    auto* ctx = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(ctx->uc_mcontext.pc);
#else
    (void)ctx;
    return nullptr;
#endif
}

void on_fatal_signal(int sig, siginfo_t* info, void* uc) {
    // errno is saved because the report path makes library calls that may change it before the
    // interrupted code resumes.
    int saved_errno = errno;
    if (enter_fatal_report()) {
        void* pc = fault_pc(uc);
        std::string message =
            fmt::format("fatal signal {} ({})", signal_name(sig), ::strsignal(sig));
        // A fault address is meaningful only for memory faults, and only when siginfo is present.
        if ((sig == SIGSEGV || sig == SIGBUS) && info) {
            message += fmt::format(" at address {}", info->si_addr);
        }
        report_panic(fmt::format("panicked at {}:\n{}", pc ? symbolize(pc) : "<unknown>", message));
        leave_fatal_report();
    }
    // Hand the signal to what was installed before: its handler, or the default action once
    // this handler returns (the fault repeats, or the raised signal is delivered).
    const struct sigaction prev = g_prev_action[sig];
    restore_previous(sig);
    // The previous action runs in the form it was installed with. With no handler of its own, the
    // default action is reinstated and the signal raised, so the process ends as it would have
    // without these hooks.
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, info, uc);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
        prev.sa_handler(sig);
    } else {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    errno = saved_errno;
}

// The exception is rethrown so that what() can be read from a std::exception; any other type
// reports only its demangled name.
std::string current_exception_text() {
    auto ep = std::current_exception();
    if (!ep) return "std::terminate called without an active exception";
    std::string type = "unknown";
    if (auto* ti = abi::__cxa_current_exception_type()) type = demangle(ti->name());
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return fmt::format("uncaught exception of type {}: {}", type, e.what());
    } catch (...) {
        return fmt::format("uncaught exception of type {}", type);
    }
}

// The frame that threw: the first one after the C++ runtime's own frames (std::terminate and the
// throw routine, or a library function that threw for its caller).
std::string throw_site(const std::vector<void*>& frames) {
    // Frames count as runtime frames when they lie in the same loaded module as std::terminate.
    // The first frame after a run of such frames is taken as the throw site.
    Dl_info runtime{};
    if (!dladdr(reinterpret_cast<void*>(&std::terminate), &runtime)) return "<unknown>";
    bool in_runtime = false;
    for (void* frame : frames) {
        Dl_info info{};
        bool runtime_frame = dladdr(frame, &info) && info.dli_fbase == runtime.dli_fbase;
        if (runtime_frame) {
            in_runtime = true;
        } else if (in_runtime) {
            return symbolize(frame);
        }
    }
    return "<unknown>";
}

void on_terminate() {
    if (enter_fatal_report()) {
        // The frames are captured here, inside the terminate path, so the throw site is still on
        // the stack.
        auto frames = capture_frames();
        report_panic(
            fmt::format("panicked at {}:\n{}", throw_site(frames), current_exception_text()));
        leave_fatal_report();
    }
    // The previous handler usually aborts; the report is already written.
    restore_previous(SIGABRT);
    if (g_prev_terminate) g_prev_terminate();
    // Reached if the previous handler returns, or if there was none.
    std::abort();
}

void install_hooks() {
    // exchange makes this run once, even when init is called repeatedly.
    if (g_installed.exchange(true)) return;
    // Load the unwinder now: its first use allocates, which a crashing thread should not.
    void* warm[4];
    (void)::backtrace(warm, 4);
    (void)process_name();

    // An alternate stack for this thread, so a stack overflow still reaches the handler.
    static std::vector<char> alt_stack(256 * 1024);
    stack_t ss{};
    ss.ss_sp = alt_stack.data();
    ss.ss_size = alt_stack.size();
    ::sigaltstack(&ss, nullptr);

    for (int sig : kSignals) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // SA_ONSTACK lets the handler run on the alternate stack set up above.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(sig, &action, &g_prev_action[sig]);
    }
    g_prev_terminate = std::set_terminate(on_terminate);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

UtcTime utc_time(std::uint64_t s) {
    // Splits seconds since the epoch into a civil UTC date and time, counting years from March so
    // the leap day ends the year. For s = 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy =
    // 306, mp = 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
    std::uint64_t days = s / 86400;
    std::uint64_t r = s % 86400;
    UtcTime t{};
    t.hour = static_cast<unsigned>(r / 3600);
    t.minute = static_cast<unsigned>((r % 3600) / 60);
    t.second = static_cast<unsigned>(r % 60);
    std::uint64_t z = days + 719468;
    std::uint64_t era = z / 146097;
    std::uint64_t doe = z - 146097 * era;
    std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::uint64_t mp = (5 * doy + 2) / 153;
    t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // mp values 10 and 11 are January and February, which belong to the next civil year, hence the
    // + 1 on the year.
    t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    t.year = yoe + 400 * era + (t.month <= 2 ? 1 : 0);
    return t;
}

std::string display_time(std::uint64_t secs) {
    auto t = utc_time(secs);
    // For example, 0 becomes "1970-01-01 00:00:00".
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

std::string report_file_name(std::uint64_t secs) {
    auto t = utc_time(secs);
    // Dashes replace the colons of display_time, and an underscore separates the date from the
    // time.
    return fmt::format("tovra_app_crash_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.txt", t.year, t.month,
                       t.day, t.hour, t.minute, t.second);
}

// Splits on LF and drops a CR before each LF. A final newline adds no empty line, and a final line
// without LF keeps its CR. For "a\r\nb\nc\n" with count 2 the result is "b\nc"; a count of 0 gives
// an empty result.
std::string last_lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    std::size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string report_text(const ReportParts& p) {
    UiContext empty;
    // A missing context reads as an empty one, so every field falls back to the dash.
    const UiContext& ctx = p.context ? *p.context : empty;
    auto or_mark = [](const std::string& s) { return s.empty() ? std::string(kMissing) : s; };
    std::string recent;
    for (std::size_t i = 0; i < ctx.recent.size(); ++i) {
        if (i) recent += " > ";
        recent += ctx.recent[i];
    }
    // Only the first 12 characters of the revision id appear in the report.
    auto commit = build_info::commit_id().substr(0, 12);
    return fmt::format(
        "Tovra App crash report\nTime (UTC): {}\nApp version: {}{} ({})\nOS: {}\nThread: {}\n\n"
        "--- APP STATE ---\nScreen: {}\nRecent screens: {}\nLanguage: {}\nHeadset: {}\n"
        "Firmware: {}\n\n--- PANIC ---\n{}\n\n{}\n\n--- LAST {} LOG LINES ---\n{}\n",
        display_time(p.secs), build_info::version, build_info::version_suffix, commit, "linux",
        p.thread, or_mark(ctx.screen), or_mark(recent), or_mark(ctx.locale),
        ctx.device ? *ctx.device : std::string(kMissing),
        ctx.firmware ? *ctx.firmware : std::string(kMissing), p.description, p.backtrace, kLogLines,
        p.log_lines);
}

void report_panic(std::string_view description) {
    if (!g_enabled.load()) return;
    std::uint64_t now = now_s();
    // The timestamp is stored even when this report is skipped. With prev = 100 and now = 101
    // nothing is written, and the next panic must come at 103 or later. A clock that moved
    // backwards also skips.
    std::uint64_t prev = g_last_crash_s.exchange(now);
    // 0 is "no panic yet": the first panic always qualifies.
    if (prev != 0 && (now < prev || now - prev < 2)) return;
    const fs::path* dir = g_crash_dir.load();
    // Without a report directory nothing is written, though the timestamp has already advanced.
    if (!dir) return;

    ReportParts parts;
    parts.secs = now;
    parts.thread = thread_name();
    parts.context = try_copy_ui_context();
    parts.description = std::string(description);
    parts.backtrace = backtrace_text(capture_frames());
    // Give what is still queued a moment to reach the file the tail reads.
    tovra::log::try_flush(std::chrono::milliseconds(300));
    parts.log_lines = last_lines(report::log_tail(), kLogLines);
    write_crash_file(*dir / report_file_name(now), report_text(parts));
}

void panic(std::string_view message, std::source_location where) {
    // The description starts with the caller's file, line and column, in the same "panicked at"
    // form the other entry points use.
    auto description = fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(), where.line(),
                                   where.column(), message);
    if (enter_fatal_report()) {
        report_panic(description);
        leave_fatal_report();
    }
    // Printed to stderr whether or not a report was written.
    std::fprintf(stderr, "thread '%s' %s\n", thread_name().c_str(), description.c_str());
    // SIGABRT is restored first so the abort below does not start a second report.
    if (g_installed.load()) restore_previous(SIGABRT);
    std::abort();
}

bool enabled() {
    return g_enabled.load();
}

// Passing null returns to the system clock.
void set_clock(std::uint64_t (*clock)()) {
    g_clock.store(clock, std::memory_order_release);
}

void init_with(std::optional<fs::path> settings_file, std::optional<fs::path> crash_dir) {
    // The enabled state is read again on every call, but the paths keep their first stored values.
    if (settings_file) {
        g_enabled.store(settings::read_crash_logging(*settings_file));
        store_once(g_settings_file, *settings_file);
    }
    if (crash_dir) store_once(g_crash_dir, *crash_dir);
    install_hooks();
}

void init(tovra::shell::AppHandle& app) {
    std::optional<fs::path> settings_file;
    // The report directory is the download directory, or else the app log directory; with neither,
    // reports are never written.
    if (auto data = app.paths().app_data_dir()) settings_file = *data / settings::file_name;
    std::optional<fs::path> crash_dir;
    if (auto downloads = app.paths().download_dir()) {
        crash_dir = *downloads;
    } else if (auto logs = app.paths().app_log_dir()) {
        crash_dir = *logs;
    }
    init_with(std::move(settings_file), std::move(crash_dir));
}

nlohmann::json crash_logging_get() {
    return g_enabled.load();
}

std::expected<nlohmann::json, ApiError> crash_logging_set(bool on) {
    constexpr std::string_view command = "crash_logging_set";
    const fs::path* file = g_settings_file.load();
    // Writes the settings file first. g_enabled changes only after the write succeeds, so a
    // failure leaves the old setting in effect.
    if (!file) return std::unexpected(ApiError::make(command, "internal", "no settings file"));
    if (auto written = settings::write_crash_logging(*file, on); !written) {
        return std::unexpected(ApiError::with(command, "settings_save_failed", written.error()));
    }
    g_enabled.store(on);
    tovra::log::info(kTarget, "crash logging setting changed",
                     {{"enabled", on ? "true" : "false"}});
    return nlohmann::json(nullptr);
}

nlohmann::json set_ui_context(UiContext context) {
    // Replaces the context that report_panic later copies through try_copy_ui_context, and answers
    // with null.
    tovra_app_lib::set_ui_context(std::move(context));
    return nullptr;
}

}  // namespace tovra_app_lib::crash
