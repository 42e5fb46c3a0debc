// The dongle service's watcher against simulated dongles behind the real HID seam: real control
// sessions, the update collection played by the update engine's responder, and the events the
// page would receive recorded by the application handle. Durations are shrunk; every wait is on a
// condition.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>

#include "commands/table.hpp"
#include "dongle/backend.hpp"
#include "dongle/commands.hpp"
#include "dongle/service.hpp"
#include "dongle/tunnel_book.hpp"
#include "tovra/dongle_dfu/frame.hpp"
#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_sim/control.hpp"
#include "tovra/dongle_sim/tunnel.hpp"
#include "tovra/dongle_sim/update.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::dongle {
namespace {

namespace hid = tovra::dongle_hid;
namespace sim = tovra::dongle_sim;
namespace wire = tovra::dongle_sim::wire;
namespace rt = tovra::rt;
using namespace std::chrono_literals;
using nlohmann::json;
using tovra::test_support::wait_until;

// A backend over the simulator with a hook run inside each tunnel open.
class HookedBackend final : public DongleBackend {
  public:
    // Runs DongleService against a sim::Simulator seen through the real HidBackend. The backend is
    // wrapped in HookedBackend, which forwards every call and runs a hook after each tunnel open.
    // Service events go through ShellEventSink into FakeApp, where tests read their payloads. Each
    // test plugs simulated dongles with plug() and then drives either the background watcher, via
    // watch(), or single steps such as poll_once, revive_controls and refresh_targets. It checks
    // payloads, the log capture and the service state. The fixture's destructor aborts and joins
    // the watcher before stopping every known dongle's control session, then shuts down the
    // runtime.
    explicit HookedBackend(std::shared_ptr<DongleBackend> inner) : inner_(std::move(inner)) {}
    std::vector<DongleSummaryRaw> enumerate() override { return inner_->enumerate(); }
    std::shared_ptr<tovra::dongle_dfu::LinkOpener> opener() override { return inner_->opener(); }
    std::expected<std::unique_ptr<hid::ReportLink>, LinkError> open_reports(const DeviceId& id,
                                                                            bool tunnel) override {
        // The hook runs after the inner open returns and before the service sees the result, even
        // when that open failed. It only runs for tunnel opens with a hook set. The refusal test
        // uses it to start an update in the middle of an open.
        auto out = inner_->open_reports(id, tunnel);
        if (tunnel && on_tunnel_open) on_tunnel_open();
        return out;
    }
    std::function<void()> on_tunnel_open;

  private:
    std::shared_ptr<DongleBackend> inner_;
};

// Firmware 1.4.2 and fixed command and capability bit masks that each ControlDongle reports.
wire::InfoRecord info() {
    wire::InfoRecord i;
    i.firmware = {1, 4, 2};
    i.commands =
        (1U << 2) | (1U << 3) | (1U << 4) | (1U << 10) | (1U << 16) | (1U << 17) | (1U << 20);
    i.capabilities = (1U << 10) | (1U << 11);
    return i;
}

// A DFU script answering the version query with major.minor. plug()'s default of 3.12 is the
// firmware the attached payloads are checked against.
tovra::testing::DfuScript version(std::uint16_t major, std::uint16_t minor) {
    tovra::testing::DfuScript s;
    s.major = major;
    s.minor = minor;
    return s;
}

class Watcher : public ::testing::Test {
  protected:
    Watcher() {
        tovra::log::Options o;
        // The debug level lets the capture see the records the tests count. The console is off.
        // The filter string is assumed to parse.
        o.filter = *tovra::log::Filter::parse("tovra_app_lib=debug");
        o.console = false;
        (void)tovra::log::install(std::move(o));
        backend = std::make_shared<HookedBackend>(*HidBackend::create(simulator_ptr));
        ServiceOptions options;
        // Pause and restart intervals are shrunk so the watcher loops and a restart fall within
        // the test waits.
        options.pause = 20ms;
        options.restart_after = 400ms;
        options.timings = {5s, 5s, 5s, 5s};
        service = std::make_shared<DongleService>(
            app.runtime(), backend, std::make_shared<ShellEventSink>(app), nullptr, options);
    }
    ~Watcher() override {
        // The watcher has ended before the sessions are stopped, so none starts during shutdown.
        if (watcher) {
            watcher->abort();
            (void)app.runtime().block_on(watcher->join());
        }
        // Every plugged id is stopped, including dongles without a control collection and
        // unplugged ones. run() flags any stop that fails.
        for (const auto& id : known) run(service->stop_control(id));
        app.shutdown_runtime();
    }

