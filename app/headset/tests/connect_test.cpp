// The connect, disconnect and pair commands and the session forwarder, through the command
// dispatcher against the headset simulator over real sockets, with every duration shrunk.

#include "headset/connect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "connect_rig.hpp"
#include "headset/session_forwarder.hpp"
#include "session_rig.hpp"
#include "tovra/runtime/broadcast.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::connect_testing {
namespace {

namespace sim = tovra::headset_sim;
namespace rt = tovra::rt;
using session::SessionStatus;
using session::testing::Rig;
using namespace std::chrono_literals;
using tovra::test_support::wait_until;

constexpr const char* kHeadset = "00:11:22:33:44:AA";

// The application with connect routed to the simulator.
struct Harness {
    explicit Harness(sim::Profile profile = sim::Profile::hqz703())
        : rig(std::move(profile)), app(rig.runtime) {
        routes = std::make_shared<commands::ConnectRoutes>();
        routes->timings.direct_limit = 900ms;
        routes->timings.direct_pause = 150ms;
        routes->timings.dongle_pause = 50ms;
        routes->timings.ready_limit = 5s;
        routes->timings.close_timeout = 1s;
        routes->timings.upgrade_stop_limit = 300ms;
        auto connector = rig.connector;
        routes->open_direct = [connector, this](std::string id) {
            return open_override ? open_override(std::move(id))
                                 : connector->connect(std::move(id), false);
        };
        routes->direct_connector = connector;
        routes->dongle_connector = commands::ConnectRoutes::system(rig.runtime)->dongle_connector;
        routes->config = [](std::string_view) { return session::testing::fast_config(); };
        app.state().manage(routes);
    }
    ~Harness() {
        if (auto h = rig.run(app.sessions->take())) rig.close(std::move(*h));
        rig.runtime.shutdown();  // no forwarder outlives the application handle
    }
    json connect(const std::string& id = kHeadset) {
        return ok(call(app, "connect", {{"device_id", id}, {"device_name", "Tovra HQZ70.3"}}));
    }
    // The "state" words of the status events of one session.
    std::vector<std::string> states(std::uint64_t id) const {
        std::vector<std::string> out;
        for (auto& p : app.payloads("session://status")) {
            if (p["sessionId"] == id) out.push_back(p["state"]);
        }
        return out;
    }
    bool wait_state(std::uint64_t id, const std::string& state) const {
        return wait_until([&] {
            auto s = states(id);
            return std::find(s.begin(), s.end(), state) != s.end();
        });
    }

    // The headset AppState remembers as connected.
    std::optional<DeviceInfo> remembered() {
        return rig.run([](AppState& s) -> rt::Task<std::optional<DeviceInfo>> {
            auto g = co_await s.lock();
            co_return g->device;
        }(*app.app_state));
    }

