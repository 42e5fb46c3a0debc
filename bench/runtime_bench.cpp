// Runtime overheads against raw Asio on the same machine:
//   spawn+join of an empty task        vs  co_spawn of an empty coroutine awaited with
//   use_awaitable ping-pong over two bounded queues  vs  a coroutine hopping to another strand and
//   back by post
// Every loop runs inside a task of the runtime (wall time).

#include <benchmark/benchmark.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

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

}  // namespace

BENCHMARK_MAIN();