    // A dongle with its control and update collections played.
    int plug(const std::string& serial, tovra::testing::DfuScript script = version(3, 12),
             bool control = true) {
        // Every dongle gets an UpdateDongle playing `script` and is recorded in `known`. Only
        // dongles with control get a ControlDongle carrying info(). The returned index is what
        // unplug and open_devices take.
        const int d = simulator.plug({.serial = serial, .control = control});
        known.push_back(id_of(serial));
        if (control) {
            controls.push_back(std::make_unique<sim::ControlDongle>(simulator, d));
            controls.back()->set_info(info());
        }
        updates.push_back(std::make_unique<sim::UpdateDongle>(simulator, d, std::move(script)));
        return d;
    }
    // The serial is assumed to give a device id, since the optional is dereferenced.
    static DeviceId id_of(const std::string& serial) { return *hid::device_id_from_serial(serial); }
    // The handle is kept so the destructor can abort and join the watcher.
    void watch() { watcher.emplace(app.runtime().spawn(service->run_watcher())); }

    template <class T>
    T run(rt::Task<T> task) {
        auto r = app.runtime().block_on(std::move(task));
        EXPECT_TRUE(r.has_value());
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    std::size_t count(std::string_view event) const { return app.payloads(event).size(); }
    std::size_t logged(std::string_view text) const { return log.matching(text).size(); }

    // simulator_ptr must be declared before the reference that binds to it. Members initialise in
    // declaration order, and the constructor body then builds backend and service from them.
    std::shared_ptr<sim::Simulator> simulator_ptr = std::make_shared<sim::Simulator>();
    sim::Simulator& simulator = *simulator_ptr;
    tovra::log::Capture log;
    tovra::test_support::FakeApp app;
    std::shared_ptr<HookedBackend> backend;
    std::shared_ptr<DongleService> service;
    std::vector<std::unique_ptr<sim::ControlDongle>> controls;
    std::vector<std::unique_ptr<sim::UpdateDongle>> updates;
    std::vector<DeviceId> known;
    std::optional<rt::JoinHandle<void>> watcher;
};

const std::string serial_a = "MD01-0A1B2C3D4E5F";
const std::string serial_b = "MD01-1B2C3D4E5F60";

TEST_F(Watcher, PlugThenUnplug) {
    const DeviceId id = id_of(serial_a);
    const int d = plug(serial_a);
    const int bare = plug(serial_b, version(3, 12), false);
    watch();
    ASSERT_TRUE(
        wait_until([&] { return count("dongle://attached") == 2 && count("dongle://live") >= 1; }));
    const auto attached = app.payloads("dongle://attached");
    EXPECT_EQ(attached[0]["deviceId"], id.to_string());
    // The attached payload is sent before the session is live, so `live` is still null.
    EXPECT_EQ(attached[0]["live"], nullptr);
    EXPECT_EQ(attached[0]["firmware"], (json{{"kind", "version"}, {"major", 3}, {"minor", 12}}));
    EXPECT_EQ(logged("dongle firmware version"), 2U);
    // The dongle without a control collection is attached but never started.
    EXPECT_EQ(attached[1]["control"], false);
    EXPECT_FALSE(service->control_started(id_of(serial_b)));
    EXPECT_EQ(service->live_of(id)->device_id, id.to_string());
    ASSERT_TRUE(service->control("t", id).has_value());
    // Keys in their fixed order, through the listing.
    const auto listed = service->list_dongles();
    ASSERT_EQ(listed.size(), 2U);
    const auto& mine = listed[0].device_id == id.to_string() ? listed[0] : listed[1];
    // The first 40 characters show deviceId serialised first with product right after it.
    EXPECT_EQ(ipc::to_json(mine).dump().substr(0, 40),
              R"({"deviceId":")" + id.to_string() + R"(","product)");
    EXPECT_TRUE(mine.live.has_value());

    // Captured before the unplug, to show that detaching records no new session start.
    const auto started = service->control_started(id);
    simulator.unplug(d);
    ASSERT_TRUE(wait_until([&] { return count("dongle://detached") == 1; }));
    EXPECT_EQ(app.payloads("dongle://detached")[0], (json{{"deviceId", id.to_string()}}));
    EXPECT_FALSE(service->live_of(id));
    EXPECT_FALSE(service->has_target(id));
    EXPECT_FALSE(service->is_stale(id));
    EXPECT_FALSE(service->is_deferred(id));
    // After detaching, every per-dongle view is cleared and control is refused. No extra attached
    // event appears.
    EXPECT_EQ(service->control("t", id).error().code, "dongle_no_control");
    EXPECT_EQ(service->control_started(id), started);
    EXPECT_EQ(count("dongle://attached"), 2U);
    (void)bare;
}

TEST_F(Watcher, EndedSessionRestartsAfterTheInterval) {
    const DeviceId id = id_of(serial_a);
    plug(serial_a);
    watch();
    ASSERT_TRUE(wait_until([&] { return count("dongle://live") >= 1; }));
    const auto first = *service->control_started(id);
    // A link error ends the session. The next start must come no sooner than restart_after after
    // the first.
    controls[0]->link_error();
    // The restart records its attempt after its log record.
    ASSERT_TRUE(wait_until([&] { return service->control_started(id) != first; }));
    const auto second = *service->control_started(id);
    EXPECT_GE(second - first, service->options().restart_after);
    EXPECT_GE(logged("restarting the dongle control session"), 1U);
    EXPECT_EQ(count("dongle://attached"), 1U);
}

TEST_F(Watcher, VersionQueryFailuresLeaveTheFirmwareUnknown) {
    struct Case {
        const char* name;
        tovra::testing::DfuScript script;
    };
    // Three ways the version query fails: no answer, an answer 1500 ms late, and a connect refused
    // with status 1. Each leaves firmware unknown and logs one failure.
    auto silent = version(3, 12);
    silent.rules.push_back(tovra::testing::DfuRule::silence(tovra::dongle_dfu::op::VERSION_REQ));
    auto slow = version(3, 12);
    slow.rules.push_back(tovra::testing::DfuRule::late(tovra::dongle_dfu::op::VERSION_REQ, 1500ms));
    auto refused = version(3, 12);
    refused.connect_status = 1;
    const std::vector<Case> cases = {{"silent", silent}, {"slow", slow}, {"refused", refused}};
    std::vector<std::string> serials = {"MD01-000000000001", "MD01-000000000002",
                                        "MD01-000000000003"};
    // Plugged without control and handled in a single poll, so only the version query is involved.
    for (std::size_t i = 0; i < cases.size(); ++i) plug(serials[i], cases[i].script, false);
    run(service->poll_once());
    const auto attached = app.payloads("dongle://attached");
    ASSERT_EQ(attached.size(), 3U);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(attached[i]["firmware"], (json{{"kind", "unknown"}})) << cases[i].name;
    }
    EXPECT_EQ(logged("dongle version query failed"), 3U);
}

TEST_F(Watcher, FailedListingDetachesAndTheNextAttachesAgain) {
    // The higher id arrives first.
    const DeviceId a = id_of(serial_a);
    const DeviceId b = id_of(serial_b);
    // The higher id is plugged first. Attached events follow that plug order, while the listing is
    // sorted by id.
    const bool a_low = a < b;
    const DeviceId low = a_low ? a : b;
    const DeviceId high = a_low ? b : a;
    plug(a_low ? serial_b : serial_a, version(3, 12), false);
    plug(a_low ? serial_a : serial_b, version(3, 12), false);
    run(service->poll_once());
    // A failing refresh detaches both dongles. The next successful poll attaches them again,
    // making four attached events in total.
    simulator.set_refresh_fails(true);
    run(service->poll_once());
    EXPECT_EQ(count("dongle://detached"), 2U);
    EXPECT_TRUE(service->list_dongles().empty());
    simulator.set_refresh_fails(false);
    run(service->poll_once());
    EXPECT_EQ(count("dongle://attached"), 4U);
    const auto listed = service->list_dongles();
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].device_id, low.to_string());
    EXPECT_EQ(listed[1].device_id, high.to_string());
    EXPECT_EQ(app.payloads("dongle://attached")[0]["deviceId"], high.to_string());
}

