// The dongle tunnel's plain path with the simulated dongle's HID link held to a fixed report rate
// each way (R reports of 63 bytes per second), a headset simulator behind the dongle. Reported
// per case:
//   ratio          payload bytes per second delivered to the headset over the raw report byte
//                  rate R x 63
//   ideal          41 / 63, what the report's payload room allows
//   of_ideal       ratio / ideal
//   frame_ideal    what whole frames of that size allow: size / (ceil(size / 41) x 63)
//   of_frame_ideal ratio / frame_ideal
// BM_TunnelPlain sends frames of one size back to back, each waiting for its acceptance (as the
// session's writer does); pump_read_ms is the report pump's read slice (8 ms is the pump's own).
// BM_TunnelUpgrade runs the headset upgrade driver's transfer through the tunnel without the
// batched stream: image bytes per second from the headset's first data request to its
// validation question, over the same raw rate. Wall time, one iteration per case.
// BM_StreamVsPlain sends the same image both ways at the same report rate and headset link: the
// plain path (a classic session, each frame waiting for its acceptance) and the batched stream
// (an LE session under an upgrade lease, parents receipted later). plain_ratio and stream_ratio
// are image bytes per second over the raw report byte rate, stream_over_plain their quotient;
// bytes_per_s and max_in_flight are the mean and the largest of what the stream's
// batch-complete records logged. link_kBps and link_latency_ms pace the dongle's radio link to
// the headset (0 and 0: the dongle hands each message over at once): a plain message is
// accepted when it has arrived at the headset, a parent when the dongle has taken it in.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <random>

#include "dongle/service.hpp"
#include "dongle/tunnel/connector.hpp"
#include "dongle/tunnel_book.hpp"
#include "firmware/engine/dfu.hpp"
#include "firmware/upgrade.hpp"
#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_hid/link.hpp"
#include "tovra/dongle_sim/simulator.hpp"
#include "tovra/dongle_sim/tunnel.hpp"
#include "tovra/headset_sim/headset.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/runtime/runtime.hpp"

namespace {

namespace app = tovra_app_lib;
namespace tunnel = tovra_app_lib::dongle::tunnel;
namespace dfu = tovra_app_lib::gaia_runtime::dfu;
namespace hid = tovra::dongle_hid;
namespace sim = tovra::dongle_sim;
namespace hs = tovra::headset_sim;
namespace proto = tovra::protocol;
namespace vmu = tovra::protocol::vmu;
namespace rt = tovra::rt;
using namespace std::chrono_literals;

constexpr double report_bytes = 63;
constexpr double ideal = 41.0 / 63.0;

class Opener final : public app::dongle::TunnelOpener {
  public:
    explicit Opener(std::shared_ptr<hid::HidOpener> o) : opener_(std::move(o)) {}
    std::expected<std::unique_ptr<hid::ReportLink>, app::dongle::LinkError> open_tunnel(
        const app::dongle::DeviceId& id) override {
        return opener_->open_reports(id, true);
    }

  private:
    std::shared_ptr<hid::HidOpener> opener_;
};

class Peer final : public app::dongle::PeerSource {
  public:
    rt::Task<app::transport::Result<app::dongle::Address>> selected_peer(
        app::dongle::DeviceId) override {
        co_return app::dongle::Address{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};
    }
};

// A dongle at the report rate with a headset behind it, and the tunnel opened to it.
// With `le_stream` the dongle offers its LE target and STREAM_V2, else a classic headset.
struct Rig {
    Rig(std::uint32_t rate, std::chrono::milliseconds pump_read, bool le_stream = false,
        sim::HeadsetLinkSetup headset_link = {}) {
        if (le_stream) {
            dongle.set_core({.caps = 0x003F, .open_ticket = 0x77});
            dongle.set_target({.offered = 1,
                               .identity_kind = 1,
                               .peer = sim::wire::Mac{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03},
                               .route = 2,
                               .ready = 1,
                               .reason = 0,
                               .upgrade = 1,
                               .ticket = 0x55});
            dongle.set_link_up({.frame_limit = 1024, .grant_end = 64, .stream_param = 300});
            dongle.grant_leases(7);
            dongle.attach_device(headset);
        } else {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
            headset->attach(fds[0]);
            dongle.attach_headset(fds[1]);
            dongle.set_core({.caps = 0x0001, .open_ticket = 0x77});
            dongle.set_link_up({.frame_limit = 1024, .grant_end = 64});
        }
        tunnel::ConnectorTimings t;
        t.link.pump.read_timeout = pump_read;
        auto connector = std::make_shared<tunnel::TunnelConnector>(
            runtime, std::make_shared<Opener>(*hid::HidOpener::create(simulator)),
            std::make_shared<Peer>(), book, t);
        auto opened = runtime.block_on(connector->connect("dongle:" + id.to_string(), false));
        if (opened && *opened) link = std::move(**opened);
        // The rate and the headset link hold from here: the opening exchange is not measured.
        dongle.set_report_rate(rate);
        dongle.set_headset_link(headset_link);
    }
    ~Rig() {
        if (link.transport) (void)runtime.block_on(link.transport->disconnect());
        link = {};
        runtime.shutdown();
        headset->stop();
    }

