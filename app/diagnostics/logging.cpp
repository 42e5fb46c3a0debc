/*
 * Starts logging in one directory and keeps that directory so the crash reporter can read back the
 * end of the newest log file as valid UTF-8 text. init_in creates the directory and installs the
 * console and file appenders. On the first successful install it publishes the path through an
 * atomic pointer, which log_dir and log_tail read afterwards. start_in wraps init_in and turns any
 * error into a line on standard error plus disabled logging. utf8_lossy and log_tail_in work only
 * on the bytes or directory they are given.
 */
#include "diagnostics/logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "diagnostics/build_info.hpp"
#include "tovra/log/log.hpp"
#include "tovra/shell/app_handle.hpp"

namespace tovra_app_lib::logging {
namespace {
// The published path lives on the heap and is not freed in this file, so a pointer returned by
// log_dir stays usable once set; null means logging was never set up here.
std::atomic<const std::filesystem::path*> g_log_dir{nullptr};
}

std::expected<void, std::string> init_in(
    const std::expected<std::filesystem::path, std::string>& dir) {
    if (!dir) return std::unexpected(fmt::format("no app log dir: {}", dir.error()));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", dir->string(), ec.message()));

    tovra::log::Options options;
    options.filter = tovra::log::filter_from_env();
    options.console = true;
    options.console_color = tovra::log::console_color_from_env();
    options.file = tovra::log::FileOptions{.dir = *dir};
    auto installed = tovra::log::install(std::move(options));
    if (!installed)
        return std::unexpected(fmt::format("build log appender: {}", installed.error()));
    // When logging was already installed, nothing is published, so log_dir keeps whatever the
    // first install stored.
    if (*installed == tovra::log::InstallResult::already_installed) return {};

    auto* stored = new std::filesystem::path(*dir);
    const std::filesystem::path* expected = nullptr;
    // The exchange only fills an empty slot; if another call published first, this copy is deleted
    // and the earlier path stays.
    if (!g_log_dir.compare_exchange_strong(expected, stored)) delete stored;
    return {};
}

std::expected<void, std::string> init(tovra::shell::AppHandle& app) {
    return init_in(app.paths().app_log_dir());
}

void start_in(const std::expected<std::filesystem::path, std::string>& dir) {
    if (auto r = init_in(dir); !r) {
        std::fprintf(stderr, "log init failed (continuing without a log file): %s\n",
                     r.error().c_str());
        // Flushed at once so the line is visible even if the process ends soon after.
        std::fflush(stderr);
        // Without this, later log calls would still run with no working appender; disabling makes
        // the rest of the run log nothing.
        tovra::log::disable();
    }
}

void start(tovra::shell::AppHandle& app) {
    start_in(app.paths().app_log_dir());
}

const std::filesystem::path* log_dir() {
    return g_log_dir.load(std::memory_order_acquire);
}

void log_started() {
    tovra::log::info(
        "tovra_app_lib", "tovra app started",
        {{"version", std::string(build_info::version)}, {"build", build_info::build_mark()}});
}

}  // namespace tovra_app_lib::logging

namespace tovra_app_lib::report {

std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto n = in.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // For lead bytes E0, ED, F0 and F4 the second byte's range is narrowed, which rejects
        // overlong forms, UTF-16 surrogates and code points above U+10FFFF. C0, C1 and F5 to FF
        // keep len 0 and each becomes one replacement.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence is replaced by one U+FFFD when incomplete.
        std::size_t k = 1;
        // Example: E2 82 followed by 'A' stops with k at 2, so the two bytes become one U+FFFD and
        // 'A' is read next as its own character.
        while (k < len && i + k < n) {
            unsigned char b = byte(i + k);
            bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++k;
        }
        if (k == len) {
            out.append(in.substr(i, len));
        } else {
            out += replacement;
        }
        // Advancing by k rather than len means the byte that broke a sequence is examined again as
        // a possible start.
        i += k;
    }
    return out;
}

std::string log_tail_in(const std::filesystem::path& dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> logs;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return {};
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (path.extension() == ".log") logs.push_back(path);
    }
    if (logs.empty()) return {};
    // Names are compared bytewise, so "newest" is the greatest file name, not the latest
    // modification time.
    auto newest = *std::max_element(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
        return a.filename().native() < b.filename().native();
    });
    std::ifstream file(newest, std::ios::binary);
    if (!file) return {};
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return {};
    if (bytes.size() <= tail_bytes) return utf8_lossy(bytes);
    // The cut may split a character; its leftover continuation bytes turn into U+FFFD and are
    // dropped with the partial first line. Example: a 60000-byte file keeps bytes from 10848 on.
    auto text = utf8_lossy(std::string_view(bytes).substr(bytes.size() - tail_bytes));
    auto lf = text.find('\n');
    // With no line feed in the tail, the whole tail is returned rather than nothing.
    if (lf == std::string::npos) return text;
    return text.substr(lf + 1);
}

std::string log_tail() {
    auto* dir = logging::log_dir();
    if (!dir) return {};
    return log_tail_in(*dir);
}

}  // namespace tovra_app_lib::report