TEST_F(Watcher, NothingMovesWhileAnUpdateRuns) {
    const DeviceId id = id_of(serial_a);
    const int d = plug(serial_a);
    run(service->poll_once());
    ASSERT_TRUE(wait_until([&] { return count("dongle://live") >= 1; }));
    // The generation is kept to show that the later re-attachment gets a higher one.
    const auto generation = service->lock()->attached.at(id).generation;
    // A running update freezes the watcher. The unplug is not detached, the new dongle is not
    // attached, control answers upgrade_running with no detail, and tunnel opens are refused
    // before any tunnel collection is opened.
    service->lock()->running = Running{{}, id};

    simulator.unplug(d);
    plug(serial_b);
    run(service->poll_once());
    run(service->revive_controls());
    run(service->refresh_targets());
    EXPECT_EQ(count("dongle://attached"), 1U);
    EXPECT_EQ(count("dongle://detached"), 0U);
    EXPECT_EQ(service->control("dongle_set_mode", id).error().code, "upgrade_running");
    EXPECT_EQ(service->control("dongle_set_mode", id).error().detail, std::nullopt);
    auto refused = service->open_tunnel(id_of(serial_b));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), LinkError::io("dongle update running"));
    EXPECT_EQ(simulator.open_devices(1, sim::Collection::Tunnel), 0);
    EXPECT_TRUE(service->upgrade_active_now());

    // The update ends: the dongle is marked for re-attachment with a new generation.
    {
        // Plays what the end of the update leaves behind. The old id is gone, and serial_b's entry
        // has a generation from ++attach_counter and reattach set.
        auto state = service->lock();
        state->running.reset();
        state->attached.erase(id);
        auto& a = state->attached[id_of(serial_b)];
        a.generation = ++state->attach_counter;
        a.reattach = true;
    }
    // This poll must emit serial_b's attached event, keep its newer generation, clear reattach and
    // allow control.
    run(service->poll_once());
    const auto attached = app.payloads("dongle://attached");
    ASSERT_EQ(attached.size(), 2U);
    EXPECT_EQ(attached[1]["deviceId"], id_of(serial_b).to_string());
    EXPECT_GT(service->lock()->attached.at(id_of(serial_b)).generation, generation);
    EXPECT_FALSE(service->lock()->attached.at(id_of(serial_b)).reattach);
    EXPECT_TRUE(service->control("t", id_of(serial_b)).has_value());
}