    Rig rig;
    TestApp app;
    std::shared_ptr<commands::ConnectRoutes> routes;
    std::function<rt::Task<transport::Result<transport::Link>>(std::string)> open_override;
};

// The keys of a JSON object as the answer's text has them.
std::vector<std::string> keys_of(const Reply& r) {
    std::vector<std::string> out;
    const auto parsed = nlohmann::ordered_json::parse(r.body);
    for (auto& [key, value] : parsed.items()) out.push_back(key);
    return out;
}

TEST(Connect, OpensTheSessionAndItsEventsCarryItsId) {
    Harness h;
    auto answer =
        call(h.app, "connect", {{"device_id", kHeadset}, {"device_name", "Tovra HQZ70.3"}});
    auto snap = ok(answer);
    // The snapshot's keys in its record's order, in the answer and in a later read.
    const std::vector<std::string> order{"sessionId",    "deviceId",    "btName", "model",
                                         "firmwareGate", "livePolling", "state"};
    EXPECT_EQ(keys_of(answer), order);
    EXPECT_EQ(keys_of(call(h.app, "get_device_snapshot")), order);
    const std::uint64_t id = snap["sessionId"];
    EXPECT_EQ(snap["deviceId"], kHeadset);
    EXPECT_EQ(snap["btName"], "Tovra HQZ70.3");
    ASSERT_TRUE(h.wait_state(id, "ready"));
    EXPECT_EQ(h.states(id), (std::vector<std::string>{"connecting", "handshaking", "ready"}));
    // The ready status is followed at once by the whole snapshot (which reaches the page just
    // after the state the wait above saw).
    std::vector<Event> events;
    auto ready = events.end();
    ASSERT_TRUE(wait_until([&] {
        events = h.app.events();
        ready = std::find_if(events.begin(), events.end(), [&](const Event& e) {
            return e.name == "session://status" && e.payload["state"] == "ready";
        });
        return ready != events.end() && ready + 1 != events.end();
    }));
    EXPECT_EQ((ready + 1)->name, "device://snapshot");
    EXPECT_EQ((ready + 1)->payload["sessionId"], id);
    EXPECT_EQ(ok(call(h.app, "get_device_snapshot"))["sessionId"], id);
    EXPECT_EQ(h.remembered(), (DeviceInfo{kHeadset, "Tovra HQZ70.3", "hqz703", "3.4.0", 80}));

    // The next connect takes the next id and closes the first session, whose forwarder says so.
    auto second = h.connect();
    EXPECT_EQ(second["sessionId"], id + 1);
    EXPECT_TRUE(h.wait_state(id, "closed"));
    EXPECT_EQ(h.states(id).back(), "closed");
    EXPECT_EQ(ok(call(h.app, "get_device_snapshot"))["sessionId"], id + 1);
}

TEST(Connect, RefusedDuringAHeadsetUpdateWithoutTakingAnId) {
    Harness h;
    h.rig.run([](AppState& s) -> rt::Task<int> {
        auto g = co_await s.lock();
        g->preparing = true;
        co_return 0;
    }(*h.app.app_state));
    EXPECT_EQ(error(call(h.app, "connect", {{"device_id", kHeadset}, {"device_name", "x"}})),
              err("upgrade_in_progress"));
    EXPECT_TRUE(h.app.events().empty());
    h.rig.run([](AppState& s) -> rt::Task<int> {
        auto g = co_await s.lock();
        g->preparing = false;
        co_return 0;
    }(*h.app.app_state));
    const std::uint64_t before = session::NEXT_SESSION_ID.load();
    EXPECT_EQ(h.connect()["sessionId"], before);
}

// On virtual time: whenever the route waits on nothing but its pause and its limit, the clock
// jumps to the next wake, so the attempts' instants are exact whatever the machine's load.
TEST(Connect, AnUnreachableHeadsetIsRetriedUntilTheLimit) {
    struct Case {
        rt::Duration first_attempt_takes;
        std::vector<rt::Duration> attempts_at;
    };
    // The limit counts from before the first attempt: a slow first attempt leaves room for fewer.
    const Case cases[] = {
        {0ms, {0ms, 150ms, 300ms, 450ms, 600ms, 750ms}},
        {200ms, {0ms, 350ms, 500ms, 650ms, 800ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_attempt_takes.count());
        Harness h;
        auto clock = std::make_shared<ManualClock>();
        h.routes->clock = clock;
        h.rig.device->set_reachable(false);
        const rt::Instant start = clock->now();
        std::vector<rt::Duration> at;
        auto connector = h.rig.connector;
        h.open_override = [&, connector](std::string id) {
            at.push_back(clock->now() - start);
            if (at.size() == 1) clock->advance(c.first_attempt_takes);
            return connector->connect(std::move(id), false);
        };
        const std::uint64_t id = session::NEXT_SESSION_ID.load();
        Call connect(h.app, "connect", {{"device_id", kHeadset}, {"device_name", "x"}});
        while (!connect.answered(1ms)) {
            if (clock->sleepers() == 2) clock->advance_to_next();
        }
        EXPECT_EQ(error(connect.wait()), err("device_unreachable", "connect failed: host is down"));
        EXPECT_EQ(at, c.attempts_at);
        EXPECT_EQ(h.rig.device->connect_attempts().size(), c.attempts_at.size());
        auto statuses = h.app.payloads("session://status");
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[0]["state"], "connecting");
        EXPECT_EQ(statuses[1], (json{{"sessionId", id},
                                     {"deviceId", kHeadset},
                                     {"state", "lost"},
                                     {"reason", "device_unreachable"},
                                     {"expected", false}}));
        EXPECT_EQ(h.rig.run(h.app.sessions->snapshot()), std::nullopt);
    }

    // An attempt that hangs past the limit: no failure to report.
    Harness h;
    auto clock = std::make_shared<ManualClock>();
    h.routes->clock = clock;
    h.rig.device->set_connect_hangs(true);
    Call connect(h.app, "connect", {{"device_id", kHeadset}, {"device_name", "x"}});
    ASSERT_TRUE(wait_until([&] { return h.rig.device->connect_attempts().size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return clock->sleepers() == 1; }));
    clock->advance_to_next();
    EXPECT_EQ(error(connect.wait()), err("device_unreachable"));
    EXPECT_EQ(h.rig.device->connect_attempts().size(), 1u);
}

TEST(Connect, BluetoothSwitchedOffIsAnsweredAtOnce) {
    Harness h;
    int attempts = 0;
    h.open_override = [&attempts](std::string) -> rt::Task<transport::Result<transport::Link>> {
        ++attempts;
        co_return std::unexpected(transport::TransportError::connect_failed("bluetooth_off"));
    };
    // The clock never moves: an answer proves no pause was waited out.
    h.routes->clock = std::make_shared<ManualClock>();
    const std::uint64_t id = session::NEXT_SESSION_ID.load();
    EXPECT_EQ(error(call(h.app, "connect", {{"device_id", kHeadset}, {"device_name", "x"}})),
              err("bluetooth_off"));
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(h.states(id), (std::vector<std::string>{"connecting", "lost"}));
    EXPECT_EQ(h.app.payloads("session://status").back()["reason"], "bluetooth_off");
}

TEST(Connect, DongleRouteWithoutADongleFailsAfterThreeAttempts) {
    Harness h;
    tovra::log::Capture log;
    auto e = error(
        call(h.app, "connect", {{"device_id", "dongle:0A:1B:2C:3D:4E:5F"}, {"device_name", "x"}}));
    EXPECT_EQ(e, err("device_unreachable", "device unreachable: the dongle is not connected"));
    EXPECT_EQ(log.matching("dongle tunnel connect attempt failed").size(), 3u);
    EXPECT_EQ(h.app.payloads("session://status").back()["reason"], "device_unreachable");
    // Text after "dongle:" that is no dongle id goes the direct way.
    h.rig.device->set_reachable(false);
    EXPECT_EQ(
        error(call(h.app, "connect", {{"device_id", "dongle:nope"}, {"device_name", "x"}}))["code"],
        "device_unreachable");
}

TEST(Connect, DongleRouteRefusedWhileADongleUpdateRuns) {
    Harness h;
    h.app.dongles->lock()->running = dongle::Running{{}, {}};
    EXPECT_EQ(error(call(h.app, "connect",
                         {{"device_id", "dongle:0A:1B:2C:3D:4E:5F"}, {"device_name", "x"}})),
              err("upgrade_in_progress"));
    EXPECT_TRUE(h.app.events().empty());
    // The direct route is not the dongle's.
    const std::uint64_t before = session::NEXT_SESSION_ID.load();
    EXPECT_EQ(h.connect()["sessionId"], before);
}

TEST(Connect, HandshakeFailureAndDisconnectDuringTheWait) {
    Harness h;
    h.connect();
    ASSERT_TRUE(h.remembered());
    h.rig.device->set_silent(true);  // the handshake never completes
    // However slow the machine, the handshake is still waiting when the disconnect comes.
    h.routes->timings.ready_limit = 60s;
    h.routes->config = [](std::string_view) {
        auto c = session::testing::fast_config();
        c.api_version_timeout = 60s;
        c.probe_timeout = 60s;
        c.request_timeout = 60s;
        return c;
    };
    const std::uint64_t id = session::NEXT_SESSION_ID.load();
    Call pending(h.app, "connect", {{"device_id", kHeadset}, {"device_name", "x"}});
    ASSERT_TRUE(h.wait_state(id, "handshaking"));
    EXPECT_EQ(ok(call(h.app, "disconnect")), nullptr);
    EXPECT_EQ(error(pending.wait()), err("not_connected"));
    EXPECT_TRUE(h.wait_state(id, "closed"));
    EXPECT_EQ(h.rig.run(h.app.sessions->snapshot()), std::nullopt);
    EXPECT_EQ(h.remembered(), std::nullopt);  // forgotten before the new link was opened
    // Nothing left to do.
    EXPECT_EQ(ok(call(h.app, "disconnect")), nullptr);
}

TEST(Connect, ADisconnectDuringTheLinkAttemptsClosesTheLinkThatComesUpAfterIt) {
    Harness h;
    // The attempt waits for the test's word, so the disconnect surely comes while it runs.
    std::atomic<bool> entered = false;
    rt::Notify go;
    auto connector = h.rig.connector;
    h.open_override = [&,
                       connector](std::string id) -> rt::Task<transport::Result<transport::Link>> {
        entered = true;
        co_await go.notified();
        co_return co_await connector->connect(std::move(id), false);
    };
    const std::uint64_t id = session::NEXT_SESSION_ID.load();
    Call pending(h.app, "connect", {{"device_id", kHeadset}, {"device_name", "x"}});
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));
    EXPECT_EQ(ok(call(h.app, "disconnect")), nullptr);
    const auto links_before = h.rig.device->links_attached();
    go.notify_one();
    EXPECT_EQ(error(pending.wait()), err("not_connected"));
    // The link did come up, and was closed without a session on it.
    EXPECT_TRUE(wait_until([&] { return h.rig.device->links_attached() == links_before + 1; }));
    EXPECT_TRUE(h.rig.device->wait_link_closed(5000));
    EXPECT_EQ(h.states(id), (std::vector<std::string>{"connecting", "closed"}));
    EXPECT_EQ(h.rig.run(h.app.sessions->snapshot()), std::nullopt);
    EXPECT_EQ(h.remembered(), std::nullopt);
}

