#include "tovra/shell/startup_trace.hpp"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <string>

namespace tovra::shell {
namespace {

// The process's start on the boot-time clock, in microseconds (field 22 of /proc/self/stat, in
// clock ticks since boot); 0 when unreadable, so times read from boot then.
std::int64_t process_start_us() {
    std::FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return 0;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    const std::string text(buf, n);
    auto pos = text.rfind(')');
    if (pos == std::string::npos) return 0;
    int field = 2;
    unsigned long long start = 0;
    for (std::size_t i = pos + 1; i < text.size() && field < 22; ++i) {
        if (text[i] == ' ') {
            if (++field == 22) start = std::strtoull(text.c_str() + i + 1, nullptr, 10);
        }
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return 0;
    return static_cast<std::int64_t>(start) * 1'000'000 / ticks;
}

std::int64_t boot_time_us() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

struct Trace {
    std::mutex mutex;
    std::array<StartupStep, 64> kept{};
    std::size_t count = 0;
    StartupWriter writer = nullptr;
    bool written = false;  // a writer was set once: nothing is kept any more
};

Trace& trace() {
    static auto* t = new Trace;  // steps may come from threads while statics are torn down
    return *t;
}

}  // namespace

std::chrono::microseconds since_process_start() {
    static const std::int64_t start = process_start_us();
    return std::chrono::microseconds(boot_time_us() - start);
}

void startup_step(const char* name) {
    const StartupStep step{name, since_process_start()};
    auto& t = trace();
    std::unique_lock lock(t.mutex);
    if (t.writer) {
        const auto writer = t.writer;
        lock.unlock();
        writer(step);
        return;
    }
    if (!t.written && t.count < t.kept.size()) t.kept[t.count++] = step;
}

void write_startup_steps(StartupWriter writer) {
    auto& t = trace();
    std::array<StartupStep, 64> kept;
    std::size_t count = 0;
    {
        std::lock_guard lock(t.mutex);
        t.writer = writer;
        t.written = true;
        kept = t.kept;
        count = t.count;
        t.count = 0;
    }
    if (writer)
        for (std::size_t i = 0; i < count; ++i) writer(kept[i]);
}

std::vector<StartupStep> pending_startup_steps() {
    auto& t = trace();
    std::lock_guard lock(t.mutex);
    return {t.kept.begin(), t.kept.begin() + static_cast<std::ptrdiff_t>(t.count)};
}

}  // namespace tovra::shell
