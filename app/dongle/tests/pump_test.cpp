/*
 * Tests Pump, which owns one HID report link on a thread of its own: reports it reads come out of
 * an mpsc channel of Inbound items, and writes given to queue() or write() resolve as replies
 * awaited on an rt::Runtime. A simulator plays the dongle, and TracedLink wraps the real link to
 * log each read and write into a shared Trace, which can also hold a read until the test lets go,
 * so the order of link calls can be checked. The cases cover write order around a read, stop, a
 * dropped receiver, failed reads and writes ending the pump, and release leaving the runtime's
 * only worker free.
 */
#include "dongle/pump.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_sim/simulator.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::dongle {
namespace {

namespace hid = tovra::dongle_hid;
namespace sim = tovra::dongle_sim;
namespace rt = tovra::rt;
using namespace std::chrono_literals;
using tovra::test_support::wait_until;
using Clock = std::chrono::steady_clock;

// Only the first two bytes are set, the id and a mark, and the rest stay zero. TracedLink logs the
// mark, so report(0x21, 2) shows up as "write 2".
Report report(std::uint8_t id, std::uint8_t mark) {
    Report r(hid::REPORT_LEN, 0);
    r[0] = id;
    r[1] = mark;
    return r;
}

// What the pump thread does with its link, in order. A held read waits for let_go() before it
// reads, so a test can queue writes while a read is certainly in progress.
struct Trace {
    // Guards every field below. TracedLink::read takes it directly so it can wait on changed.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    // While true, each read logs "read" and then blocks until let_go(). Tests set it before
    // Pump::start so that the very first read is caught.
    bool hold = false;
    // Filled in by the first read, so it names the pump's own thread.
    std::string thread_name;

    // Notifies so that a read blocked on changed wakes and checks hold again.
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        changed.notify_all();
    }
    // Returns a copy taken under the lock, so wait_until can poll it while the pump thread is
    // still appending.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    void let_go() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
};

// Forwards each call to the inner link and logs it into the Trace first.
class TracedLink final : public hid::ReportLink {
  public:
    TracedLink(std::unique_ptr<hid::ReportLink> inner, std::shared_ptr<Trace> trace)
        : inner_(std::move(inner)), trace_(std::move(trace)) {}

    std::expected<void, LinkError> write(std::span<const std::uint8_t> r) override {
        // Logs the mark byte, so every report written must be at least two bytes long.
        trace_->add("write " + std::to_string(r[1]));
        return inner_->write(r);
    }
    std::expected<std::optional<Report>, LinkError> read(std::chrono::milliseconds t) override {
        {
            // Logging and waiting happen under one lock, so "read" is visible before the thread
            // blocks. The wait releases the mutex, which lets let_go() take it.
            std::unique_lock lock(trace_->mutex);
            if (trace_->thread_name.empty()) {
                char name[16] = {};
                // A 16-byte buffer fits the 15 characters plus terminator that Linux allows for a
                // thread name. "dongle-control" is 14 characters and fits.
                pthread_getname_np(pthread_self(), name, sizeof name);
                trace_->thread_name = name;
            }
            trace_->events.push_back("read");
            trace_->changed.notify_all();
            trace_->changed.wait(lock, [&] { return !trace_->hold; });
        }
        // The inner read runs outside the lock, so add() and let_go() never wait behind a read
        // that can last up to t.
        auto r = inner_->read(t);
        trace_->add("read end");
        return r;
    }

  private:
    std::unique_ptr<hid::ReportLink> inner_;
    std::shared_ptr<Trace> trace_;
};

class PumpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Plugs one simulated dongle with a fixed serial. The expected results are dereferenced
        // unchecked, so a failure here is a broken fixture.
        dongle = simulator.plug({.serial = serial});
        opener = std::move(*hid::HidOpener::create(simulator));
    }

    // Each call opens a fresh link, so a test can start a second pump once the first has ended.
    std::unique_ptr<hid::ReportLink> control() {
        return std::move(*opener->open_reports(id, false));
    }

    std::unique_ptr<hid::ReportLink> traced() {
        return std::make_unique<TracedLink>(control(), trace);
    }

    // Everything the inbound channel gives until it closes.
    std::vector<Inbound> drain(rt::mpsc::Receiver<Inbound>& rx) {
        std::vector<Inbound> out;
        // blocking_recv yields nothing once every sender is gone, which ends the loop. An error
        // item, if any, is therefore the last element.
        while (auto item = rx.blocking_recv()) {
            out.push_back(std::move(*item));
        }
        return out;
    }

    const std::string serial = "MD01-0123456789AB";
    // Derived from serial, so the links opened through the opener reach the dongle that SetUp
    // plugged in.
    const hid::DeviceId id = *hid::device_id_from_serial(serial);
    sim::Simulator simulator;
    int dongle = 0;
    std::shared_ptr<hid::HidOpener> opener;
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    // Exactly one worker thread, which ReleaseLeavesTheRuntimeFree relies on.
    rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
};

// So a queued write waits for one read at most: the read in progress when it was queued.
TEST_F(PumpTest, WritesQueuedDuringAReadGoOutInOrderBeforeTheNextRead) {
    trace->hold = true;
    // With the 20 ms timeout and no input injected, the held read ends by timing out once it is
    // let go.
    auto [pump, rx] = std::move(*Pump::start(traced(), "control", {.read_timeout = 20ms}));
    // Waits until the pump thread is blocked inside its first read with nothing else logged. Only
    // then are the writes queued.
    ASSERT_TRUE(wait_until([&] { return trace->snapshot() == std::vector<std::string>{"read"}; }));
    // queue() and write() both return a reply, and all three are taken while the read is still
    // held.
    auto first = pump.queue(report(0x21, 1));
    auto second = pump.queue(report(0x21, 2));
    auto third = pump.write(report(0x21, 3));
    trace->let_go();
    for (auto* reply : {&first, &second, &third}) {
        auto r = runtime.block_on(std::move(*reply));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->has_value());
    }
    // Six events: the held read, its end, the three writes in queue order, and the next read.
    ASSERT_TRUE(wait_until([&] { return trace->snapshot().size() >= 6; }));
    const auto events = trace->snapshot();
    EXPECT_EQ(
        std::vector<std::string>(events.begin(), events.begin() + 6),
        (std::vector<std::string>{"read", "read end", "write 1", "write 2", "write 3", "read"}));
    // The thread is named "dongle-" followed by the name given to start.
    EXPECT_EQ(trace->thread_name, "dongle-control");
    const auto written = simulator.written();
    ASSERT_EQ(written.size(), 3U);
    for (std::uint8_t i = 0; i < 3; ++i) {
        // The simulator received the bytes in queue order, marks 1, 2, 3.
        EXPECT_EQ(written[i].bytes, report(0x21, i + 1));
    }
}

TEST_F(PumpTest, InputReportsArriveAndStopClosesTheChannelWithoutAnError) {
    // No options are passed, so the default read timeout applies. The timing check below takes it
    // as 8 ms.
    auto [pump, rx] = std::move(*Pump::start(control(), "control"));
    for (std::uint8_t i = 1; i <= 3; ++i) {
        simulator.inject(dongle, sim::Collection::Control, report(0x22, i));
    }
    // Not this collection's: dropped by the link.
    simulator.inject(dongle, sim::Collection::Control, report(0x24, 9));
    // The three reports arrive in order and the 0x24 report never does.
    for (std::uint8_t i = 1; i <= 3; ++i) {
        auto item = rx.blocking_recv();
        ASSERT_TRUE(item && item->has_value());
        EXPECT_EQ(**item, report(0x22, i));
    }
    const auto start = Clock::now();
    // stop consumes the pump. It must return within one read, well under 80 ms.
    std::move(pump).stop();
    // A stop is seen within one 8 ms read.
    EXPECT_LT(Clock::now() - start, 80ms);
    // The channel closes with no error item.
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_EQ(simulator.open_devices(dongle, sim::Collection::Control), 0);
    // After stop, a write still yields a reply, and that reply carries disconnected.
    auto late = runtime.block_on(pump.write(report(0x21, 1)));
    EXPECT_EQ(late->error(), LinkError::disconnected());
}