TEST(Connect, DisconnectStopsAHeadsetUpdateThatWillNotStop) {
    Harness h;
    h.connect();
    h.rig.run([](AppState& s, rt::Runtime& r) -> rt::Task<int> {
        auto g = co_await s.lock();
        g->upgrade.emplace();
        g->upgrade->task = r.spawn([]() -> rt::Task<void> { co_await rt::sleep(1h); }());
        g->preparing = true;
        auto confirm = co_await g->confirm_slot->lock();
        *confirm = tovra::protocol::vmu::ConfirmKind::Commit;
        co_return 0;
    }(*h.app.app_state, h.rig.runtime));
    ASSERT_TRUE(h.remembered());
    EXPECT_EQ(error(call(h.app, "disconnect")), err("upgrade_task_did_not_stop"));
    EXPECT_EQ(h.rig.run(h.app.sessions->snapshot()), std::nullopt);
    struct After {
        bool cancel_requested, upgrade, device, confirm;
    };
    auto state = h.rig.run([](AppState& s) -> rt::Task<After> {
        auto g = co_await s.lock();
        auto confirm = co_await g->confirm_slot->lock();
        co_return After{g->cancel_requested, g->upgrade.has_value(), g->device.has_value(),
                        confirm->has_value()};
    }(*h.app.app_state));
    EXPECT_TRUE(state.cancel_requested);
    EXPECT_FALSE(state.upgrade);
    EXPECT_FALSE(state.device);
    EXPECT_FALSE(state.confirm);
}

