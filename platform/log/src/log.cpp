// The logging facility behind the facade: level filter, console layer (spdlog's colour sink on
// standard error) and a daily rolling file fed through a bounded queue by one writer thread.
#include "tovra/log/log.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tovra::log {
namespace {

using Clock = std::chrono::system_clock;

// Every name is five characters wide, so the level column lines up in the file; the console's
// LevelFlag uses the same spellings.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return " INFO";
        case Level::warn:
            return " WARN";
        case Level::error:
            return "ERROR";
    }
    return "?????";
}

spdlog::level::level_enum spd_level(Level level) {
    switch (level) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

// A level word: 0..4 for trace..error, 5 for off; none when the word is not a level.
std::optional<int> parse_level_word(std::string_view word) {
    // Works on a lowered copy, so "WARN" and "Warn" both read as 3; "warning" is accepted as well.
    std::string w(word);
    for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (w == "trace") return 0;
    if (w == "debug") return 1;
    if (w == "info") return 2;
    if (w == "warn" || w == "warning") return 3;
    if (w == "error") return 4;
    if (w == "off") return 5;
    return std::nullopt;
}

// Turns a level word into a threshold: 5 ("off") becomes none, which passes() treats as off.
std::optional<Level> threshold_of(int word) {
    if (word >= 5) return std::nullopt;
    return static_cast<Level>(word);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Targets may hold only letters, digits and _ : - . characters, so a word like "a b" makes the
// whole directive list unreadable.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
               c == '.';
    });
}

// A missing threshold rejects every level; otherwise levels compare by enum order, trace lowest.
bool passes(Level level, const std::optional<Level>& threshold) {
    return threshold && level >= *threshold;
}

// Keeps a line on one line: control characters are written escaped.
void append_escaped(std::string& out, std::string_view text) {
    // Bytes from 0x80 up pass through unchanged, so UTF-8 text is kept.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

// "target: message key=value ..." without the time stamp and level.
std::string format_body(std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
    std::string body;
    // The reserve is only a guess of 16 bytes per field plus a little slack; escapes may grow the
    // string beyond it.
    body.reserve(target.size() + message.size() + 16 * fields.size() + 8);
    append_escaped(body, target);
    body += ": ";
    append_escaped(body, message);
    for (const auto& f : fields) {
        body += ' ';
        append_escaped(body, f.key);
        body += '=';
        append_escaped(body, f.value);
    }
    return body;
}

// Builds the file line from the UTC time to the second, six-digit microseconds, Z, the padded
// level and the body, ended by a newline.
std::string format_file_line(Clock::time_point now, Level level, std::string_view body) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    // The fraction is what the cast to whole seconds cut off, so an instant 0.0000345 s past a
    // second prints as .000034.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::time_t t = Clock::to_time_t(secs);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {} {}\n", fmt::gmtime(t), micros,
                       level_name(level), body);
}

// The level column of the console layer, coloured by the sink.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        // Starts at ERROR so err, critical and any other level fall through the default to it.
        std::string_view name = "ERROR";
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = " INFO";
                break;
            case spdlog::level::warn:
                name = " WARN";
                break;
            default:
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies formatters through clone, so each copy gets its own LevelFlag.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::shared_ptr<spdlog::sinks::sink> make_console(bool color) {
    // Colour is forced on or off here; whether stderr is a terminal is decided by the callers.
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        color ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // %^ and %$ bound the coloured range, so only the level column drawn by the '*' flag takes the
    // colour; %v is the preformatted body.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    sink->set_formatter(std::move(formatter));
    return sink;
}

// ---------------------------------------------------------------------------------------------
// The rolling file and its writer thread.

class FileWriter {
  public:
    // Without a clock from the options, the system clock names the day's file.
    explicit FileWriter(FileOptions options) : opt_(std::move(options)) {
        if (!opt_.clock) opt_.clock = [] { return Clock::now(); };
    }

    // Opens the current day's file (appending) on the calling thread, then starts the writer.
    std::expected<void, std::string> start() {
        // Opening before the thread exists lets install() return the open error before anything
        // has started.
        auto opened = open_for(opt_.clock());
        if (!opened) return opened;
        // The thread keeps this pointer, so the writer has to stay at one address until stop()
        // joins it; install() keeps it in a heap-owned vector.
        thread_ = std::thread([this] { run(); });
        return {};
    }