TEST_F(Watcher, TunnelOpenRefusedWhenAnUpdateStartsDuringTheOpen) {
    const DeviceId id = id_of(serial_a);
    const int d = plug(serial_a);
    // The hook marks an update as running after the HID open. The service must notice it, refuse
    // the tunnel, and leave the collection closed and unrecorded.
    backend->on_tunnel_open = [&] { service->lock()->running = Running{{}, id}; };
    auto refused = service->open_tunnel(id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), LinkError::io("dongle update running"));
    EXPECT_FALSE(service->tunnel_open(id));
    EXPECT_EQ(simulator.open_devices(d, sim::Collection::Tunnel), 0);

    service->lock()->running.reset();
    backend->on_tunnel_open = nullptr;
    // Two opens share one tunnel. tunnel_open stays true until both handles are reset, and then
    // the collection is closed.
    auto first = service->open_tunnel(id);
    auto second = service->open_tunnel(id);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(service->tunnel_open(id));
    first->reset();
    EXPECT_TRUE(service->tunnel_open(id));
    second->reset();
    EXPECT_FALSE(service->tunnel_open(id));
    EXPECT_EQ(simulator.open_devices(d, sim::Collection::Tunnel), 0);
}

TEST_F(Watcher, TargetViewsFollowTheTunnel) {
    const DeviceId id = id_of(serial_a);
    const int d = plug(serial_a);
    sim::TunnelDongle tunnel{simulator, d};
    const wire::Mac mac{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};
    // The offered target has route 1, which the live payload shows as "classic".
    tunnel.set_core({.caps = 0x000F});
    tunnel.set_target({.offered = 1,
                       .identity_kind = 1,
                       .peer = mac,
                       .route = 1,
                       .ready = 1,
                       .reason = 0,
                       .ticket = 0x55});
    run(service->poll_once());
    // After the poll the target is stale, since nothing has read it yet.
    ASSERT_TRUE(wait_until([&] { return service->is_stale(id); }));

    // Read through a temporary link, counted while open and closed afterwards.
    const auto lives = count("dongle://live");
    // The refresh reads the target over a temporary tunnel link and closes it again. The read logs
    // once and sends one live event.
    run(service->refresh_targets());
    const auto unread = log.matching("dongle target not read");
    EXPECT_TRUE(service->has_target(id))
        << (unread.empty() ? "" : unread[0].field("error").value_or(""));
    EXPECT_FALSE(service->tunnel_open(id));
    EXPECT_EQ(simulator.open_devices(d, sim::Collection::Tunnel), 0);
    EXPECT_EQ(logged("dongle control target"), 1U);
    ASSERT_EQ(count("dongle://live"), lives + 1);
    const auto live = app.payloads("dongle://live").back();
    EXPECT_EQ(live["controlTarget"]["available"], true);
    EXPECT_EQ(live["controlTarget"]["route"], "classic");

    // The same view again changes nothing.
    tunnel::TargetView same;
    same.caps = 0x000F;
    same.target = tunnel::TargetView::Target{.offered = true,
                                             .identity_kind = 1,
                                             .peer = mac,
                                             .route = 1,
                                             .ready = true,
                                             .ticket = 0x55};
    // Setting a view equal to the stored one sends no live event.
    service->set_target(id, same);
    EXPECT_EQ(count("dongle://live"), lives + 1);
    // A dongle whose tunnel is open is read again once its link has closed.
    auto open = service->open_tunnel(id);
    ASSERT_TRUE(open.has_value());
    run(service->refresh_targets());
    // While the tunnel is open the refresh is deferred. Once the handle is reset, the next refresh
    // reads the target that is no longer offered, clears the deferral and sends available false.
    // An unoffered target is not logged.
    EXPECT_TRUE(service->is_deferred(id));
    open->reset();
    tunnel.set_target({.offered = 0, .reason = 20});
    run(service->refresh_targets());
    EXPECT_FALSE(service->is_deferred(id));
    ASSERT_EQ(count("dongle://live"), lives + 2);
    EXPECT_EQ(app.payloads("dongle://live").back()["controlTarget"]["available"], false);
    // No target offered: not logged.
    EXPECT_EQ(logged("dongle control target"), 1U);
}