TEST(Connect, DisconnectWakesTheUpdatesCancelAndAnswersWhenItsTaskEnds) {
    Harness h;
    h.routes->timings.upgrade_stop_limit = 10s;  // the shipped limit: the task ends well before
    h.connect();
    // A stand-in driver: waits on its cancel notification, then finishes once the test lets it,
    // so the answer can be seen to wait for the task's end.
    rt::Notify cancel;
    rt::Notify finish;
    std::atomic<bool> cancelled = false;
    auto driver = [](rt::Notify wake, rt::Notify end, std::atomic<bool>& woke) -> rt::Task<void> {
        co_await wake.notified();
        woke = true;
        co_await end.notified();
    };
    auto task = h.rig.runtime.spawn(driver(cancel, finish, cancelled));
    auto watch = task;
    h.rig.run([](AppState& s, DfuHandle handle) -> rt::Task<int> {
        auto g = co_await s.lock();
        g->upgrade.emplace(std::move(handle));
        co_return 0;
    }(*h.app.app_state, DfuHandle{{}, cancel, std::move(task)}));

    Call pending(h.app, "disconnect", json::object());
    ASSERT_TRUE(wait_until([&] { return cancelled.load(); }));
    EXPECT_FALSE(pending.answered());
    EXPECT_FALSE(watch.is_finished());
    finish.notify_one();
    EXPECT_EQ(ok(pending.wait()), nullptr);  // past the limit it would be upgrade_task_did_not_stop
    EXPECT_TRUE(watch.is_finished());
    EXPECT_EQ(h.rig.run(h.app.sessions->snapshot()), std::nullopt);
    EXPECT_EQ(h.remembered(), std::nullopt);
}

