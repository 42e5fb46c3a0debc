// The upgrade driver with the real machine against the headset simulator over real sockets.

#include "firmware/engine/dfu.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "firmware/engine/gaia_runtime.hpp"
#include "headset/session/lease.hpp"
#include "session_rig.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::gaia_runtime::dfu {

// gtest prints these in failed EXPECT_EQ messages. They sit in the driver's namespace so that
// argument-dependent lookup finds them for the nested event types.
void PrintTo(const DfuEvent::Progress& p, std::ostream* os) {
    *os << "Progress{" << p.bytes_sent << ", " << p.total << ", " << p.percent << "}";
}

void PrintTo(const DfuEvent::Failed& f, std::ostream* os) {
    *os << "Failed{" << f.reason << ", " << f.detail.value_or("(none)") << "}";
}

namespace {

namespace proto = tovra::protocol;
namespace rt = tovra::rt;
namespace sim = tovra::headset_sim;
namespace c = proto::command;
using namespace std::chrono_literals;
using session::testing::Rig;
using tovra::test_support::wait_until;

// Given to every machine in these tests and checked again in the simulator's stored upgrade state.
constexpr std::uint32_t sync_id = 0x1234ABCD;

std::shared_ptr<const std::vector<std::uint8_t>> make_image(std::size_t size) {
    // The fixed seed makes every run build the same image bytes, each byte being the low eight
    // bits of one generator output.
    std::mt19937 gen(7);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Keeps every report; a gate can hold the driver inside one kind of report.
class RecordingSink final : public DfuSink {
  public:
    // Records the report under the lock, then suspends outside it. It suspends only for the first
    // report whose variant index equals the hold index (0 Progress, 1 Stage, 2 AskConfirm, 3
    // Completed, 4 Failed), so the driver stays inside that emit until release().
    rt::Task<void> emit(DfuEvent event) override {
        bool hold = false;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            hold = hold_index_ && *hold_index_ == event.value.index() && !held_;
            if (hold) held_ = true;
        }
        if (hold) co_await gate_.notified();
    }
    std::vector<DfuEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& e : events()) {
            if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
        }
        return out;
    }
    // True once a Completed or Failed report has arrived.
    bool ended() const {
        return !all<DfuEvent::Completed>().empty() || !all<DfuEvent::Failed>().empty();
    }
    // The first report of this kind waits until release().
    void hold_at(std::size_t index) { hold_index_ = index; }
    // Stays true after release(), because held_ is never reset.
    bool holding() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void release() { gate_.notify_one(); }

  private:
    mutable std::mutex mutex_;
    std::vector<DfuEvent> events_;
    std::optional<std::size_t> hold_index_;
    bool held_ = false;
    rt::Notify gate_;
};

// Opens a new socketpair to the simulator while it is reachable; a hook runs before each call.
class SimReconnector final : public Reconnector {
  public:
    SimReconnector(std::shared_ptr<session::testing::SimConnector> connector,
                   std::shared_ptr<sim::Device> device)
        : connector_(std::move(connector)), device_(std::move(device)) {}
    // Counts each call and runs the hook with the call's 1-based number. On the first call it also
    // waits on the gate, if one is set. It then tries up to 200 times, 10 ms apart; with retry
    // off, the first failed try answers no link.
    rt::Task<std::optional<transport::Link>> reconnect() override {
        const int call = ++calls_;
        if (before) before(call);
        if (gate && call == 1) co_await gate->notified();
        // The headset may still be rebooting: a few tries, as a session would make.
        for (int i = 0; i < 200; ++i) {
            if (device_->reachable()) {
                auto link = co_await connector_->connect("sim", true);
                // wrap lets a test replace the new link's transport, for example with one that
                // carries a batch stream.
                if (link && wrap) co_return wrap(std::move(*link));
                if (link) co_return std::move(*link);
            }
            if (!retry) co_return std::nullopt;
            co_await rt::sleep(10ms);
        }
        co_return std::nullopt;
    }
    int calls() const { return calls_.load(); }

    std::function<void(int)> before;
    std::function<transport::Link(transport::Link)> wrap;
    std::optional<rt::Notify> gate;  // holds the first call
    bool retry = true;

  private:
    std::shared_ptr<session::testing::SimConnector> connector_;
    std::shared_ptr<sim::Device> device_;
    std::atomic<int> calls_{0};
};

// Shorter limits for tests. The batch limits, the stream write limit and the reconnect count keep
// their defaults.
DfuTimings quick() {
    DfuTimings t;
    t.idle_timeout = 10s;
    t.abort_timeout = 5s;
    t.write_timeout = 5s;
    t.reconnect_timeout = 20s;
    t.reply_wait = 2s;
    return t;
}

// What reached a driver's inbound queue, in order.
struct InboundTap {
    std::mutex mutex;
    transport::Bytes bytes;
    // True when the bytes noted so far end with `tail`, that is, when the tail has reached the
    // driver's queue.
    bool ends_with(const transport::Bytes& tail) {
        std::lock_guard lock(mutex);
        return bytes.size() >= tail.size() &&
               std::equal(tail.begin(), tail.end(), bytes.end() - std::ssize(tail));
    }
};