    void push(std::string line) {
        {
            std::lock_guard lock(mutex_);
            // Lines are dropped and counted once stop() has begun or the queue holds
            // queue_capacity lines; accepted_ counts only queued ones, so flush targets stay
            // reachable.
            if (stopping_ || queue_.size() >= opt_.queue_capacity) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            queue_.push_back(std::move(line));
            accepted_.fetch_add(1, std::memory_order_release);
        }
        // Notifying after the lock is released spares the writer from waking into a held mutex.
        wake_.notify_one();
    }

    void flush() {
        // Only lines accepted before this call are waited for; later ones may still be queued when
        // it returns.
        auto target = accepted_.load(std::memory_order_acquire);
        std::unique_lock lock(mutex_);
        // Also returns once the writer thread has left its loop, after which done_ no longer
        // grows.
        done_cv_.wait(lock, [&] { return done_.load() >= target || !running_; });
    }

    // Polls the counters every 2 ms without taking mutex_, and gives false if done_ has not
    // reached the snapshot by the deadline.
    bool try_flush(std::chrono::milliseconds limit) {
        auto target = accepted_.load(std::memory_order_acquire);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (done_.load(std::memory_order_acquire) < target) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so the writer's wait predicate cannot miss it.
            stopping_ = true;
        }
        wake_.notify_all();
        // run() leaves only when the queue is empty, so lines already queued are written before
        // the join returns.
        if (thread_.joinable()) thread_.join();
        // A second stop() finds nothing to join and fd_ at -1, so it does nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    void run() {
        std::deque<std::string> batch;
        std::string buffer;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
                if (queue_.empty()) break;
                // Swapping takes the whole queue in one step, so the lock is held only briefly and
                // push() can go on while the batch is written.
                batch.swap(queue_);
            }
            auto now = opt_.clock();
            // When the clock has crossed into a new UTC day the next file is opened; if that open
            // fails, the previous day's file keeps receiving lines.
            if (file_name_for(opt_.prefix, opt_.suffix, now) != current_name_) (void)open_for(now);
            buffer.clear();
            // The batch is joined into one buffer so it goes out in as few write calls as
            // possible.
            for (auto& line : batch) buffer += line;
            if (fd_ >= 0) write_all(buffer);
            // Counted as done even when the write failed, so flush() does not wait for lines that
            // cannot arrive.
            done_.fetch_add(batch.size(), std::memory_order_release);
            batch.clear();
            { std::lock_guard lock(mutex_); }
            done_cv_.notify_all();
        }
        {
            std::lock_guard lock(mutex_);
            // Cleared under the lock so a waiting flush() sees it together with the final notify.
            running_ = false;
        }
        done_cv_.notify_all();
    }

    void write_all(std::string_view data) {
        while (!data.empty()) {
            // write may take only part of the buffer, so the loop continues from where it stopped;
            // EINTR retries the same call.
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // a failed write loses these lines; nothing to report them to
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::expected<void, std::string> open_for(Clock::time_point now) {
        auto name = file_name_for(opt_.prefix, opt_.suffix, now);
        auto path = opt_.dir / name;
        // O_APPEND continues an existing file for the same day instead of truncating it; O_CLOEXEC
        // keeps the descriptor out of child processes.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        // The error reads "<path>: <system message>", with the message taken from errno.
        if (fd < 0) {
            return std::unexpected(
                fmt::format("{}: {}", path.string(), std::system_category().message(errno)));
        }
        // The old descriptor is closed only after the new one opened, so a failed open leaves
        // writing where it was.
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        current_name_ = name;
        // Pruning runs at each opening: at start and at each day change.
        prune();
        return {};
    }

    // Deletes the oldest files of this naming until max_files remain.
    void prune() {
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(opt_.dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            auto name = it->path().filename().string();
            // prefix "." YYYY-MM-DD "." suffix
            if (name.size() != opt_.prefix.size() + 12 + opt_.suffix.size()) continue;
            if (!name.starts_with(opt_.prefix + ".") || !name.ends_with("." + opt_.suffix))
                continue;
            names.push_back(std::move(name));
        }
        if (names.size() <= opt_.max_files) return;
        // YYYY-MM-DD names sort by date, so the oldest come first.
        std::sort(names.begin(), names.end());
        // Removes the first size minus max_files names: with 9 files and 7 kept, indices 0 and 1
        // go. The current file is counted among them too.
        for (std::size_t i = 0; i + opt_.max_files < names.size(); ++i) {
            // Removal errors land in ec and are passed over, so a file that cannot be deleted
            // stays.
            std::filesystem::remove(opt_.dir / names[i], ec);
        }
    }

    FileOptions opt_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_cv_;
    std::deque<std::string> queue_;
    // stopping_ ends accepting and the loop, and running_ falls only when run() returns; both are
    // read and written under mutex_.
    bool stopping_ = false;
    bool running_ = true;
    // accepted_ counts queued lines, done_ counts lines the writer finished with (written or
    // lost), and dropped_ counts lines refused by push().
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> dropped_{0};
    // -1 while no file is open, and again after stop().
    int fd_ = -1;
    std::string current_name_;
};

// ---------------------------------------------------------------------------------------------
// The active subscriber. Subscribers are never freed while the process runs, so a writer that
// loaded one may keep using it after it was replaced.

struct Subscriber {
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> console;
    // Not owned: the FileWriter lives in writers() for the rest of the process.
    FileWriter* file = nullptr;
    // True for subscribers set by install() or disable(); the start-up subscriber has it false,
    // which lets one install() replace it.
    bool installed = false;
};

// Serialises install(), disable(), reset_for_tests() and the first creation of the active
// subscriber.
std::mutex g_install_mutex;
// Never destroyed: threads may log, and the exit handler flushes, while statics are torn down.
std::vector<std::unique_ptr<Subscriber>>& retired() {
    static auto* all = new std::vector<std::unique_ptr<Subscriber>>;
    return *all;
}
std::vector<std::unique_ptr<FileWriter>>& writers() {
    static auto* all = new std::vector<std::unique_ptr<FileWriter>>;
    return *all;
}

// Built once, with the default filter and a console whose colour needs both a terminal on stderr
// and NO_COLOR allowing it; it has no file. Parking it in retired() keeps it alive.
const Subscriber* initial_subscriber() {
    static const Subscriber* s = [] {
        auto sub = std::make_unique<Subscriber>();
        sub->filter = *Filter::parse(default_filter);
        sub->console = make_console(isatty(STDERR_FILENO) && console_color_from_env());
        auto* raw = sub.get();
        retired().push_back(std::move(sub));
        return raw;
    }();
    return s;
}

std::atomic<const Subscriber*> g_active{nullptr};

// The fast path is one acquire load; only a call that finds g_active still null takes the mutex
// and checks again before storing the start-up subscriber.
const Subscriber* active() {
    auto* s = g_active.load(std::memory_order_acquire);
    if (s) return s;
    std::lock_guard lock(g_install_mutex);
    s = g_active.load(std::memory_order_acquire);
    if (!s) {
        s = initial_subscriber();
        g_active.store(s, std::memory_order_release);
    }
    return s;
}

// The replaced subscriber stays in retired(), so a thread that loaded it just before the store can
// keep using its filter and sinks.
void publish(std::unique_ptr<Subscriber> sub) {  // holds g_install_mutex
    g_active.store(sub.get(), std::memory_order_release);
    retired().push_back(std::move(sub));
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        // The second-byte range narrows for some lead bytes: E0 needs A0..BF (no overlong forms),
        // ED needs 80..9F (no surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing past
        // U+10FFFF).
        unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // C0, C1 and F5 upward never lead a well-formed sequence, nor does a bare continuation
            // byte.
            return false;
        }
        // The lead and its n continuation bytes must all fit: a lone C3 at the end leaves 1 byte,
        // which is not more than n = 1, so the check fails.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
        }
        i += n + 1;
    }
    return true;
}