TEST(Connect, AFailedWaitTakesOutOnlyItsOwnSession) {
    Harness h;
    const std::uint64_t id = h.connect()["sessionId"];
    // Another session's id leaves the installed one in place and running.
    EXPECT_EQ(h.rig.run(h.app.sessions->take_if_current(id + 1)), std::nullopt);
    EXPECT_EQ(ok(call(h.app, "get_device_snapshot"))["sessionId"], id);
    auto taken = h.rig.run(h.app.sessions->take_if_current(id));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, id);
    EXPECT_EQ(h.rig.run(h.app.sessions->snapshot()), std::nullopt);
    EXPECT_EQ(h.states(id), (std::vector<std::string>{"connecting", "handshaking", "ready"}));
    h.rig.close(std::move(*taken));
    EXPECT_TRUE(h.wait_state(id, "closed"));
}

TEST(Pair, RefusesWithTheReason) {
    Harness h;
    EXPECT_EQ(error(call(h.app, "pair", {{"device_id", "dongle:0A:1B:2C:3D:4E:5F"}})),
              err("invalid_argument", "device_id: a dongle route needs no pairing"));
    EXPECT_EQ(error(call(h.app, "pair", {{"device_id", "00:11:22:33:44:AA"}})),
              err("device_not_discovered"));
    h.rig.run([](AppState& s) -> rt::Task<int> {
        auto g = co_await s.lock();
        g->discovered_ids.insert("0011223344aa");
        co_return 0;
    }(*h.app.app_state));
    EXPECT_EQ(error(call(h.app, "pair", {{"device_id", "00:11:22:33:44:AA"}})),
              err("pairing_unsupported_platform"));
    EXPECT_EQ(ok(call(h.app, "default_output")), (json{{"route", "unknown"}}));
}

// ---- the forwarder over channels of its own ----

struct Channels {
    Channels() {
        auto st = rt::watch::channel(SessionStatus::handshaking());
        status_tx = std::move(st.first);
        status_rx = std::move(st.second);
        auto sn = rt::watch::channel(snapshot(false));
        snapshot_tx = std::move(sn.first);
        snapshot_rx = std::move(sn.second);
        auto up = rt::broadcast::channel<tovra::device::DeviceUpdate>(session::update_capacity);
        updates_tx = std::move(up.first);
    }
    static session::SharedSnapshot snapshot(bool live) {
        auto s = std::make_shared<session::DeviceSnapshot>();
        s->session_id = 7;
        s->device_id = "aa";
        s->live_polling = live;
        return s;
    }
    session::forward::Sources sources() {
        session::forward::Sources src;
        src.session_id = 7;
        src.device_id = "aa";
        src.status = status_rx;
        src.snapshot = snapshot_rx;
        src.updates = updates_tx.subscribe();
        src.initial = src.status.borrow_and_update();
        src.initial_snapshot = src.snapshot.borrow_and_update();
        return src;
    }
    rt::watch::Sender<SessionStatus> status_tx;
    rt::watch::Receiver<SessionStatus> status_rx;
    rt::watch::Sender<session::SharedSnapshot> snapshot_tx;
    rt::watch::Receiver<session::SharedSnapshot> snapshot_rx;
    rt::broadcast::Sender<tovra::device::DeviceUpdate> updates_tx;
};