TEST_F(Watcher, RoutesAndSelectedPeer) {
    const DeviceId id = id_of(serial_a);
    plug(serial_a);
    // Before any poll there is no session, so there are no routes and selected_peer fails with
    // dongle_no_control.
    EXPECT_TRUE(service->headset_routes().empty());
    auto peer = run(service->selected_peer(id));
    EXPECT_EQ(peer.error(),
              transport::TransportError::device_unreachable("dongle control: dongle_no_control"));

    const wire::Mac mac{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};
    struct Case {
        const char* name;
        wire::PeerRecord peer;
        transport::Result<Address> want;
    };
    // Transports 1 and 4 give the peer's Classic address, and 2 is refused as not Classic. A peer
    // that is not connected, or has no address, counts as no headset.
    const std::vector<Case> cases = {
        {"classic",
         {.connected = true, .transport = 1, .address = mac, .name = "Tovra HQZ70.3"},
         Address{mac}},
        {"classic voice", {.connected = true, .transport = 4, .address = mac}, Address{mac}},
        {"le",
         {.connected = true, .transport = 2, .address = mac},
         std::unexpected(transport::TransportError::device_unreachable(
             "the dongle's headset is not on a Classic link"))},
        {"not connected",
         {.connected = false, .transport = 1, .address = mac},
         std::unexpected(
             transport::TransportError::device_unreachable("no headset on the dongle"))},
        {"no address",
         {.connected = true, .transport = 1},
         std::unexpected(
             transport::TransportError::device_unreachable("no headset on the dongle"))},
    };
    controls[0]->set_peer(cases[0].peer);
    run(service->poll_once());
    // Routes are read only once the live view shows the connected peer.
    ASSERT_TRUE(wait_until([&] {
        auto live = service->live_of(id);
        return live && live->peer && live->peer->connected;
    }));
    const auto routes = service->headset_routes();
    ASSERT_EQ(routes.size(), 1U);
    EXPECT_EQ(routes[0].route, "dongle:" + id.to_string());
    EXPECT_EQ(routes[0].name, "Tovra HQZ70.3");
    // The route's address is the MAC written as colon-separated upper-case hex.
    EXPECT_EQ(routes[0].address, "00:1A:7D:01:02:03");
    for (const auto& c : cases) {
        // Each answer must follow the peer just set, so selected_peer uses the dongle's current
        // peer record.
        controls[0]->set_peer(c.peer);
        EXPECT_EQ(run(service->selected_peer(id)), c.want) << c.name;
    }
}

