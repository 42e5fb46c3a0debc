// Runtime overheads against raw Asio on the same machine:
//   spawn+join of an empty task        vs  co_spawn of an empty coroutine awaited with
//   use_awaitable ping-pong over two bounded queues  vs  a coroutine hopping to another strand and
//   back by post
//   spawn_blocking round trip of an empty call  vs  a coroutine hopping to an Asio thread_pool and
//   back by post
// Every loop runs inside a task of the runtime (wall time).
//
// By default each benchmark is repeated 15 times with the repetitions of all four shuffled
// together, so the runtime and its Asio baseline see the same machine; the end of the output
// gives each pair's medians and their ratio, with the load average at the end of the run. Flags of
// Google Benchmark still apply.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tovra/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using tovra::rt::Runtime;
using tovra::rt::RuntimeOptions;
using tovra::rt::Task;

Runtime& runtime() {
    static Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    return rt;
}

Task<void> empty_task() {
    co_return;
}

void BM_RuntimeSpawnJoin(benchmark::State& state) {
    auto& rt = runtime();
    (void)rt.block_on([](benchmark::State& st, Runtime& r) -> Task<void> {
        for (auto _ : st) {
            auto h = r.spawn(empty_task());
            auto res = co_await h.join();
            benchmark::DoNotOptimize(res);
        }
    }(state, rt));
}
BENCHMARK(BM_RuntimeSpawnJoin)->UseRealTime();

void BM_AsioCoSpawnJoin(benchmark::State& state) {
    auto& rt = runtime();
    (void)rt.block_on([](benchmark::State& st, Runtime& r) -> Task<void> {
        for (auto _ : st) {
            co_await asio::co_spawn(asio::make_strand(r.executor()), empty_task(),
                                    asio::use_awaitable);
        }
    }(state, rt));
}
BENCHMARK(BM_AsioCoSpawnJoin)->UseRealTime();

Task<void> ponger(tovra::rt::mpsc::Receiver<int> ping, tovra::rt::mpsc::Sender<int> pong) {
    while (auto v = co_await ping.recv()) {
        if (!co_await pong.send(*v)) {
            co_return;
        }
    }
}

void BM_RuntimeQueuePingPong(benchmark::State& state) {
    auto& rt = runtime();
    auto [ping_tx, ping_rx] = tovra::rt::mpsc::channel<int>(1);
    auto [pong_tx, pong_rx] = tovra::rt::mpsc::channel<int>(1);
    auto other = rt.spawn(ponger(std::move(ping_rx), std::move(pong_tx)));
    (void)rt.block_on([](benchmark::State& st, tovra::rt::mpsc::Sender<int> tx,
                         tovra::rt::mpsc::Receiver<int> rx) -> Task<void> {
        int i = 0;
        for (auto _ : st) {
            (void)co_await tx.send(i++);
            auto back = co_await rx.recv();
            benchmark::DoNotOptimize(back);
        }
    }(state, std::move(ping_tx), std::move(pong_rx)));
    (void)rt.block_on(other.join());
}
BENCHMARK(BM_RuntimeQueuePingPong)->UseRealTime();

void BM_AsioPostRoundTrip(benchmark::State& state) {
    auto& rt = runtime();
    (void)rt.block_on([](benchmark::State& st, Runtime& r) -> Task<void> {
        auto here = co_await asio::this_coro::executor;
        auto there = asio::make_strand(r.executor());
        for (auto _ : st) {
            co_await asio::post(asio::bind_executor(there, asio::use_awaitable));
            co_await asio::post(asio::bind_executor(here, asio::use_awaitable));
        }
    }(state, rt));
}
BENCHMARK(BM_AsioPostRoundTrip)->UseRealTime();

void BM_RuntimeSpawnBlocking(benchmark::State& state) {
    auto& rt = runtime();
    (void)rt.block_on([](benchmark::State& st, Runtime& r) -> Task<void> {
        int i = 0;
        for (auto _ : st) {
            int back = co_await r.spawn_blocking([&i] { return ++i; });
            benchmark::DoNotOptimize(back);
        }
    }(state, rt));
}
BENCHMARK(BM_RuntimeSpawnBlocking)->UseRealTime();

void BM_AsioThreadPoolPost(benchmark::State& state) {
    static asio::thread_pool pool(1);
    auto& rt = runtime();
    (void)rt.block_on([](benchmark::State& st) -> Task<void> {
        auto here = co_await asio::this_coro::executor;
        for (auto _ : st) {
            co_await asio::post(asio::bind_executor(pool.get_executor(), asio::use_awaitable));
            co_await asio::post(asio::bind_executor(here, asio::use_awaitable));
        }
    }(state));
}
BENCHMARK(BM_AsioThreadPoolPost)->UseRealTime();

// The machine's 1, 5 and 15 minute load averages: figures from a shared machine mean little
// without them.
std::string load_average() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) {
        return "unknown";
    }
    double one = 0, five = 0, fifteen = 0;
    const int read = std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen);
    std::fclose(f);
    if (read != 3) {
        return "unknown";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// Prints as the console does and keeps every repetition's wall time per benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) {
                continue;
            }
            const std::string& name = r.run_name.function_name;
            if (r.run_type == Run::RT_Iteration) {
                times_[name].push_back(r.GetAdjustedRealTime());
            } else if (r.aggregate_name == "median") {
                medians_[name] = r.GetAdjustedRealTime();
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nmedians of repeated runs, side by side (ns, wall time; load average %s):\n",
                    load_average().c_str());
        pair("spawn and join", "BM_RuntimeSpawnJoin", "BM_AsioCoSpawnJoin", 1.2);
        pair("queue round trip", "BM_RuntimeQueuePingPong", "BM_AsioPostRoundTrip", 1.5);
        pair("blocking round trip", "BM_RuntimeSpawnBlocking", "BM_AsioThreadPoolPost", 0);
    }

  private:
    double median(const std::string& name) const {
        if (auto it = medians_.find(name); it != medians_.end()) {
            return it->second;
        }
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) {
            return 0;
        }
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    std::size_t count(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second.size();
    }

    void pair(const char* what, const std::string& ours, const std::string& base,
              double target) const {
        const double a = median(ours);
        const double b = median(base);
        if (a <= 0 || b <= 0) {
            std::printf("  %-19s not run\n", what);
            return;
        }
        const std::size_t runs = std::min(count(ours), count(base));
        if (target <= 0) {  // no target against Asio: compared with the runtime's own past figure
            std::printf("  %-19s runtime %8.0f  asio %8.0f  ratio %.2fx (%zu runs)\n", what, a, b,
                        a / b, runs);
            return;
        }
        std::printf("  %-19s runtime %8.0f  asio %8.0f  ratio %.2fx (target <= %.1fx, %zu runs)\n",
                    what, a, b, a / b, target, runs);
    }

    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medians_;
};

bool has_flag(int argc, char** argv, const char* prefix) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=15";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!has_flag(argc, argv, "--benchmark_repetitions")) {
        args.push_back(repetitions);
    }
    if (!has_flag(argc, argv, "--benchmark_enable_random_interleaving")) {
        args.push_back(interleave);
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
