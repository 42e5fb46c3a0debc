// A 500 MB soundscape file from the test HTTPS host: download_to (streamed to disk, hashed and
// verified, with the download task's progress rule) against the curl CLI writing the same file
// from the same host. Wall time, since the CLI works in a child process; each writes a new file
// that is removed after the iteration. DownloadTo also reports how far the process's peak RSS
// grew over its runs (it streams, so this stays flat) and how many progress reports one download
// made (at most 101).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "soundscape/download.hpp"
#include "soundscape/library.hpp"
#include "tovra/https_host/host.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tovra_app_lib::soundscape;

constexpr std::uint64_t file_size = 500'000'000;
const std::string file_path = "/v1/bench.m4a";

// The process's peak resident set so far, in KiB (VmHWM).
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

struct Rig {
    tovra::https_host::Host host;
    std::string sha256;
    fs::path out = host.root().parent_path() / "out";

    Rig() {
        // Written a block at a time: the whole file never sits in memory.
        const fs::path file = host.root() / file_path.substr(1);
        fs::create_directories(file.parent_path());
        fs::create_directories(out);
        std::ofstream f(file, std::ios::binary);
        std::mt19937_64 rng(11);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t written = 0; written < file_size;) {
            for (auto& v : block) v = rng();
            const auto n = std::min<std::uint64_t>(block.size() * 8, file_size - written);
            f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            written += n;
        }
        f.close();
        auto digest = file_sha256(file);
        if (!digest) throw std::runtime_error("cannot hash the bench file");
        sha256 = *digest;
    }

    std::string url() const { return host.base() + file_path; }

    int curl(const fs::path& target) const {
        std::vector<std::string> argv{
            "curl",     "--silent",      "--fail", "--cacert", host.ca_file().string(),
            "--output", target.string(), url()};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void DownloadTo(benchmark::State& state) {
    auto& r = rig();
    const HttpSettings settings{.ca_file = r.host.ca_file()};
    const fs::path target = r.out / "download_to.m4a";
    const long rss_before = peak_rss_kib();
    std::uint64_t reports = 0;
    for (auto _ : state) {
        ProgressRule rule(file_size);
        reports = 0;
        auto done = download_to(settings, r.url(), file_size, r.sha256, target,
                                [&](std::uint64_t received) { reports += rule.due(received); });
        if (!done) {
            state.SkipWithError(done.error().detail.c_str());
            break;
        }
        fs::remove(target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - rss_before);
    state.counters["progress_reports"] = static_cast<double>(reports);
}
BENCHMARK(DownloadTo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void CurlCli(benchmark::State& state) {
    auto& r = rig();
    const fs::path target = r.out / "curl.m4a";
    for (auto _ : state) {
        if (r.curl(target) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        fs::remove(target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(CurlCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