TEST_F(PumpTest, AFailedWriteEndsThePump) {
    auto [pump, rx] = std::move(*Pump::start(control(), "control"));
    // The fault makes the simulator take 62 bytes of the write. The expected error reads "62 of
    // 63".
    simulator.set_faults(dongle, sim::Collection::Control, {.write_count = 62});
    auto failed = runtime.block_on(pump.write(report(0x21, 1)));
    EXPECT_EQ(failed->error(), LinkError::io("short HID write: 62 of 63"));
    // The same error ends the channel as its only item.
    const auto items = drain(rx);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items.back().error(), LinkError::io("short HID write: 62 of 63"));
    EXPECT_EQ(simulator.open_devices(dongle, sim::Collection::Control), 0);
    // The thread is gone: the write resolves without reaching the dongle.
    auto later = runtime.block_on(pump.write(report(0x21, 2)));
    EXPECT_EQ(later->error(), LinkError::disconnected());
    // Only the failed first write reached the simulator.
    EXPECT_EQ(simulator.written().size(), 1U);
}

TEST_F(PumpTest, AFailedReadIsTheLastItem) {
    // Every read fails, so the pump yields a single disconnected item and closes. The "tunnel"
    // name only changes the thread name.
    simulator.set_faults(dongle, sim::Collection::Control, {.read_fails = true});
    auto [pump, rx] = std::move(*Pump::start(control(), "tunnel"));
    const auto items = drain(rx);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].error(), LinkError::disconnected());

    // Unplugged while reports flow: the reports before it, then the failure.
    simulator.set_faults(dongle, sim::Collection::Control, {});
    auto [pump2, rx2] = std::move(*Pump::start(control(), "control"));
    simulator.inject(dongle, sim::Collection::Control, report(0x22, 1));
    simulator.unplug(dongle);
    const auto rest = drain(rx2);
    // The injected report may or may not be read before the unplug. Only the last item, the
    // failure, is fixed.
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().error(), LinkError::disconnected());
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        EXPECT_TRUE(rest[i].has_value());
    }
}

TEST_F(PumpTest, DroppingTheReceiverEndsThePumpAtTheNextReport) {
    auto started = Pump::start(control(), "control");
    ASSERT_TRUE(started.has_value());
    Pump pump = std::move(started->first);
    { auto gone = std::move(started->second); }
    // With no report to send, the pump keeps its link open.
    EXPECT_EQ(simulator.open_devices(dongle, sim::Collection::Control), 1);
    // The first report it reads finds no receiver, and the pump then closes its link.
    simulator.inject(dongle, sim::Collection::Control, report(0x22, 1));
    EXPECT_TRUE(
        wait_until([&] { return simulator.open_devices(dongle, sim::Collection::Control) == 0; }));
}

TEST_F(PumpTest, ReleaseLeavesTheRuntimeFree) {
    trace->hold = true;
    auto [pump, rx] = std::move(*Pump::start(traced(), "control"));
    ASSERT_TRUE(wait_until([&] { return !trace->snapshot().empty(); }));
    // The pump's thread is held in a read: joining it takes until let_go. The runtime has one
    // worker; a timer set meanwhile must still fire on time.
    auto released = runtime.spawn(release(runtime, std::move(pump)));
    const auto start = Clock::now();
    auto timer = runtime.spawn([]() -> rt::Task<Clock::time_point> {
        co_await rt::sleep(50ms);
        co_return Clock::now();
    }());
    auto fired = runtime.block_on(timer.join());
    ASSERT_TRUE(fired.has_value() && fired->has_value());
    EXPECT_LT(**fired - start, 500ms);
    // Still pending, because the read has not been let go.
    EXPECT_FALSE(released.is_finished());
    trace->let_go();
    // After let_go, the read times out, the thread ends and release completes.
    auto joined = runtime.block_on(released.join());
    EXPECT_TRUE(joined.has_value() && joined->has_value());
    // Release closes the channel with no error item.
    EXPECT_TRUE(drain(rx).empty());
}

}  // namespace
}  // namespace tovra_app_lib::dongle