// Passes the link's inbound chunks on to the driver's queue, noting each once it is queued.
rt::Task<void> forward_inbound(transport::Inbound in, rt::mpsc::Sender<transport::Bytes> out,
                               std::shared_ptr<InboundTap> tap) {
    for (;;) {
        auto chunk = co_await in.recv();
        if (!chunk) co_return;
        // A copy is kept because the chunk is moved into the queue. It is noted only after send
        // succeeds, so ends_with never reports bytes the driver cannot yet receive. Either side
        // closing ends the task.
        const transport::Bytes copy = *chunk;
        if (!co_await out.send(std::move(*chunk))) co_return;
        std::lock_guard lock(tap->mutex);
        tap->bytes.insert(tap->bytes.end(), copy.begin(), copy.end());
    }
}

struct Upgrade {
    // The script is set on the device here and again in start(), so a test may change run.script
    // between the two.
    explicit Upgrade(std::size_t image_size = 20'000, std::uint32_t chunk = 1000,
                     DfuTimings timings = quick())
        : image(make_image(image_size)),
          sink(std::make_shared<RecordingSink>()),
          reconnector(std::make_shared<SimReconnector>(rig.connector, rig.device)),
          chunk_(chunk),
          timings_(timings) {
        rig.device->set_upgrade(script);
    }
    ~Upgrade() {
        // The driver ends before the rig it talks to is taken apart.
        if (task.valid() && !task.is_finished()) {
            task.abort();
            (void)rig.runtime.block_on(task.join());
        }
        // The tap task reads the rig's link, so it is stopped before the rig goes too.
        if (tap_task.valid()) {
            tap_task.abort();
            (void)rig.runtime.block_on(tap_task.join());
        }
    }

    using Wrap =
        std::function<std::shared_ptr<transport::Transport>(std::shared_ptr<transport::Transport>)>;
    // Opens a first link to the simulator, optionally wraps its transport, and puts the tap
    // between its inbound and the driver. It then builds a machine for the whole image and spawns
    // the run. adjust runs on the driver before it moves into run, for example to set a trace
    // writer.
    void start(std::function<void(DfuDriver&)> adjust = {}, Wrap wrap = {}) {
        rig.device->set_upgrade(script);
        auto link = std::move(**rig.runtime.block_on(rig.connector->connect("sim", false)));
        if (wrap) link.transport = wrap(std::move(link.transport));
        if (tap) {
            auto [tap_tx, tap_rx] = rt::mpsc::channel<transport::Bytes>(64);
            tap_task =
                rig.runtime.spawn(forward_inbound(std::move(link.inbound), std::move(tap_tx), tap));
            link.inbound = std::move(tap_rx);
        }
        vmu::UpgradeMachine machine(sync_id, chunk_);
        machine.set_total_len(static_cast<std::uint32_t>(image->size()));
        auto [tx, rx] = rt::mpsc::channel<OutsideEvent>(dfu_event_capacity);
        // A copy of the sending side stays here so confirm() and the tests can queue outside
        // events while the driver holds its own copy.
        events = tx;
        DfuDriver driver(rig.runtime, machine, link.transport, image, std::move(tx), timings_);
        // The shared run.cancel replaces the driver's own signal, so notify_one on it cancels this
        // run.
        driver.set_cancel_signal(cancel);
        if (adjust) adjust(driver);
        task = rig.runtime.spawn(DfuDriver::run(std::move(driver), std::move(link.inbound),
                                                std::move(rx), sink, reconnector));
    }
    bool finished(rt::Duration limit = 60s) {
        return wait_until([&] { return task.is_finished(); }, limit);
    }
    DfuEvent::Failed failure() const {
        auto failed = sink->all<DfuEvent::Failed>();
        // A placeholder named "none" keeps comparisons readable when no failure was reported.
        return failed.empty() ? DfuEvent::Failed{"none", std::nullopt} : failed.back();
    }
    void confirm(vmu::ConfirmKind kind, bool proceed) {
        // try_send never waits; a full queue fails the assertion.
        ASSERT_TRUE(events.try_send(OutsideEvent{DfuConfirm{kind, proceed}}));
    }
    bool asked(vmu::ConfirmKind kind) {
        return wait_until([&] {
            for (auto& a : sink->all<DfuEvent::AskConfirm>())
                if (a.kind == kind) return true;
            return false;
        });
    }

    Rig rig;
    sim::UpgradeScript script;
    std::shared_ptr<const std::vector<std::uint8_t>> image;
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<SimReconnector> reconnector;
    rt::Notify cancel;
    rt::mpsc::Sender<OutsideEvent> events;
    rt::JoinHandle<void> task;
    std::shared_ptr<InboundTap> tap;  // set before start(): the inbound is noted as it is queued
    rt::JoinHandle<void> tap_task;

  private:
    std::uint32_t chunk_;
    DfuTimings timings_;
};

std::vector<std::string> stages(const RecordingSink& sink) {
    std::vector<std::string> out;
    for (auto& s : sink.all<DfuEvent::Stage>()) out.push_back(s.stage);
    return out;
}