    const std::string serial = "MD01-0123456789AB";
    const hid::DeviceId id = *hid::device_id_from_serial(serial);
    sim::Simulator simulator;
    int handle = simulator.plug({.serial = serial});
    sim::TunnelDongle dongle{simulator, handle};
    std::shared_ptr<hs::Device> headset = std::make_shared<hs::Device>(hs::Profile::hqz703());
    rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
    std::shared_ptr<app::dongle::TunnelBook> book =
        std::make_shared<app::dongle::TunnelBook>(runtime);
    app::transport::Link link;
};

rt::Task<bool> send_all(std::shared_ptr<app::transport::Transport> t, std::size_t size, int count) {
    // No 0xFF: the headset skips the bytes as noise before a frame.
    std::vector<std::uint8_t> frame(size, 0x5A);
    for (int i = 0; i < count; ++i) {
        auto sent = co_await t->send(frame);
        if (!sent) co_return false;
    }
    co_return true;
}

void BM_TunnelPlain(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto rate = static_cast<std::uint32_t>(state.range(1));
    const auto pump_read = std::chrono::milliseconds(state.range(2));
    // About three seconds of traffic at the rate.
    const int count = static_cast<int>(std::max<std::size_t>(20, 3 * rate / ((size + 40) / 41)));
    double ratio = 0;
    for (auto _ : state) {
        Rig rig(rate, pump_read);
        if (!rig.link.transport) {
            state.SkipWithError("the tunnel did not open");
            break;
        }
        const auto before = rig.dongle.delivered_bytes();
        const auto started = std::chrono::steady_clock::now();
        auto done = rig.runtime.block_on(send_all(rig.link.transport, size, count));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        if (!done || !*done) {
            state.SkipWithError("a send failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        const double delivered = static_cast<double>(rig.dongle.delivered_bytes() - before);
        ratio = delivered / elapsed.count() / (rate * report_bytes);
    }
    const double frame_ideal =
        static_cast<double>(size) / (static_cast<double>((size + 40) / 41) * report_bytes);
    state.counters["ratio"] = ratio;
    state.counters["ideal"] = ideal;
    state.counters["of_ideal"] = ratio / ideal;
    state.counters["frame_ideal"] = frame_ideal;
    state.counters["of_frame_ideal"] = ratio / frame_ideal;
}

class NullSink final : public dfu::DfuSink {
  public:
    rt::Task<void> emit(dfu::DfuEvent) override { co_return; }
};

class NoReconnect final : public dfu::Reconnector {
  public:
    rt::Task<std::optional<app::transport::Link>> reconnect() override { co_return std::nullopt; }
};

std::shared_ptr<std::vector<std::uint8_t>> random_image(std::size_t size) {
    auto image = std::make_shared<std::vector<std::uint8_t>>(size);
    std::mt19937 gen(7);
    for (auto& b : *image) b = static_cast<std::uint8_t>(gen());
    return image;
}

// Seconds from the headset's first data request to its validation question, or why not.
std::expected<double, const char*> transfer(
    Rig& rig, std::uint32_t chunk, const std::shared_ptr<std::vector<std::uint8_t>>& image) {
    vmu::UpgradeMachine machine(0x5EED, chunk);
    machine.set_total_len(static_cast<std::uint32_t>(image->size()));
    auto [tx, rx] = rt::mpsc::channel<dfu::OutsideEvent>(app::dfu_event_capacity);
    dfu::DfuDriver driver(rig.runtime, machine, rig.link.transport, image, tx);
    auto task = rig.runtime.spawn(
        dfu::DfuDriver::run(std::move(driver), std::move(rig.link.inbound), std::move(rx),
                            std::make_shared<NullSink>(), std::make_shared<NoReconnect>()));
    if (!rig.headset->wait_upgrade_line("rx 0x15", 60'000)) return std::unexpected("no data phase");
    const auto started = std::chrono::steady_clock::now();
    if (!rig.headset->wait_upgrade_line("rx 0x16", 600'000)) {
        return std::unexpected("the image did not arrive");
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    task.abort();
    if (rig.headset->upgrade_store().image != *image) {
        return std::unexpected("the image arrived damaged");
    }
    return elapsed.count();
}

void BM_TunnelUpgrade(benchmark::State& state) {
    const auto max_rx = static_cast<std::uint32_t>(state.range(0));
    const auto rate = static_cast<std::uint32_t>(state.range(1));
    const auto pump_read = std::chrono::milliseconds(state.range(2));
    const std::size_t image_size = 64 * 1024;
    const std::uint32_t chunk = proto::upgrade_chunk_size(max_rx);
    const auto image = random_image(image_size);
    double ratio = 0;
    for (auto _ : state) {
        Rig rig(rate, pump_read);
        if (!rig.link.transport) {
            state.SkipWithError("the tunnel did not open");
            break;
        }
        const auto seconds = transfer(rig, chunk, image);
        if (!seconds) {
            state.SkipWithError(seconds.error());
            break;
        }
        state.SetIterationTime(*seconds);
        ratio = static_cast<double>(image_size) / *seconds / (rate * report_bytes);
    }
    state.counters["chunk"] = chunk;
    state.counters["ratio"] = ratio;
    state.counters["ideal"] = ideal;
    state.counters["of_ideal"] = ratio / ideal;
}

void BM_StreamVsPlain(benchmark::State& state) {
    const auto max_rx = static_cast<std::uint32_t>(state.range(0));
    const auto rate = static_cast<std::uint32_t>(state.range(1));
    const auto pump_read = std::chrono::milliseconds(state.range(2));
    const sim::HeadsetLinkSetup headset_link{
        .bytes_per_second = static_cast<std::uint64_t>(state.range(3)) * 1000,
        .latency = std::chrono::milliseconds(state.range(4))};
    const std::size_t image_size = 128 * 1024;
    const auto image = random_image(image_size);
    static const bool logging = [] {
        tovra::log::Options o;
        o.filter = *tovra::log::Filter::parse("warn,tovra_app_lib::dongle::tunnel_stream=info");
        o.console = false;
        (void)tovra::log::install(std::move(o));
        return true;
    }();
    (void)logging;
    const double raw = rate * report_bytes;
    double plain_ratio = 0;
    double stream_ratio = 0;
    double bytes_per_s = 0;
    double max_in_flight = 0;
    std::uint32_t stream_chunk = 0;
    for (auto _ : state) {
        tovra::log::Capture log;
        double plain_seconds = 0;
        {
            Rig rig(rate, pump_read, false, headset_link);
            auto seconds = rig.link.transport
                               ? transfer(rig, proto::upgrade_chunk_size(max_rx), image)
                               : std::unexpected("the tunnel did not open");
            if (!seconds) {
                state.SkipWithError(seconds.error());
                break;
            }
            plain_seconds = *seconds;
        }
        Rig rig(rate, pump_read, true, headset_link);
        auto stream = rig.link.transport ? rig.link.transport->stream() : nullptr;
        if (!stream) {
            state.SkipWithError("no stream on the LE tunnel");
            break;
        }
        const auto leased =
            rig.runtime.block_on(app::dongle::begin_lease(rig.book->open_link(rig.id)));
        const auto enabled = rig.runtime.block_on(stream->enable(max_rx));
        if (!leased || !*leased || !enabled || !*enabled) {
            state.SkipWithError("no lease or no opt-in");
            break;
        }
        stream_chunk = **enabled;
        const auto seconds = transfer(rig, stream_chunk, image);
        if (!seconds) {
            state.SkipWithError(seconds.error());
            break;
        }
        state.SetIterationTime(*seconds);
        plain_ratio = static_cast<double>(image_size) / plain_seconds / raw;
        stream_ratio = static_cast<double>(image_size) / *seconds / raw;
        const auto batches = log.matching("dongle stream: batch complete");
        double sum = 0;
        for (const auto& b : batches) {
            sum += std::stod(b.field("bytes_per_s").value_or("0"));
            max_in_flight =
                std::max(max_in_flight, std::stod(b.field("max_in_flight").value_or("0")));
        }
        bytes_per_s = batches.empty() ? 0 : sum / static_cast<double>(batches.size());
    }
    state.counters["plain_chunk"] = proto::upgrade_chunk_size(max_rx);
    state.counters["stream_chunk"] = stream_chunk;
    state.counters["plain_ratio"] = plain_ratio;
    state.counters["stream_ratio"] = stream_ratio;
    state.counters["stream_over_plain"] = plain_ratio > 0 ? stream_ratio / plain_ratio : 0;
    state.counters["bytes_per_s"] = bytes_per_s;
    state.counters["max_in_flight"] = max_in_flight;
}

BENCHMARK(BM_TunnelPlain)
    ->ArgNames({"frame", "reports_per_s", "pump_read_ms"})
    ->Args({64, 1000, 8})
    ->Args({256, 1000, 8})
    ->Args({1024, 1000, 8})
    ->Args({64, 1000, 1})
    ->Args({256, 1000, 1})
    ->Args({1024, 1000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_TunnelUpgrade)
    ->ArgNames({"max_rx", "reports_per_s", "pump_read_ms"})
    ->Args({263, 1000, 8})
    ->Args({1024, 1000, 8})
    ->Args({1024, 1000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StreamVsPlain)
    ->ArgNames({"max_rx", "reports_per_s", "pump_read_ms", "link_kBps", "link_latency_ms"})
    ->Args({1000, 1000, 8, 0, 0})
    ->Args({1000, 1000, 1, 0, 0})
    ->Args({1000, 1000, 8, 100, 15})
    ->Args({1000, 1000, 8, 50, 30})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
