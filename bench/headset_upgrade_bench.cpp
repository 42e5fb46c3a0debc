// A 1 MiB headset firmware upgrade to the simulated headset over a throttled socketpair (raw rate
// R, per-write latency L), at a small and a large max RX packet size. Reported per case:
//   ratio      image bytes per second over R, from the headset's first data request to its
//              validation question (the data phase; the start-up exchange is not counted)
//   ideal      the ratio frame and upgrade-message overhead allow at that chunk size
//   of_ideal   ratio / ideal
// Wall time, one iteration per case. BM_HeadsetUpgradeCommand runs the same transfer as the
// application starts it: start_upgrade negotiates over a live session and the driver writes
// through the session's lease (and its writer); compare its ratio with BM_HeadsetUpgrade's.
// The small chunk is the one that tells: its frame rate makes every per-frame cost of the session
// show, and on a loaded machine single runs scatter by several percent. Compare medians of
// repetitions (--benchmark_repetitions=5) with SPDLOG_LEVEL=off, which keeps the session's log
// lines out of the table.

#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "dongle/service.hpp"
#include "firmware/engine/dfu.hpp"
#include "firmware/upgrade.hpp"
#include "session_rig.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/fake_app.hpp"

namespace {

namespace dfu = tovra_app_lib::gaia_runtime::dfu;
namespace proto = tovra::protocol;
namespace vmu = tovra::protocol::vmu;
namespace sim = tovra::headset_sim;
namespace rt = tovra::rt;
using namespace std::chrono_literals;

constexpr std::size_t image_size = 1 << 20;
constexpr std::uint64_t rate = 2'000'000;  // bytes per second, host to headset

class NullSink final : public dfu::DfuSink {
  public:
    rt::Task<void> emit(dfu::DfuEvent) override { co_return; }
};

class NoReconnect final : public dfu::Reconnector {
  public:
    rt::Task<std::optional<tovra_app_lib::transport::Link>> reconnect() override {
        co_return std::nullopt;
    }
};

// Image bytes over wire bytes for one data packet of a full chunk.
double ideal_ratio(std::uint32_t chunk) {
    std::vector<std::uint8_t> data(chunk);
    auto frame = proto::encode_bredr(vmu::wrap_control(vmu::messages::data(false, data)), false);
    return static_cast<double>(chunk) / static_cast<double>(frame.size());
}

void BM_HeadsetUpgrade(benchmark::State& state) {
    const auto max_rx = static_cast<std::uint32_t>(state.range(0));
    const auto latency = std::chrono::microseconds(state.range(1));
    const auto request = static_cast<std::uint32_t>(state.range(2)) * 1024;
    const std::uint32_t chunk = proto::upgrade_chunk_size(max_rx);
    auto image = std::make_shared<std::vector<std::uint8_t>>(image_size);
    std::mt19937 gen(7);
    for (auto& b : *image) b = static_cast<std::uint8_t>(gen());
    double ratio = 0;
    for (auto _ : state) {
        rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
        auto device = std::make_shared<sim::Device>(sim::Profile::hqz703());
        sim::UpgradeScript script;
        script.request_size = request;
        device->set_upgrade(script);
        sim::Throttle throttle(rate, latency);
        device->attach(throttle.take_device_fd());
        auto link = tovra_app_lib::session::testing::socket_link(runtime, throttle.take_host_fd());

        vmu::UpgradeMachine machine(0x5EED, chunk);
        machine.set_total_len(image_size);
        auto [tx, rx] = rt::mpsc::channel<dfu::OutsideEvent>(tovra_app_lib::dfu_event_capacity);
        dfu::DfuDriver driver(runtime, machine, link.transport, image, tx);
        auto task = runtime.spawn(dfu::DfuDriver::run(std::move(driver), std::move(link.inbound),
                                                      std::move(rx), std::make_shared<NullSink>(),
                                                      std::make_shared<NoReconnect>()));
        if (!device->wait_upgrade_line("rx 0x15", 60'000)) {
            state.SkipWithError("no data phase");
            break;
        }
        const auto started = std::chrono::steady_clock::now();
        if (!device->wait_upgrade_line("rx 0x16", 600'000)) {
            state.SkipWithError("the image did not arrive");
            break;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(elapsed.count());
        if (device->upgrade_store().image != *image) {
            state.SkipWithError("the image arrived damaged");
            break;
        }
        ratio = static_cast<double>(image_size) / elapsed.count() / static_cast<double>(rate);
        task.abort();
        runtime.shutdown();
        device->stop();
    }
    const double ideal = ideal_ratio(chunk);
    state.counters["chunk"] = chunk;
    state.counters["ratio"] = ratio;
    state.counters["ideal"] = ideal;
    state.counters["of_ideal"] = ratio / ideal;
}

std::shared_ptr<const std::vector<std::uint8_t>> random_image() {
    auto image = std::make_shared<std::vector<std::uint8_t>>(image_size);
    std::mt19937 gen(7);
    for (auto& b : *image) b = static_cast<std::uint8_t>(gen());
    return image;
}

void BM_HeadsetUpgradeCommand(benchmark::State& state) {
    namespace app_lib = tovra_app_lib;
    const auto max_rx = static_cast<std::uint32_t>(state.range(0));
    const auto latency = std::chrono::microseconds(state.range(1));
    const auto request = static_cast<std::uint32_t>(state.range(2)) * 1024;
    const auto image = random_image();
    double ratio = 0;
    for (auto _ : state) {
        rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
        auto device = std::make_shared<sim::Device>(sim::Profile::hqz703());
        sim::UpgradeScript script;
        script.request_size = request;
        device->set_upgrade(script);
        device->set_max_rx(max_rx);
        sim::Throttle throttle(rate, latency);
        device->attach(throttle.take_device_fd());
        auto link = app_lib::session::testing::socket_link(runtime, throttle.take_host_fd());
        auto connector = std::make_shared<app_lib::session::testing::SimConnector>(runtime, device);
        auto session = app_lib::session::spawn_session(
            runtime, app_lib::session::NEXT_SESSION_ID.fetch_add(1), "001122334455",
            device->profile().bt_name, std::move(link), connector,
            app_lib::session::SessionConfig{});
        const auto ready_by = std::chrono::steady_clock::now() + 60s;
        while (!session.status.borrow().is(app_lib::session::SessionStatus::Kind::Ready) &&
               std::chrono::steady_clock::now() < ready_by) {
            std::this_thread::sleep_for(1ms);
        }
        tovra::test_support::FakeApp app(runtime);
        auto app_state = app.manage(std::make_shared<app_lib::AppState>());
        auto sessions = app.manage(std::make_shared<app_lib::session::SessionManager>());
        auto dongles = app.manage(std::make_shared<app_lib::dongle::DongleService>());
        (void)runtime.block_on(sessions->install(std::move(session)));
        (void)runtime.block_on([](app_lib::AppState& s, std::string name,
                                  app_lib::StagedFirmware staged) -> rt::Task<int> {
            auto g = co_await s.lock();
            g->device = app_lib::DeviceInfo{"001122334455", std::move(name), "hqz703", "3.4.0", 80};
            g->staged_firmware = std::move(staged);
            co_return 0;
        }(*app_state, device->profile().bt_name, image));

        auto answer = runtime.block_on(
            app_lib::firmware::start_upgrade(app, *app_state, *sessions, *dongles, "file"));
        if (!answer || !*answer || !(**answer).is_null()) {
            state.SkipWithError("start_upgrade did not start the update");
            break;
        }
        if (!device->wait_upgrade_line("rx 0x15", 60'000)) {
            state.SkipWithError("no data phase");
            break;
        }
        const auto started = std::chrono::steady_clock::now();
        if (!device->wait_upgrade_line("rx 0x16", 600'000)) {
            state.SkipWithError("the image did not arrive");
            break;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(elapsed.count());
        if (device->upgrade_store().image != *image) {
            state.SkipWithError("the image arrived damaged");
            break;
        }
        ratio = static_cast<double>(image_size) / elapsed.count() / static_cast<double>(rate);
        runtime.shutdown();
        device->stop();
    }
    const std::uint32_t chunk = proto::upgrade_chunk_size(max_rx);
    const double ideal = ideal_ratio(chunk);
    state.counters["chunk"] = chunk;
    state.counters["ratio"] = ratio;
    state.counters["ideal"] = ideal;
    state.counters["of_ideal"] = ratio / ideal;
}

BENCHMARK(BM_HeadsetUpgrade)
    ->ArgNames({"max_rx", "latency_us", "request_kib"})
    ->Args({263, 200, 0})
    ->Args({263, 2000, 0})
    ->Args({65545, 200, 0})
    ->Args({65545, 2000, 0})
    ->Args({65545, 2000, 256})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_HeadsetUpgradeCommand)
    ->ArgNames({"max_rx", "latency_us", "request_kib"})
    ->Args({263, 200, 0})
    ->Args({263, 2000, 0})
    ->Args({65545, 200, 0})
    ->Args({65545, 2000, 0})
    ->Args({65545, 2000, 256})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
