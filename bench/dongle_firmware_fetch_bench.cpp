// A 32 MiB dongle firmware image and its signature fetched from the test HTTPS host:
//   through HttpFetcher (into memory, on the runtime's blocking pool)  vs  the curl CLI (to
//   /dev/null), both over a fresh connection per file as HttpFetcher makes them.
// "CurlStartup" fetches the 4-byte signature alone: the CLI's fixed cost, to take out of the
// ratio. Wall time throughout, since the CLI works in a child process.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "dongle/firmware_source.hpp"
#include "tovra/dongle_firmware/test_keys.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/runtime/runtime.hpp"

namespace {

namespace keys = tovra::dongle_firmware::test_keys;
using tovra_app_lib::dongle::HttpFetcher;

constexpr std::size_t image_size = 32U << 20;
const std::string image_path = "mosker-dongle/fw/bench.bin";

struct Rig {
    tovra::https_host::Host host;
    tovra::rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
    std::shared_ptr<HttpFetcher> fetcher;

    Rig() {
        std::string image(image_size, '\0');
        std::mt19937_64 rng(7);
        for (std::size_t i = 0; i + 8 <= image.size(); i += 8) {
            const auto v = rng();
            std::memcpy(image.data() + i, &v, 8);
        }
        host.put("/" + image_path, image);
        host.put("/" + image_path + ".sig", "sig!");
        tovra_app_lib::dongle::FirmwareHostSettings settings;
        settings.base = host.base() + "/";
        settings.ca_file = host.ca_file();
        auto made = HttpFetcher::create(runtime, "1.5.0", settings);
        if (!made) throw std::runtime_error(made.error().text);
        fetcher = *made;
    }
    ~Rig() { runtime.shutdown(); }

    std::string url(const std::string& suffix = "") const {
        return host.base() + "/" + image_path + suffix;
    }
    // One curl run over the addresses; "--next" starts each with its own options.
    int curl(const std::vector<std::string>& urls) const {
        std::vector<std::string> argv{"curl"};
        for (const auto& u : urls) {
            if (argv.size() > 1) argv.push_back("--next");
            argv.insert(argv.end(), {"--silent", "--fail", "--cacert", host.ca_file().string(),
                                     "--output", "/dev/null", u});
        }
        return keys::run(argv);
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void HttpFetcherImage(benchmark::State& state) {
    auto& r = rig();
    for (auto _ : state) {
        auto got = r.runtime.block_on(r.fetcher->fetch_image(image_path, image_size));
        if (!got || !*got) {
            state.SkipWithError("fetch failed");
            break;
        }
        benchmark::DoNotOptimize((**got).data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_size));
}
BENCHMARK(HttpFetcherImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void CurlImage(benchmark::State& state) {
    auto& r = rig();
    for (auto _ : state) {
        if (r.curl({r.url(), r.url(".sig")}) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_size));
}
BENCHMARK(CurlImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void CurlStartup(benchmark::State& state) {
    auto& r = rig();
    for (auto _ : state) {
        if (r.curl({r.url(".sig")}) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
}
BENCHMARK(CurlStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