rt::Task<std::expected<session::Lease, session::SessionError>> lease_of(session::CmdSender cmd) {
    co_return co_await session::request_lease(cmd);
}

// Runs the whole path through a session: a lease, a 300 KiB image in 50,000-byte requests, split
// replies, one busy answer and unrelated chatter, a reboot, the session's renegotiation, and the
// commit.
TEST(DfuDriver, LargeImageThroughASessionLeaseSurvivesTheRebootAndCompletes) {
    Rig rig;
    auto config = session::testing::fast_config();
    // The session runs this negotiation on the link it opens after the headset reboots.
    config.negotiate_after_reboot = negotiate_after_reboot;
    auto h = rig.spawn(config);
    ASSERT_TRUE(rig.wait_status(h, session::SessionStatus::Kind::Ready));
    auto lease = std::move(**rig.runtime.block_on(lease_of(h.cmd)));

    sim::UpgradeScript script;
    script.request_size = 50'000;
    script.skips = {};
    script.validation_delay_ms = 30;
    script.busy_answers = 1;
    script.chatter = true;
    rig.device->set_upgrade(script);
    rig.device->set_max_rx(4000);
    rig.device->split_replies_at(5);
    const auto image = make_image(300 * 1024);
    // The machine's chunk size comes from the same RX size the simulator reports, 4000.
    vmu::UpgradeMachine machine(sync_id, proto::upgrade_chunk_size(4000));
    machine.set_total_len(static_cast<std::uint32_t>(image->size()));
    auto [tx, rx] = rt::mpsc::channel<OutsideEvent>(dfu_event_capacity);
    auto sink = std::make_shared<RecordingSink>();
    DfuDriver driver(rig.runtime, machine, lease.transport, image, tx, quick());
    auto task = rig.runtime.spawn(DfuDriver::run(std::move(driver), std::move(lease.inbound),
                                                 std::move(rx), sink, lease.reconnector));
    // The driver took its own copy of the transport pointer when it was constructed; the test
    // drops its copy here.
    lease.transport.reset();
    ASSERT_TRUE(wait_until([&] { return task.is_finished(); }, 60s));

    ASSERT_TRUE(sink->all<DfuEvent::Failed>().empty()) << sink->all<DfuEvent::Failed>()[0].reason;
    const auto events = sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<DfuEvent::Completed>(events.back().value));
    // Two committing stages are expected, both after the reconnect.
    EXPECT_EQ(stages(*sink),
              (std::vector<std::string>{"rebooting", "reconnecting", "committing", "committing"}));
    const auto store = rig.device->upgrade_store();
    EXPECT_EQ(store.sync_id, sync_id);
    EXPECT_TRUE(store.image == *image);
    EXPECT_EQ(rig.device->profile().app_version, "3.5.0");
    // After the reboot the headset said resume point 3: no data went again.
    const auto trace = rig.device->upgrade_trace();
    const auto reboot = std::find(trace.begin(), trace.end(), "rx 0x0c");
    ASSERT_NE(reboot, trace.end());
    EXPECT_EQ(std::count(reboot, trace.end(), "rx 0x04"), 0);
    EXPECT_EQ(std::count(reboot, trace.end(), "rx 0x0e"), 1);
    auto progress = sink->all<DfuEvent::Progress>();
    ASSERT_FALSE(progress.empty());
    // Percentages never go down from one report to the next, and the last one is 100.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].percent, progress[i - 1].percent);
    }
    EXPECT_EQ(progress.back().percent, 100u);
    rig.close(std::move(h));
}