tovra::device::DeviceUpdate multipoint(bool on) {
    tovra::device::DeviceUpdate u;
    u.value = tovra::device::DeviceUpdate::Multipoint{on};
    return u;
}

TEST(Forwarder, ALaggingSubscriptionGetsOneWarningAndOneSnapshot) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    TestApp app(runtime);
    tovra::log::Capture log;
    Channels ch;
    ch.status_tx.send(SessionStatus::ready());
    auto src = ch.sources();  // starts as ready
    for (int i = 0; i < 300; ++i) ch.updates_tx.send(multipoint(i % 2 == 0));
    auto task =
        runtime.spawn(session::forward::run(session::forward::UiEmitter(app), std::move(src)));
    auto wait_updates = [&](std::size_t n) {
        wait_until([&] { return app.payloads("device://update").size() >= n; });
    };
    wait_updates(256);
    ch.updates_tx.send(multipoint(true));
    wait_updates(257);
    auto names = std::vector<std::string>();
    for (auto& e : app.events()) names.push_back(e.name);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "session://status");
    EXPECT_EQ(names[1], "device://snapshot");  // started as ready
    EXPECT_EQ(names[2], "device://snapshot");  // the lag's resend
    EXPECT_EQ(app.payloads("device://snapshot").size(), 2u);
    EXPECT_EQ(app.payloads("device://update").size(), 257u);  // the 256 kept and the one after
    auto warnings = log.matching("device update stream lagged; resending snapshot");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("skipped"), "44");

    // A snapshot change of its live-polling flag alone is sent whole; a slice change is not.
    ch.snapshot_tx.send(Channels::snapshot(true));
    ch.snapshot_tx.send(Channels::snapshot(true));
    ch.status_tx.send(SessionStatus::closed());
    runtime.block_on(task.join());
    EXPECT_EQ(app.payloads("device://snapshot").size(), 3u);
    EXPECT_EQ(app.payloads("session://status").back()["state"], "closed");
}

TEST(Forwarder, RefusedEmissionsAreLoggedAndTheForwarderGoesOn) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    TestApp app(runtime);
    tovra::log::Capture log;
    Channels ch;
    app.refuse_emits(1);
    auto task =
        runtime.spawn(session::forward::run(session::forward::UiEmitter(app), ch.sources()));
    ch.snapshot_tx.send(Channels::snapshot(true));  // during the handshake: not sent
    ch.status_tx.send(SessionStatus::lost("handshake_failed"));
    runtime.block_on(task.join());
    auto warnings = log.matching("could not emit an event to the webview");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("event"), "session://status");
    EXPECT_TRUE(app.payloads("device://snapshot").empty());
    auto last = app.payloads("session://status").back();
    EXPECT_EQ(last["reason"], "handshake_failed");
    EXPECT_EQ(last["expected"], false);
}

// A snapshot change and then "lost", published in one step of the forwarder's only worker: the
// forwarder wakes for the snapshot and reads the status only after "lost" is in place.
rt::Task<void> snapshot_then_loss(Channels& ch) {
    ch.snapshot_tx.send(Channels::snapshot(true));
    ch.status_tx.send(SessionStatus::lost("handshake_failed"));
    co_return;
}

TEST(Forwarder, AHandshakeSnapshotNeverReachesThePageWithALossNotYetSent) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    TestApp app(runtime);
    Channels ch;
    auto task =
        runtime.spawn(session::forward::run(session::forward::UiEmitter(app), ch.sources()));
    // The first status is out: the forwarder goes on to its wait without yielding the worker,
    // so the step below runs only once it waits.
    ASSERT_TRUE(tovra::test_support::wait_until(
        [&] { return app.payloads("session://status").size() == 1; }));
    runtime.block_on(runtime.spawn(snapshot_then_loss(ch)).join());
    runtime.block_on(task.join());
    EXPECT_TRUE(app.payloads("device://snapshot").empty());
    auto statuses = app.payloads("session://status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses.back()["state"], "lost");
}

}  // namespace
}  // namespace tovra_app_lib::connect_testing