json reply_json(const tovra::shell::Reply& r) {
    // A refusal's body is already JSON. Any other reply carries a JSON string that is parsed here.
    if (r.kind == tovra::shell::Reply::Kind::refusal) return r.body;
    return json::parse(r.body);
}

// One call through the dispatcher as the shell makes it; the reply as the page receives it.
tovra::shell::Reply call_raw(tovra::test_support::FakeApp& app, const commands::Table& table,
                             std::string name, json args) {
    // The promise is shared so the resolver's copy keeps it alive for as long as dispatch holds
    // it. dispatch must find the command, and the reply must arrive within 30 s.
    auto promise = std::make_shared<std::promise<tovra::shell::Reply>>();
    auto future = promise->get_future();
    tovra::shell::Invoke invoke{std::move(name), std::move(args),
                                tovra::shell::Resolver([promise](tovra::shell::Reply r) {
                                    promise->set_value(std::move(r));
                                })};
    EXPECT_TRUE(commands::dispatch(table, app, invoke));
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
}

json call(tovra::test_support::FakeApp& app, const commands::Table& table, std::string name,
          json args) {
    return reply_json(call_raw(app, table, std::move(name), std::move(args)));
}

TEST_F(Watcher, ControlCommandsThroughTheDispatcher) {
    const DeviceId id = id_of(serial_a);
    const int d = plug(serial_a);
    app.manage(service);
    commands::Table table;
    register_commands(table);
    const std::string text = id.to_string();

    // Refused before the service is asked: nothing reaches the dongle.
    struct Case {
        const char* name;
        std::string command;
        json args;
        json want;
    };
    // All of these are refused before the service acts. A short id and capitals fail argument
    // checks. When both the mode and the transport are bad, only the mode is reported. With no
    // poll yet, the dongle has no control, and the detail is its id.
    const std::vector<Case> refusals = {
        {"short id",
         "dongle_set_mode",
         {{"device_id", "12:34"}, {"mode", "hq"}},
         {{"code", "invalid_argument"}, {"detail", R"(device_id: "12:34")"}}},
        {"capitals",
         "dongle_set_mode",
         {{"device_id", text}, {"mode", "HQ"}},
         {{"code", "invalid_argument"}, {"detail", "mode: HQ"}}},
        {"mode first",
         "dongle_set_mode",
         {{"device_id", text}, {"mode", "loud"}, {"transport", "usb"}},
         {{"code", "invalid_argument"}, {"detail", "mode: loud"}}},
        {"transport",
         "dongle_set_mode",
         {{"device_id", text}, {"mode", "gaming"}, {"transport", "Classic"}},
         {{"code", "invalid_argument"}, {"detail", "transport: Classic"}}},
        {"not attached",
         "dongle_start_pairing",
         {{"device_id", text}},
         {{"code", "dongle_no_control"}, {"detail", text}}},
        {"not attached",
         "dongle_set_local_mic_mute",
         {{"device_id", text}, {"enabled", true}},
         {{"code", "dongle_no_control"}, {"detail", text}}},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(call(app, table, c.command, c.args), c.want) << c.name;
    }
    // No refused call sent anything to the dongle.
    EXPECT_TRUE(simulator.control_requests(d).empty());

    run(service->poll_once());
    ASSERT_TRUE(wait_until([&] { return service->control("t", id).has_value(); }));
    EXPECT_EQ(call(app, table, "dongle_set_mode",
                   {{"device_id", text}, {"mode", "gaming"}, {"transport", nullptr}}),
              "applied");
    // Only the gaming call has produced an opcode 0x10 request so far, carrying exactly these two
    // bytes.
    const auto modes = controls[0]->requests(0x10);
    ASSERT_EQ(modes.size(), 1U);
    EXPECT_EQ(modes[0].payload, (wire::Bytes{0x01, 0xFF}));
    EXPECT_EQ(
        call(app, table, "dongle_set_local_mic_mute", {{"device_id", text}, {"enabled", true}}),
        true);
    // The next 0x10 is answered with result 3 and reason 1. The service maps it to
    // dongle_transport_fixed and puts both numbers in the detail.
    controls[0]->script(0x10, sim::refused(3, 1));
    EXPECT_EQ(call(app, table, "dongle_set_mode",
                   {{"device_id", text}, {"mode", "hq"}, {"transport", "le"}}),
              (json{{"code", "dongle_transport_fixed"},
                    {"detail", "opcode 0x10 result 0x03 reason 0x01"}}));
    // The applied mode change and the refused one are each logged, so there are two records.
    EXPECT_EQ(logged("dongle mode change"), 2U);
    EXPECT_EQ(logged("dongle silent mute change"), 1U);
    // The summary's keys in their fixed order, as the page receives them.
    const auto listed = call_raw(app, table, "list_dongles", json::object());
    EXPECT_EQ(listed.kind, tovra::shell::Reply::Kind::ok);
    // The page receives the summary keys in a fixed order: deviceId, product, firmware, control,
    // tunnel, then live.
    EXPECT_TRUE(listed.body.starts_with(
        R"([{"deviceId":")" + text +
        R"(","product":"Mosker Dongle","firmware":{"kind":"version","major":3,"minor":12},)"
        R"("control":true,"tunnel":true,"live":{"deviceId":")"))
        << listed.body;
}

}  // namespace
}  // namespace tovra_app_lib::dongle