// Each case changes one script setting. A case with a failure expects exactly that failure as the
// last Failed report; the others expect the whole image to be stored.
TEST(DfuDriver, HeadsetScripts) {
    struct Case {
        const char* name;
        std::function<void(sim::UpgradeScript&)> script;
        std::optional<DfuEvent::Failed> failure;  // none: completes
    };
    const std::vector<Case> cases{
        {"legacy event form", [](sim::UpgradeScript& s) { s.legacy_form = true; }, std::nullopt},
        {"skipped stretch",
         [](sim::UpgradeScript& s) {
             // The headset skips 4096 bytes starting at offset 8192.
             s.skips = {{8192, 4096}};
         },
         std::nullopt},
        {"another warning", [](sim::UpgradeScript& s) { s.warnings = {0x30}; },
         DfuEvent::Failed{"device_error", "0x0030"}},
        {"newer protocol", [](sim::UpgradeScript& s) { s.protocol_version = 7; },
         DfuEvent::Failed{"unsupported_protocol_version", "7"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Upgrade run;
        tc.script(run.script);
        run.start();
        ASSERT_TRUE(run.finished());
        if (tc.failure) {
            EXPECT_EQ(run.failure(), *tc.failure);
            continue;
        }
        EXPECT_TRUE(run.sink->all<DfuEvent::Failed>().empty())
            << testing::PrintToString(run.failure());
        auto expected = *run.image;
        for (const auto& [at, skip] : run.script.skips) {
            // The test expects zeros where the headset skipped, here bytes 8192 to 12287.
            std::fill_n(expected.begin() + at, skip, 0);  // never sent
        }
        EXPECT_TRUE(run.rig.device->upgrade_store().image == expected);
    }
}

TEST(DfuDriver, SixDropsWithoutUpgradeTrafficEndLinkLostAndOnePacketResetsTheCount) {
    // In the no-reset round, every new link drops on the notification registration, so after 5
    // reconnects the limit ends the run with link_lost. In the reset round, calls 1 and 2 drop as
    // before. The third link answers the registration, an upgrade packet that resets the count,
    // and then drops on UPGRADE_CONNECT. Calls 4 to 8 drop again, which gives 8 calls.
    for (bool reset_once : {false, true}) {
        SCOPED_TRACE(reset_once ? "one packet between" : "no packet between");
        Upgrade run;
        auto device = run.rig.device;
        device->drop_on(c::REGISTER_NOTIFICATION);
        if (reset_once) {
            // The third new link answers the registration (an upgrade packet) and then drops.
            run.reconnector->before = [device](int call) {
                if (call == 3) {
                    device->clear_drop_on(c::REGISTER_NOTIFICATION);
                    device->drop_on(vmu::UPGRADE_CONNECT);
                } else if (call == 4) {
                    device->clear_drop_on(vmu::UPGRADE_CONNECT);
                    device->drop_on(c::REGISTER_NOTIFICATION);
                }
            };
        }
        run.start();
        ASSERT_TRUE(run.finished());
        EXPECT_EQ(run.failure(),
                  (DfuEvent::Failed{"link_lost",
                                    "the link dropped again right after each of 5 reconnects"}));
        EXPECT_EQ(run.reconnector->calls(), reset_once ? 8 : 5);
    }
}

TEST(DfuDriver, NoLinkAfterTheCommitReboot) {
    Upgrade run;
    // With retry off, one failed try is the whole reconnect, so no committing stage follows.
    run.script.reboot_after_transfer = false;
    run.reconnector->retry = false;
    run.start();
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.failure(), (DfuEvent::Failed{"reconnect_failed",
                                               "device did not return after the commit reboot"}));
    EXPECT_EQ(stages(*run.sink), (std::vector<std::string>{"rebooting", "reconnecting"}));
}

TEST(DfuDriver, ConfirmedAndIgnoredAborts) {
    for (bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "ignored");
        auto timings = quick();
        timings.abort_timeout = 300ms;
        timings.idle_timeout = 60s;  // the abort limit alone ends an ignored abort
        Upgrade run(20'000, 1000, timings);
        run.script.warnings = {0x21};
        run.script.confirm_abort = confirmed;
        run.start();
        // With this warning in the script, the test waits for a BatteryLow question before it
        // cancels.
        ASSERT_TRUE(run.asked(vmu::ConfirmKind::BatteryLow));
        run.cancel.notify_one();
        ASSERT_TRUE(run.finished(30s));
        // A confirmed abort carries no detail. An ignored abort ends when abort_timeout runs out,
        // and its detail names the missing confirmation.
        EXPECT_EQ(run.failure(),
                  confirmed ? (DfuEvent::Failed{"user_aborted", std::nullopt})
                            : (DfuEvent::Failed{"user_aborted",
                                                "cancelled (device did not confirm the abort)"}));
        EXPECT_TRUE(run.rig.device->wait_upgrade_line("rx 0x07", 1000));
    }
}

// A link whose writes stop completing once `stuck` is set, as a jammed radio would.
class JammingTransport final : public transport::Transport {
  public:
    explicit JammingTransport(std::shared_ptr<transport::Transport> inner)
        : inner_(std::move(inner)) {}
    // While stuck is set or jam_when says so, the write sleeps an hour before the real send. That
    // is longer than any write limit here, so the driver's write timeout fires first.
    rt::Task<transport::Result<>> send(std::span<const std::uint8_t> frame) override {
        if (stuck || (jam_when && jam_when())) {
            co_await rt::sleep(std::chrono::hours(1));
        }
        co_return co_await inner_->send(frame);
    }
    rt::Task<transport::Result<>> disconnect() override { return inner_->disconnect(); }

    std::atomic<bool> stuck{false};
    std::function<bool()> jam_when;  // set before the driver starts

  private:
    std::shared_ptr<transport::Transport> inner_;
};

TEST(DfuDriver, AQuestionForTheUserPausesTheInactivityLimit) {
    auto timings = quick();
    // The limit also runs during the transfer after the answer: 300 ms leaves room for a loaded
    // machine's scheduling gaps there (at 100 ms a TSan run under load stopped mid-image).
    timings.idle_timeout = 300ms;
    Upgrade run(20'000, 1000, timings);
    run.script.warnings = {0x81};
    run.start();
    ASSERT_TRUE(run.asked(vmu::ConfirmKind::WarningFileDifferent));
    // While the user thinks, a second upgrade with the same limit starts against a headset whose
    // link takes no write: once its limit has stopped it, at least as long has passed for the
    // question, however slow the machine.
    auto jammed = timings;
    jammed.write_timeout = 100ms;  // a stuck write fails first; the silence then runs the limit
    Upgrade reference(3000, 1000, jammed);
    reference.start({}, [](std::shared_ptr<transport::Transport> link) {
        auto jam = std::make_shared<JammingTransport>(std::move(link));
        jam->stuck = true;
        return jam;
    });
    ASSERT_TRUE(reference.finished());
    EXPECT_EQ(reference.failure().reason, "device_timeout");
    // The first run is still waiting on its question, although at least its own inactivity limit
    // has passed.
    EXPECT_FALSE(run.sink->ended());
    run.confirm(vmu::ConfirmKind::WarningFileDifferent, true);
    ASSERT_TRUE(run.finished());
    EXPECT_TRUE(run.sink->all<DfuEvent::Failed>().empty()) << run.failure().reason;
    EXPECT_TRUE(run.rig.device->upgrade_store().image == *run.image);
}

TEST(DfuDriver, StuckWriteThenSilenceIsADeviceTimeoutCarryingTheWriteError) {
    auto timings = quick();
    timings.write_timeout = 200ms;
    timings.idle_timeout = 500ms;
    Upgrade run(3000, 1000, timings);
    std::shared_ptr<JammingTransport> jam;
    run.start({}, [&](std::shared_ptr<transport::Transport> link) {
        jam = std::make_shared<JammingTransport>(std::move(link));
        // Every write after the headset's START_CFM sticks (the simulator notes a packet before
        // sending it), however fast the driver is.
        jam->jam_when = [device = run.rig.device] {
            auto trace = device->upgrade_trace();
            return std::find(trace.begin(), trace.end(), "tx 0x02") != trace.end();
        };
        return jam;
    });
    ASSERT_TRUE(run.finished());
    // The timeout's detail carries the last write error, with 200ms written in duration_text's
    // form.
    EXPECT_EQ(run.failure(),
              (DfuEvent::Failed{"device_timeout",
                                "the device stopped responding (last transport error: send "
                                "failed: write did not complete within 200ms)"}));
}

TEST(DfuDriver, EventsQueuedBeforeAReconnectNeverReachTheMachine) {
    // The gate holds the first reconnect so that a refusal can be queued while the link is down.
    // Finishing without a failure shows that the refusal never reached the machine.
    Upgrade run;
    run.script.warnings = {0x21};
    run.reconnector->gate.emplace();
    run.start();
    ASSERT_TRUE(run.asked(vmu::ConfirmKind::BatteryLow));
    run.rig.device->drop_link();
    ASSERT_TRUE(wait_until([&] { return run.reconnector->calls() == 1; }));
    // Queued while the link is down: a refusal that would abort the update if it got through.
    run.confirm(vmu::ConfirmKind::BatteryLow, false);
    run.reconnector->gate->notify_one();
    ASSERT_TRUE(run.finished());
    EXPECT_TRUE(run.sink->all<DfuEvent::Failed>().empty()) << testing::PrintToString(run.failure());
    EXPECT_TRUE(run.rig.device->upgrade_store().image == *run.image);
}

TEST(DfuDriver, ReadyInputsAreTakenInTheFixedOrder) {
    // A runtime event before an inbound chunk: the user's refusal aborts, so the unexpected
    // opcode that arrived at the same time is ignored.
    {
        Upgrade run;
        run.script.warnings = {0x21};
        run.sink->hold_at(2);  // the driver waits inside its AskConfirm report
        run.tap = std::make_shared<InboundTap>();
        run.start();
        ASSERT_TRUE(wait_until([&] { return run.sink->holding(); }));
        run.confirm(vmu::ConfirmKind::BatteryLow, false);
        // An unexpected upgrade notification is sent raw, so it lands in the driver's inbound
        // queue while the driver is held.
        const auto chunk = proto::encode_bredr(
            proto::v3_packet(vmu::UPGRADE_DATA_NOTIFICATION, {0x7E, 0x00, 0x00}), false);
        run.rig.device->send_raw(chunk);
        // The sink is released only once the tap proves the chunk is queued, so both inputs are
        // ready together.
        ASSERT_TRUE(wait_until([&] { return run.tap->ends_with(chunk); }));
        run.sink->release();
        ASSERT_TRUE(run.finished());
        // No detail appears, because the refusal, not the stray opcode, ended the run.
        EXPECT_EQ(run.failure(), (DfuEvent::Failed{"user_aborted", std::nullopt}));
    }
    // An expired deadline before both.
    {
        auto timings = quick();
        timings.idle_timeout = 300ms;
        Upgrade run(20'000, 1000, timings);
        run.sink->hold_at(0);  // the first progress report
        run.start();
        ASSERT_TRUE(wait_until([&] { return run.sink->holding(); }));
        // This confirmation answers no pending question. It and the deadline are both ready when
        // the driver resumes.
        run.confirm(vmu::ConfirmKind::BatteryLow, true);
        // One second is well past the 300 ms limit.
        std::this_thread::sleep_for(1s);
        run.sink->release();
        ASSERT_TRUE(run.finished());
        // The expired deadline is taken ahead of the queued confirmation.
        EXPECT_EQ(run.failure().reason, "device_timeout");
    }
}

TEST(DfuDriver, TraceShowsEverythingButDataAndIsSilentWhenUnset) {
    for (bool on : {true, false}) {
        // DFU_TRACE is set or unset for each round and unset again after each run, so it does not
        // leak into later tests.
        if (on) {
            ::setenv("DFU_TRACE", "", 1);
        } else {
            ::unsetenv("DFU_TRACE");
        }
        Upgrade run(5000, 1000);
        auto lines = std::make_shared<std::vector<std::string>>();
        auto mutex = std::make_shared<std::mutex>();
        // The writer has to be set before run. Lines go into a shared vector under a mutex because
        // the driver writes them on the runtime while the test thread reads them.
        run.start([&](DfuDriver& d) {
            d.set_trace_writer([lines, mutex](std::string_view line) {
                std::lock_guard lock(*mutex);
                lines->emplace_back(line);
            });
        });
        ASSERT_TRUE(run.finished());
        ::unsetenv("DFU_TRACE");
        std::lock_guard lock(*mutex);
        if (!on) {
            EXPECT_TRUE(lines->empty());
            continue;
        }
        ASSERT_FALSE(lines->empty());
        // The first line is the first request sent, traced with its command id and its frame
        // bytes.
        EXPECT_EQ(lines->front(),
                  "[dfu] TX gaia cmd=0x0007 (9 bytes): ff 01 00 01 00 1d 00 07 06\n");
        // The trace must contain at least one VMU TX line, one raw RX line and one parsed RX
        // packet, and no line with op=0x04.
        bool sync = false, raw = false, pkt = false;
        for (const auto& l : *lines) {
            EXPECT_EQ(l.find("op=0x04"), std::string::npos) << l;
            sync |= l.rfind("[dfu] TX vmu op=0x13 (", 0) == 0;
            raw |= l.rfind("[dfu] RX raw (", 0) == 0;
            pkt |= l.rfind("[dfu] RX pkt cmd=0x0C80 base=0x0C80 (", 0) == 0;
        }
        EXPECT_TRUE(sync && raw && pkt);
    }
}

TEST(DfuDriver, Strings) {
    EXPECT_EQ(hex(std::vector<std::uint8_t>{0xFF, 0x01}), "ff 01");
    // duration_text shows whole seconds when it can and a fraction otherwise, so 1500ms becomes
    // 1.5s.
    EXPECT_EQ(duration_text(25s), "25s");
    EXPECT_EQ(duration_text(200ms), "200ms");
    EXPECT_EQ(duration_text(1500ms), "1.5s");
    using F = vmu::UpgradeFailure;
    struct Case {
        F failure;
        std::string reason;
        std::optional<std::string> detail;
    };
    // device_error's detail is the code as four upper-case hex digits, so 0x2a gives 0x002A.
    // Reasons that carry nothing more have no detail.
    for (const auto& tc : std::vector<Case>{
             {F::board_not_ready(), "board_not_ready", std::nullopt},
             {F::wrong_data_parameter(), "wrong_data_parameter", std::nullopt},
             {F::device_error(0x2a), "device_error", "0x002A"},
             {F::protocol("unexpected opcode"), "protocol", "unexpected opcode"},
             {F::user_aborted(), "user_aborted", std::nullopt},
             {F::unsupported_protocol_version(9), "unsupported_protocol_version", "9"},
         }) {
        auto s = fail_strings(tc.failure);
        EXPECT_EQ(s.reason, tc.reason);
        EXPECT_EQ(s.detail, tc.detail);
    }
}

// A dongle link's stream: records the batches, keeps `unaccepted` bytes unaccepted.
class TestStream final : public transport::BatchStream {
  public:
    rt::Task<transport::Result<std::uint32_t>> enable(std::uint32_t max_rx) override {
        enabled.push_back(max_rx);
        co_return 500;
    }
    rt::Task<transport::Result<>> begin_batch(std::uint32_t planned) override {
        std::lock_guard lock(mutex);
        batches.push_back(planned);
        co_return transport::Result<>();
    }
    std::uint32_t unaccepted() const override { return unaccepted_bytes; }
    rt::Task<transport::Result<>> settle() override {
        ++settles;
        co_return transport::Result<>();
    }

    std::mutex mutex;
    std::vector<std::uint32_t> enabled;
    std::vector<std::uint32_t> batches;
    std::atomic<int> settles{0};
    std::uint32_t unaccepted_bytes = 0;
};

// Forwards writes and disconnect to the real link and adds only the batch stream.
class StreamTransport final : public transport::Transport {
  public:
    StreamTransport(std::shared_ptr<transport::Transport> inner, std::shared_ptr<TestStream> stream)
        : inner_(std::move(inner)), stream_(std::move(stream)) {}
    rt::Task<transport::Result<>> send(std::span<const std::uint8_t> frame) override {
        return inner_->send(frame);
    }
    rt::Task<transport::Result<>> disconnect() override { return inner_->disconnect(); }
    std::shared_ptr<transport::BatchStream> stream() const override { return stream_; }

  private:
    std::shared_ptr<transport::Transport> inner_;
    std::shared_ptr<TestStream> stream_;
};

TEST(DfuDriver, ProgressOnAStreamLeavesOutWhatTheFarEndHasNotAccepted) {
    // 100,000 bytes are sent in 1000-byte chunks, with 25,000-byte requests.
    Upgrade run(100'000, 1000);
    run.script.request_size = 25'000;
    auto stream = std::make_shared<TestStream>();
    stream->unaccepted_bytes = 2000;
    run.start({}, [&](std::shared_ptr<transport::Transport> link) {
        return std::make_shared<StreamTransport>(std::move(link), stream);
    });
    ASSERT_TRUE(run.finished());
    EXPECT_TRUE(run.sink->all<DfuEvent::Failed>().empty());
    auto progress = run.sink->all<DfuEvent::Progress>();
    ASSERT_GE(progress.size(), 50u);
    // Progress subtracts the unaccepted bytes. After 50 chunks, 50,000 sent minus 2000 gives
    // 48,000, or 48%. The first report's 1000 minus 2000 floors at 0.
    EXPECT_EQ(progress[0], (DfuEvent::Progress{0, 100'000, 0}));  // 1000 sent, 2000 unaccepted
    EXPECT_EQ(progress[49], (DfuEvent::Progress{48'000, 100'000, 48}));
    // One batch is begun per 25,000-byte request, and a single settle follows the last batch.
    EXPECT_EQ(stream->batches, (std::vector<std::uint32_t>{25'000, 25'000, 25'000, 25'000}));
    EXPECT_EQ(stream->settles.load(), 1);
}

// The simulator ignores GET_TRANSPORT_INFO, so the MAX_RX query before the stream opt-in never
// gets an answer. With reply_wait at 60 s, only the inactivity limit or a cancel can end that
// wait.
TEST(DfuDriver, StreamOptInAfterAReconnectIsBoundedAndCancellable) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "bounded by the inactivity limit");
        auto timings = quick();
        timings.idle_timeout = cancel ? 30s : 300ms;
        timings.reply_wait = 60s;
        Upgrade run(20'000, 1000, timings);
        // The headset drops the link after 5000 bytes, which forces a reconnect onto a link that
        // has a stream.
        run.script.drop_after = 5000;
        auto stream = std::make_shared<TestStream>();
        run.reconnector->wrap = [stream](transport::Link link) {
            link.transport = std::make_shared<StreamTransport>(std::move(link.transport), stream);
            return link;
        };
        run.rig.device->ignore(c::GET_TRANSPORT_INFO);
        run.start();
        if (cancel) {
            ASSERT_TRUE(wait_until([&] {
                auto got = run.rig.device->received_commands();
                return std::count(got.begin(), got.end(), c::GET_TRANSPORT_INFO) > 0;
            }));
            run.cancel.notify_one();
            ASSERT_TRUE(run.finished(20s));
            EXPECT_EQ(run.failure(),
                      (DfuEvent::Failed{"user_aborted",
                                        "cancelled while waiting for the device to come back"}));
        } else {
            ASSERT_TRUE(run.finished(20s));
            EXPECT_TRUE(run.sink->all<DfuEvent::Failed>().empty())
                << testing::PrintToString(run.failure());
            // After the drop and after the commit reboot.
            EXPECT_EQ(run.rig.log.matching("no stream on the new link").size(), 2u);
            EXPECT_TRUE(run.rig.device->upgrade_store().image == *run.image);
        }
        // enable is never reached, because MAX_RX never gets an answer.
        EXPECT_TRUE(stream->enabled.empty());
    }
}

// The outside queue is filled to capacity while the driver is held in its first progress report.
// The run must still finish, which shows the driver's own posts do not wait on that queue.
TEST(DfuDriver, AFullOutsideQueueNeverBlocksTheDriversOwnPosts) {
    Upgrade run(20'000, 1000);
    run.sink->hold_at(0);  // the first progress report
    run.start();
    ASSERT_TRUE(wait_until([&] { return run.sink->holding(); }));
    int queued = 0;
    // Commit confirmations that no one asked for are sent until try_send refuses.
    while (run.events.try_send(OutsideEvent{DfuConfirm{vmu::ConfirmKind::Commit, true}})) {
        ++queued;
    }
    EXPECT_EQ(queued, static_cast<int>(dfu_event_capacity));
    run.sink->release();
    ASSERT_TRUE(run.finished());
    EXPECT_TRUE(run.sink->all<DfuEvent::Failed>().empty()) << testing::PrintToString(run.failure());
}

rt::Task<void> run_driver(DfuDriver driver, transport::Inbound inbound,
                          rt::mpsc::Receiver<OutsideEvent> rx, std::shared_ptr<DfuSink> sink,
                          std::shared_ptr<Reconnector> reconnector) {
    co_await DfuDriver::run(std::move(driver), std::move(inbound), std::move(rx), sink,
                            reconnector);
}

// The headset answers every data packet; with small link buffers those answers back up unless
// the driver keeps reading while it has data to send.
TEST(DfuDriver, AHeadsetAnsweringEveryDataPacketIsReadWhileDataFlows) {
    Rig rig;
    sim::UpgradeScript script;
    script.request_size = 0;  // the whole image in one request
    rig.device->set_upgrade(script);
    sim::Throttle throttle(50'000'000, 0us);
    rig.device->attach(throttle.take_device_fd());
    // The host end of the throttle becomes the driver's link; the simulator got the other end.
    auto link = session::testing::socket_link(rig.runtime, throttle.take_host_fd());
    const auto image = make_image(512 * 1024);
    vmu::UpgradeMachine machine(sync_id, 251);
    machine.set_total_len(static_cast<std::uint32_t>(image->size()));
    auto [tx, rx] = rt::mpsc::channel<OutsideEvent>(dfu_event_capacity);
    auto sink = std::make_shared<RecordingSink>();
    auto timings = quick();
    timings.write_timeout = 30s;
    DfuDriver driver(rig.runtime, machine, link.transport, image, tx, timings);
    auto task = rig.runtime.spawn(
        run_driver(std::move(driver), std::move(link.inbound), std::move(rx), sink,
                   std::make_shared<SimReconnector>(rig.connector, rig.device)));
    ASSERT_TRUE(rig.device->wait_upgrade_line("rx 0x16", 60'000));  // the image is complete
    EXPECT_TRUE(rig.device->upgrade_store().image == *image);
    EXPECT_TRUE(sink->all<DfuEvent::Failed>().empty()) << testing::PrintToString(
        sink->all<DfuEvent::Failed>().empty() ? DfuEvent::Failed{}
                                              : sink->all<DfuEvent::Failed>()[0]);
    // The driver ends before the link, the throttle and the rig are taken apart.
    task.abort();
    (void)rig.runtime.block_on(task.join());
}

// Starts one simulator process per link, as the stand-in Bluetooth service does; the next one
// starts once the last has ended and written its state.
class ProcessReconnector final : public Reconnector {
  public:
    // Each link is a new simulator process on a socketpair, and all of them share one state file.
    ProcessReconnector(rt::Runtime& runtime, std::string state)
        : runtime_(runtime), state_(state) {}
    // Waits for every child still listed to exit.
    ~ProcessReconnector() override {
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    }

    transport::Link open() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const pid_t pid = ::fork();
        // Both ends are created close-on-exec. The child clears the flag on its own end only, so
        // that end alone survives into the simulator program, which receives it by number.
        if (pid == 0) {
            ::fcntl(fds[1], F_SETFD, 0);
            const std::string fd = std::to_string(fds[1]);
            ::execl(TOVRA_HEADSET_SIM, TOVRA_HEADSET_SIM, "--fd", fd.c_str(), "--state",
                    state_.c_str(), "--new-version", "9.9.9", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its copy of the child's end, so the child's exit closes the link.
        children_.push_back(pid);
        return session::testing::socket_link(runtime_, fds[0]);
    }

    // Polls every 10 ms until all earlier processes have exited, so the next one reads the state
    // they wrote, then starts a new process.
    rt::Task<std::optional<transport::Link>> reconnect() override {
        for (pid_t pid : children_) {
            while (::waitpid(pid, nullptr, WNOHANG) == 0) co_await rt::sleep(10ms);
        }
        children_.clear();
        co_return open();
    }

  private:
    rt::Runtime& runtime_;
    std::string state_;
    std::vector<pid_t> children_;
};

// Runs a full upgrade across separate simulator processes, with the partition kept only in the
// shared state file and its .image companion.
TEST(DfuDriver, TheSimulatorProgramKeepsItsPartitionAcrossTheRebootsProcesses) {
    Rig rig;
    tovra::test_support::TempDir dir;
    const std::string state = (dir.path / "headset.json").string();
    auto reconnector = std::make_shared<ProcessReconnector>(rig.runtime, state);
    auto link = reconnector->open();
    const auto image = make_image(100'000);
    vmu::UpgradeMachine machine(sync_id, 1000);
    machine.set_total_len(static_cast<std::uint32_t>(image->size()));
    auto [tx, rx] = rt::mpsc::channel<OutsideEvent>(dfu_event_capacity);
    auto sink = std::make_shared<RecordingSink>();
    DfuDriver driver(rig.runtime, machine, link.transport, image, tx, quick());
    auto task = rig.runtime.spawn(
        run_driver(std::move(driver), std::move(link.inbound), std::move(rx), sink, reconnector));
    ASSERT_TRUE(wait_until([&] { return task.is_finished(); }, 60s));
    EXPECT_TRUE(sink->all<DfuEvent::Failed>().empty())
        << testing::PrintToString(sink->all<DfuEvent::Failed>().at(0));
    EXPECT_EQ(stages(*sink),
              (std::vector<std::string>{"rebooting", "reconnecting", "committing", "committing"}));
    reconnector.reset();  // every process has ended
    std::ifstream in(state);
    auto saved = nlohmann::json::parse(in);
    // After the commit, the saved state shows the new version, a resume point of 0 and the
    // update's sync id.
    EXPECT_EQ(saved["appVersion"], "9.9.9");
    EXPECT_EQ(saved["upgradeResumePoint"], 0);
    EXPECT_EQ(saved["upgradeSyncId"], sync_id);
    std::ifstream stored(state + ".image", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(stored), {}};
    EXPECT_TRUE(bytes == *image);
}

}  // namespace
}  // namespace tovra_app_lib::gaia_runtime::dfu