// Captures.
std::atomic<int> g_capture_count{0};
// Guards the captures() list; write() holds it while copying a record into each capture, and
// g_capture_count lets write() skip it when no Capture lives.
std::mutex g_capture_mutex;

}  // namespace

// records() takes only this mutex, not g_capture_mutex.
struct Capture::Impl {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

namespace {
// Holds raw pointers: each Capture owns its Impl and removes it from here before deleting it.
std::vector<Capture::Impl*>& captures() {
    static auto* all = new std::vector<Capture::Impl*>;
    return *all;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter f;
    // Set by any non-empty item, so "" or " , " is refused rather than read as everything off.
    bool any = false;
    while (true) {
        auto comma = directives.find(',');
        // With no comma left, substr up to npos takes the rest, so the last item is handled the
        // same way.
        auto item = trim(directives.substr(0, comma));
        if (!item.empty()) {
            any = true;
            auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level_word(item)) {
                    // A later bare level replaces an earlier one, and "off" leaves the fallback
                    // empty.
                    f.fallback_ = threshold_of(*level);
                } else if (valid_target(item)) {
                    // A bare target word such as "tovra_device" turns that target on at trace.
                    f.targets_.emplace_back(std::string(item), Level::trace);
                } else {
                    return std::nullopt;
                }
            } else {
                auto target = trim(item.substr(0, eq));
                auto level = parse_level_word(trim(item.substr(eq + 1)));
                // An empty or malformed target, or a level word that does not read, rejects the
                // whole string.
                if (!valid_target(target) || !level) return std::nullopt;
                f.targets_.emplace_back(std::string(target), threshold_of(*level));
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // Longest first; among equal targets the later directive wins (stable sort keeps order, so
    // search from the back of each group by reversing first).
    std::reverse(f.targets_.begin(), f.targets_.end());
    std::stable_sort(f.targets_.begin(), f.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return f;
}

Filter Filter::off() {
    // No targets and no fallback, so enabled() answers false for every level and target.
    return Filter{};
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const auto& [prefix, threshold] : targets_) {
        // The first prefix in longest-first order decides: with the default filter,
        // "tovra_app_lib::session" matches "tovra_app" at info, so debug is refused. The match is
        // on plain text, not on :: segments.
        if (target.starts_with(prefix)) return passes(level, threshold);
    }
    // When no prefix matched, the bare level decides, or nothing passes if there was none.
    return passes(level, fallback_);
}

Filter filter_from_env() {
    if (const char* v = std::getenv("SPDLOG_LEVEL")) {
        // An unreadable SPDLOG_LEVEL falls back to the default without notice.
        if (auto f = Filter::parse(v)) return *f;
    }
    return *Filter::parse(default_filter);
}

bool console_color_from_env() {
    // A value that is not text reads as unset, as an empty one does.
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0' || !valid_utf8(v);
}

std::string file_name_for(std::string_view prefix, std::string_view suffix,
                          Clock::time_point when) {
    // to_time_t is given whole seconds, floored, before the UTC date is taken.
    std::time_t t = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    return fmt::format("{}.{:%Y-%m-%d}.{}", prefix, fmt::gmtime(t), suffix);
}

bool enabled(Level level, std::string_view target) {
    return active()->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    // The subscriber is loaded once, so the filter and sinks used for this record come from the
    // same one even if install() runs meanwhile.
    const Subscriber* sub = active();
    if (!sub->filter.enabled(level, target)) return;
    // One time stamp serves both the file line and the console message.
    auto now = Clock::now();
    // Escaping and formatting happen only after the filter passed, and only once for all outputs.
    std::string body = format_body(target, message, fields);
    // push() may drop the line when the queue is full; dropped_lines() reports how many.
    if (sub->file) sub->file->push(format_file_line(now, level, body));
    if (sub->console) {
        // The console receives the already formatted body as the message, with an empty logger
        // name; its own pattern adds time and level.
        spdlog::details::log_msg msg(now, spdlog::source_loc{}, spdlog::string_view_t{},
                                     spd_level(level),
                                     spdlog::string_view_t(body.data(), body.size()));
        sub->console->log(msg);
    }
    if (g_capture_count.load(std::memory_order_acquire) > 0) {
        // Captures keep the raw target, message and fields, not the escaped body.
        Record record{level, std::string(target), std::string(message), {}};
        for (const auto& f : fields) record.fields.emplace_back(std::string(f.key), f.value);
        std::lock_guard lock(g_capture_mutex);
        // Every live capture gets its own copy of the record.
        for (auto* c : captures()) {
            std::lock_guard inner(c->mutex);
            c->records.push_back(record);
        }
    }
}

std::expected<InstallResult, std::string> install(Options options) {
    std::unique_ptr<FileWriter> writer;
    if (options.file) {
        // The file is opened and the thread started before taking g_install_mutex; an open failure
        // returns its text and leaves the active subscriber as it was.
        writer = std::make_unique<FileWriter>(std::move(*options.file));
        if (auto started = writer->start(); !started) return std::unexpected(started.error());
    }
    std::lock_guard lock(g_install_mutex);
    auto* current = g_active.load(std::memory_order_acquire);
    // Only the start-up subscriber, or none yet, may be replaced; after install() or disable() the
    // new writer is stopped and discarded.
    if (current && current->installed) {
        if (writer) writer->stop();
        return InstallResult::already_installed;
    }
    auto sub = std::make_unique<Subscriber>();
    sub->filter = std::move(options.filter);
    if (options.console) sub->console = make_console(options.console_color);
    sub->file = writer.get();
    sub->installed = true;
    if (writer) {
        // writers() owns the writer from now on, and sub->file points into it.
        writers().push_back(std::move(writer));
        // The exit handler is registered once per process, however many installs follow
        // reset_for_tests().
        static bool registered = false;
        if (!registered) {
            registered = true;
            // Lines still queued at exit get a short chance to reach the file.
            std::atexit([] { try_flush(std::chrono::milliseconds(1000)); });
        }
    }
    publish(std::move(sub));
    return InstallResult::installed;
}

// Publishes a subscriber with everything off and no outputs; installed = true makes later
// install() calls answer already_installed.
void disable() {
    std::lock_guard lock(g_install_mutex);
    auto sub = std::make_unique<Subscriber>();
    sub->filter = Filter::off();
    sub->installed = true;
    publish(std::move(sub));
}

namespace {
FileWriter* active_writer() {
    return active()->file;
}
}  // namespace

void flush() {
    // Without a file writer there is nothing to wait for.
    if (auto* w = active_writer()) w->flush();
}

bool try_flush(std::chrono::milliseconds limit) {
    // Reads g_active directly rather than through active(), so no mutex is taken; before any
    // subscriber exists it reports done.
    auto* s = g_active.load(std::memory_order_acquire);
    if (!s || !s->file) return true;
    return s->file->try_flush(limit);
}

std::uint64_t dropped_lines() {
    auto* w = active_writer();
    // Counts only the active subscriber's writer; without one it answers 0.
    return w ? w->dropped() : 0;
}

void reset_for_tests() {
    std::lock_guard lock(g_install_mutex);
    // Every writer ever created is stopped, and stopping one already stopped does nothing. They
    // stay in writers(), since retired subscribers may still point at them.
    for (auto& w : writers()) w->stop();
    // The start-up subscriber is not marked installed, so the next install() replaces it.
    g_active.store(initial_subscriber(), std::memory_order_release);
}

std::optional<std::string> Record::field(std::string_view key) const {
    // The first field with this key wins when a key repeats.
    for (const auto& [k, v] : fields) {
        if (k == key) return v;
    }
    return std::nullopt;
}

Capture::Capture() : impl_(new Impl) {
    std::lock_guard lock(g_capture_mutex);
    // Registered under g_capture_mutex before the count rises, so once write() sees a nonzero
    // count and takes the mutex, this capture is in the list.
    captures().push_back(impl_);
    g_capture_count.fetch_add(1, std::memory_order_release);
}

Capture::~Capture() {
    {
        std::lock_guard lock(g_capture_mutex);
        auto& all = captures();
        // Removal happens under g_capture_mutex, which write() holds while appending, so no record
        // reaches impl_ after it is deleted.
        all.erase(std::remove(all.begin(), all.end(), impl_), all.end());
        g_capture_count.fetch_sub(1, std::memory_order_release);
    }
    delete impl_;
}

std::vector<Record> Capture::records() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller may read it while logging continues.
    return impl_->records;
}

std::vector<Record> Capture::matching(std::string_view message, std::string_view target) const {
    std::vector<Record> out;
    for (auto& r : records()) {
        // Message and target compare exactly; an empty target matches any.
        if (r.message == message && (target.empty() || r.target == target)) out.push_back(r);
    }
    return out;
}

}  // namespace tovra::log
