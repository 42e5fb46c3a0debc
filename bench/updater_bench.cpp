// A 100 MB update package signed by the minisign CLI: its verification by our verifier (the file
// read in 1 MiB pieces) against `minisign -V` on the same file, and its download through the
// updater (streamed beside the target, verified on the way, then dropped) against the curl CLI
// writing the same file from the same HTTPS host. Wall time, since the CLIs run as child
// processes; the ratios are the figures asked for.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovra/https_host/host.hpp"
#include "tovra/minisign/cli.hpp"
#include "tovra/minisign/minisign.hpp"
#include "tovra/shell/updater.hpp"

// The parent's environment, passed unchanged to each spawned CLI.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ms = tovra::minisign;

// Bytes written into the package, and the size each benchmark reports per iteration through
// SetBytesProcessed.
constexpr std::uint64_t package_size = 100'000'000;
const std::string package_path = "/pkg/tovra_app";

// Runs a command found through PATH and waits for it, returning its exit status, or -1 when it
// cannot be started or does not exit normally.
int spawn(std::vector<std::string> argv) {
    std::vector<char*> args;
    // argv is taken by value, so these char pointers stay valid until the child has been waited
    // for.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Rig {
    tovra::https_host::Host host;
    // Members initialise in declaration order: host comes first because work, file and keys all
    // derive from its root, and keys needs work already set.
    fs::path work = host.root().parent_path() / "work";
    // package_path keeps its leading slash for the URL, host.base() followed by "/pkg/tovra_app";
    // substr(1) drops it so the file lands under the host root.
    fs::path file = host.root() / package_path.substr(1);
    ms::testing::Keys keys = ms::testing::make_keys(work / "keys");
    fs::path signature;

    Rig() {
        fs::create_directories(file.parent_path());
        fs::create_directories(work / "app");
        std::ofstream f(file, std::ios::binary);
        std::mt19937_64 rng(7);
        // One block is 2^17 words of 8 bytes, 1 MiB; 100,000,000 bytes take 95 full blocks
        // (99,614,720 bytes) and a last one cut to 385,280.
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t written = 0; written < package_size;) {
            for (auto& v : block) v = rng();
            const auto n = std::min<std::uint64_t>(block.size() * 8, package_size - written);
            f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            written += n;
        }
        f.close();
        // Signed after close, so the signature covers the flushed 100 MB.
        signature = keys.sign(file);
        // Gives the updater's target an existing file with old contents.
        std::ofstream(work / "app" / "tovra_app") << "old";
    }

    tovra::shell::Update update() const {
        tovra::shell::Update u;
        u.version = "1.6.0";
        u.current_version = "1.5.0";
        u.url = host.base() + package_path;
        u.signature = ms::testing::base64_encode(ms::testing::read_text(signature));
        return u;
    }
    tovra::shell::Updater updater() const {
        tovra::shell::UpdaterSettings s;
        s.endpoints = {host.base() + "/latest.json"};
        s.pubkey = keys.public_base64();
        s.current_version = "1.5.0";
        s.target = work / "app" / "tovra_app";
        s.ca_file = host.ca_file();
        // A failed build throws instead of skipping, ending the benchmark run.
        auto u = tovra::shell::UpdaterBuilder(s).build();
        if (!u) throw std::runtime_error(u.error());
        return *u;
    }
};

// Built once, on the first call, and shared by all four benchmarks; the first caller makes it
// before its timed loop, so generation and signing are never timed.
Rig& rig() {
    static Rig r;
    return r;
}

void VerifyOurs(benchmark::State& state) {
    auto& r = rig();
    const auto key = *ms::parse_public_key(r.keys.public_text());
    const auto sig = *ms::parse_signature(ms::testing::read_text(r.signature));
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        auto v = ms::Verifier::start(key, sig);
        std::ifstream in(r.file, std::ios::binary);
        // The last read is short or empty, and update receives only the gcount bytes actually
        // read, zero included.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            v->update({reinterpret_cast<const std::uint8_t*>(buffer.data()),
                       static_cast<std::size_t>(in.gcount())});
        }
        if (!v->finish()) {
            state.SkipWithError("the package did not verify");
            break;
        }
    }
    // Gives the throughput figure to set beside the minisign CLI run below.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}
BENCHMARK(VerifyOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void VerifyMinisignCli(benchmark::State& state) {
    auto& r = rig();
    for (auto _ : state) {
        if (spawn({"minisign", "-V", "-q", "-p", r.keys.public_file().string(), "-m",
                   r.file.string(), "-x", r.signature.string()}) != 0) {
            state.SkipWithError("minisign -V failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}
BENCHMARK(VerifyMinisignCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void DownloadUpdater(benchmark::State& state) {
    auto& r = rig();
    const auto updater = r.updater();
    const auto update = r.update();
    // Counts progress callbacks over all iterations; reported below as the mean per download.
    std::uint64_t chunks = 0;
    for (auto _ : state) {
        auto package = updater.download(
            update, [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; }, {});
        if (!package) {
            state.SkipWithError(package.error().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
    state.counters["chunks"] =
        static_cast<double>(chunks) / static_cast<double>(state.iterations());
}
BENCHMARK(DownloadUpdater)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void DownloadCurlCli(benchmark::State& state) {
    auto& r = rig();
    const fs::path target = r.work / "curl.bin";
    for (auto _ : state) {
        if (spawn({"curl", "--silent", "--fail", "--cacert", r.host.ca_file().string(), "--output",
                   target.string(), r.host.base() + package_path}) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        // Removed after each run so every curl invocation writes a fresh file.
        fs::remove(target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}
BENCHMARK(DownloadCurlCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
