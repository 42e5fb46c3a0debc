// The update driver's cost against a responder that answers at once: 1 MiB through the driver,
// the link and the blocking pool, next to a bare loop of send_data calls with the same packets;
// and how late a run notices a timer that wins while a read is in flight.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "tovra/dongle_dfu/driver.hpp"
#include "tovra/testing/dfu_responder.hpp"

namespace {

using namespace tovra;
using namespace tovra::dongle_dfu;
using namespace std::chrono_literals;
using testing::DfuResponder;
using testing::DfuScript;

constexpr std::size_t IMAGE = 1 << 20;

std::shared_ptr<const std::vector<std::uint8_t>> image() {
    static auto img = [] {
        std::mt19937 rng(3);
        std::vector<std::uint8_t> b(IMAGE);
        for (auto& x : b) {
            x = static_cast<std::uint8_t>(rng());
        }
        return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
    }();
    return img;
}

// One request for the whole image, a reboot that is over at once, and output reports that take
// `latency` microseconds each to write.
DfuScript streaming(std::int64_t latency) {
    return DfuScript{.request_size = IMAGE,
                     .reboot_gone = 0ms,
                     .write_latency = std::chrono::microseconds(latency)};
}

void BM_BareSendData(benchmark::State& state) {
    auto img = image();
    for (auto _ : state) {
        auto dongle = std::make_shared<DfuResponder>(streaming(state.range(0)));
        auto link = dongle->open(DfuScript{}.id).value();
        for (std::size_t off = 0; off < IMAGE; off += MAX_CHUNK) {
            const std::size_t n = std::min<std::size_t>(MAX_CHUNK, IMAGE - off);
            auto packet = messages::data(off + n == IMAGE, std::span(img->data() + off, n));
            auto report = data_report(packet.encode()).value();
            benchmark::DoNotOptimize(link->send_data(report));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE));
}

void BM_DriverUpgrade(benchmark::State& state) {
    rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 4});
    Timings timings;
    timings.reopen_tick = 1ms;
    for (auto _ : state) {
        auto dongle = std::make_shared<DfuResponder>(streaming(state.range(0)));
        auto r = runtime
                     .block_on(upgrade_once(runtime, dongle, DfuScript{}.id, image(),
                                            std::make_shared<NoSink>(), {}, timings))
                     .value();
        if (!r) {
            state.SkipWithError(r.error().debug().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE));
}

// How long after a 10 ms silence deadline a turn returns, and the run after it has closed the
// link, while the dongle stays silent and a 50 ms read is in flight.
void BM_TimerWinsDuringRead(benchmark::State& state) {
    rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 4});
    const bool with_close = state.range(0) != 0;
    for (auto _ : state) {
        auto dongle = std::make_shared<DfuResponder>();
        auto late = runtime
                        .block_on([](rt::Runtime& rt, std::shared_ptr<DfuResponder> d,
                                     bool close) -> rt::Task<rt::Duration> {
                            Timings t;
                            t.silence = 10ms;
                            Driver driver(rt, io::Link(rt, d, DfuScript{}.id, t.link), nullptr,
                                          nullptr, {}, t);
                            (void)co_await driver.link().open();
                            driver.heard_from_device();
                            const auto deadline = rt::Clock::now() + t.silence;
                            (void)co_await driver.turn();
                            if (close) {
                                co_await driver.link().close();
                            }
                            co_return rt::Clock::now() - deadline;
                        }(runtime, dongle, with_close))
                        .value();
        state.SetIterationTime(std::chrono::duration<double>(late).count());
    }
}

// 0: a responder that answers at once; 250: about what one USB report write takes.
BENCHMARK(BM_BareSendData)->Arg(0)->Arg(250)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverUpgrade)->Arg(0)->Arg(250)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerWinsDuringRead)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
