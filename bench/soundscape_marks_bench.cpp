// soundscape_mark runs on the window's thread: one call marking N new ids into an empty marks
// file, and one adding N more to a file that already holds N. The time per id should stay flat as
// N grows tenfold. Each iteration starts from a fresh data folder, prepared outside the timing.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "soundscape/library.hpp"
#include "tovra/test_support/fake_app.hpp"

namespace {

using tovra::test_support::FakeApp;
using tovra_app_lib::soundscape::soundscape_mark;

std::vector<std::string> ids(std::size_t from, std::size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = from; i < from + count; ++i) out.push_back("track_" + std::to_string(i));
    return out;
}

void mark(benchmark::State& state, bool onto_existing) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        FakeApp app;
        if (onto_existing && !soundscape_mark(app, "seen", ids(0, n)).value_or(false))
            state.SkipWithError("could not write the first marks");
        auto batch = ids(onto_existing ? n : 0, n);
        state.ResumeTiming();
        auto grew = soundscape_mark(app, "seen", std::move(batch));
        state.PauseTiming();
        if (!grew.value_or(false)) state.SkipWithError("the marks did not grow");
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void MarkNewIds(benchmark::State& state) {
    mark(state, false);
}
void MarkOntoExistingIds(benchmark::State& state) {
    mark(state, true);
}

BENCHMARK(MarkNewIds)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(MarkOntoExistingIds)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
