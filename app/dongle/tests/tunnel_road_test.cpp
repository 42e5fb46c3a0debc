// A headset behind a dongle, end to end: the connect command through the dispatcher, the real
// headset session over the tunnel, the dongle service as opener and its book, the simulated
// dongle with a headset simulator behind it on a socketpair.

#include <sys/socket.h>

#include <future>

#include "connect_rig.hpp"
#include "dongle/backend.hpp"
#include "dongle/service.hpp"
#include "dongle/tunnel/connector.hpp"
#include "dongle/tunnel_book.hpp"
#include "headset/session/config.hpp"
#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_sim/control.hpp"
#include "tovra/dongle_sim/tunnel.hpp"
#include "tovra/headset_sim/headset.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::dongle::tunnel::testing {
namespace road_tests {

namespace hid = tovra::dongle_hid;
namespace sim = tovra::dongle_sim;
namespace wire = tovra::dongle_sim::wire;
namespace hs = tovra::headset_sim;
namespace proto = tovra::protocol;
namespace rt = tovra::rt;
namespace req = payload::request;
using connect_testing::error;
using connect_testing::ok;
using nlohmann::json;
using tovra::shell::Reply;
using tovra::test_support::wait_until;
using namespace std::chrono_literals;

const wire::Mac headset_mac{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};

// The application with the managed state connect needs: the dongle service over the simulator.
class RoadApp final : public tovra::test_support::FakeApp {
  public:
    explicit RoadApp(rt::Runtime& runtime) : FakeApp(runtime) {}
    std::shared_ptr<AppState> app_state = manage(std::make_shared<AppState>());
    std::shared_ptr<session::SessionManager> sessions =
        manage(std::make_shared<session::SessionManager>());
};

Reply call(RoadApp& app, std::string name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    tovra::shell::Invoke invoke{
        std::move(name), std::move(args),
        tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
    EXPECT_TRUE(commands::dispatch(connect_testing::headset_table(), app, invoke));
    if (answer.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return Reply{Reply::Kind::refusal, "no answer"};
    }
    return answer.get();
}

// A dongle whose control session runs with every command it needs.
wire::InfoRecord control_info() {
    wire::InfoRecord info;
    info.firmware = {1, 4, 2};
    info.commands =
        (1U << 2) | (1U << 3) | (1U << 4) | (1U << 10) | (1U << 16) | (1U << 17) | (1U << 20);
    info.capabilities = (1U << 10) | (1U << 11);
    return info;
}

class TunnelRoad : public ::testing::Test {
  protected:
    TunnelRoad() {
        std::signal(SIGPIPE, SIG_IGN);
        tovra::log::Options o;
        o.filter = *tovra::log::Filter::parse("tovra_app_lib=debug");
        o.console = std::getenv("TUNNEL_TEST_LOG") != nullptr;
        (void)tovra::log::install(std::move(o));

        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        headset->attach(fds[0]);
        dongle.attach_headset(fds[1]);
        dongle.set_core({.caps = 0x000F, .open_ticket = 0x77});
        dongle.set_target({.offered = 1,
                           .identity_kind = 1,
                           .peer = headset_mac,
                           .route = 1,
                           .ready = 1,
                           .reason = 0,
                           .ticket = 0x55});

        service = std::make_shared<DongleService>(runtime, *HidBackend::create(simulator),
                                                  std::make_shared<ShellEventSink>(app), nullptr);
        app.manage(service);
        routes->timings.dongle_pause = 50ms;
        routes->timings.ready_limit = 20s;
        routes->timings.close_timeout = 2s;
        routes->config = [](std::string_view id) {
            auto c = session::session_config(id);
            c.reconnect_pause = 100ms;
            return c;
        };
        // The tunnel's own connector over the service, with the acceptance wait shrunk.
        routes->dongle_connector_of = [this](rt::Runtime& r, DongleService& s) {
            auto shared = s.shared_from_this();
            ConnectorTimings t;
            t.transport.accept_wait = accept_wait;
            return std::make_shared<TunnelConnector>(r, shared, shared, s.book(), t);
        };
        app.manage(routes);
    }
    ~TunnelRoad() override {
        (void)runtime.block_on(stop());
        headset->stop();
        runtime.shutdown();
    }
    rt::Task<void> stop() {
        if (auto h = co_await app.sessions->take()) co_await std::move(*h).close(2s);
        co_await service->stop_control(id);
    }

    json connect(const std::string& device_id) {
        return ok(
            call(app, "connect", {{"device_id", device_id}, {"device_name", "Tovra HQZ70.3"}}));
    }
    std::vector<std::string> states(std::uint64_t session) const {
        std::vector<std::string> out;
        for (auto& p : app.payloads("session://status")) {
            if (p["sessionId"] == session) out.push_back(p["state"]);
        }
        return out;
    }
    std::size_t count_state(std::uint64_t session, std::string_view state) const {
        const auto s = states(session);
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), state));
    }
    std::size_t count(std::uint8_t code) const { return dongle.requests(code).size(); }
    std::vector<proto::GaiaPacket> received() const {
        std::vector<proto::GaiaPacket> out;
        for (auto& r : headset->received()) out.push_back(r.packet);
        return out;
    }

    const std::string serial = "MD01-0123456789AB";
    const hid::DeviceId id = *hid::device_id_from_serial(serial);
    const std::string route = "dongle:" + id.to_string();
    std::shared_ptr<sim::Simulator> simulator = std::make_shared<sim::Simulator>();
    int dongle_handle = simulator->plug({.serial = serial});
    sim::TunnelDongle dongle{*simulator, dongle_handle};
    std::shared_ptr<hs::Device> headset = std::make_shared<hs::Device>(hs::Profile::hqz703());
    rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
    tovra::log::Capture log;
    RoadApp app{runtime};
    std::shared_ptr<DongleService> service;
    std::shared_ptr<commands::ConnectRoutes> routes = std::make_shared<commands::ConnectRoutes>();
    rt::Duration accept_wait = 4500ms;
};

TEST_F(TunnelRoad, ConnectCommandsLinkDownAndDisconnect) {
    auto snap = connect(route);
    const std::uint64_t session = snap["sessionId"];
    EXPECT_EQ(snap["deviceId"], route);
    EXPECT_EQ(snap["btName"], "Tovra HQZ70.3");
    ASSERT_TRUE(wait_until([&] { return count_state(session, "ready") == 1; }));
    EXPECT_EQ(states(session), (std::vector<std::string>{"connecting", "handshaking", "ready"}));
    // The snapshot event follows the ready state; on a slow machine it may not be there yet.
    ASSERT_TRUE(wait_until([&] { return !app.payloads("device://snapshot").empty(); }));
    EXPECT_EQ(app.payloads("device://snapshot").back()["btName"], "Tovra HQZ70.3");

    // Feature commands reach the headset behind the dongle as their GAIA requests.
    headset->clear_received();
    EXPECT_EQ(ok(call(app, "eq_set_band_gain", {{"band", 3}, {"gain_db", 9}})), nullptr);
    EXPECT_EQ(ok(call(app, "anc_set_mode", {{"mode", "off"}})), nullptr);
    const std::vector<float> clamped{5.0f};
    EXPECT_EQ(received(),
              (std::vector<proto::GaiaPacket>{*proto::set_user_set_gains_req(3, clamped),
                                              proto::set_ac_state_req(1, 0)}));

    // The headset's radio link drops: the session comes back through the connector.
    dongle.link_down(*dongle.session_ticket(), 3);
    ASSERT_TRUE(wait_until([&] { return count_state(session, "ready") == 2; }));
    // The page is sent the status the session has when its forwarder gets to it: on a loaded
    // machine the states of the way back may be over by then. The second tunnel open shows it.
    EXPECT_LE(count_state(session, "reconnecting"), 1U);
    EXPECT_EQ(count(req::OPEN), 2U);
    headset->clear_received();
    EXPECT_EQ(ok(call(app, "eq_set_band_gain", {{"band", 1}, {"gain_db", 2}})), nullptr);
    const std::vector<float> two{2.0f};
    EXPECT_EQ(received(), std::vector<proto::GaiaPacket>{*proto::set_user_set_gains_req(1, two)});

    const auto closes = count(req::CLOSE);
    EXPECT_EQ(ok(call(app, "disconnect")), nullptr);
    EXPECT_EQ(count(req::CLOSE), closes + 1);
    EXPECT_TRUE(wait_until(
        [&] { return simulator->open_devices(dongle_handle, sim::Collection::Tunnel) == 0; }));
}

TEST_F(TunnelRoad, AFrameTheDongleFailedEndsTheTransportAndTheSessionReconnects) {
    accept_wait = 200ms;
    auto snap = connect(route);
    const std::uint64_t session = snap["sessionId"];
    dongle.set_accept(sim::Accept::Withheld);
    dongle.set_tx({.state = 5, .failure = 2});
    // The headset answers the request; its frame is never accepted all the same, and the
    // transport ends when the TX page says so.
    (void)call(app, "eq_set_band_gain", {{"band", 3}, {"gain_db", 1}});
    ASSERT_TRUE(
        wait_until([&] { return !log.matching("dongle tunnel: the dongle's TX failed").empty(); }));
    dongle.set_accept(sim::Accept::OnTime);
    ASSERT_TRUE(wait_until([&] { return count_state(session, "ready") == 2; }));
    // The way back may be over before the forwarder sends its states (see above); the second
    // tunnel open shows it.
    EXPECT_LE(count_state(session, "reconnecting"), 1U);
    EXPECT_EQ(count(req::OPEN), 2U);
    EXPECT_EQ(ok(call(app, "eq_set_band_gain", {{"band", 3}, {"gain_db", 1}})), nullptr);
}

TEST_F(TunnelRoad, RefusalsAnswerAfterOneAttemptAndFailuresAfterThree) {
    auto page = wire::TargetPage{.offered = 1,
                                 .identity_kind = 1,
                                 .peer = headset_mac,
                                 .route = 1,
                                 .ready = 0,
                                 .reason = 25};
    dongle.set_target(page);
    auto refused = error(call(app, "connect", {{"device_id", route}, {"device_name", "x"}}));
    EXPECT_EQ(refused["code"], "dongle_target_call");
    EXPECT_EQ(refused["detail"], "refused: target not offered (route 1, reason 0x19)");
    EXPECT_EQ(dongle.status_reads(payload::page::CORE), 1U);
    EXPECT_EQ(log.matching("dongle tunnel connect refused").size(), 1U);
    EXPECT_EQ(app.payloads("session://status").back()["reason"], "dongle_target_call");

    auto missing = error(
        call(app, "connect", {{"device_id", "dongle:0A:1B:2C:3D:4E:5F"}, {"device_name", "x"}}));
    EXPECT_EQ(missing, connect_testing::err("device_unreachable",
                                            "device unreachable: the dongle is not connected"));
    EXPECT_EQ(log.matching("dongle tunnel connect attempt failed").size(), 3U);
}

TEST_F(TunnelRoad, WithoutATargetTheControlSessionsPeerIsOpened) {
    sim::ControlDongle control{*simulator, dongle_handle};
    control.set_info(control_info());
    control.set_peer({.connected = true, .transport = 1, .address = headset_mac});
    dongle.set_core({.caps = 0x0001, .open_ticket = 0x77});
    (void)runtime.block_on(service->start_control(id, true));

    auto snap = connect(route);
    EXPECT_EQ(snap["btName"], "Tovra HQZ70.3");
    const auto opens = dongle.requests(req::OPEN);
    ASSERT_EQ(opens.size(), 1U);
    EXPECT_EQ(opens[0].request.address, headset_mac);
    EXPECT_EQ(opens[0].request.route, 1);
    EXPECT_EQ(ok(call(app, "disconnect")), nullptr);

    // The control session's answer is the connect's failure.
    control.set_peer({.connected = false});
    EXPECT_EQ(
        error(call(app, "connect", {{"device_id", route}, {"device_name", "x"}})),
        connect_testing::err("device_unreachable", "device unreachable: no headset on the dongle"));
    EXPECT_EQ(count(req::OPEN), 1U);
}

TEST_F(TunnelRoad, AWatcherProbeAndAnOpenerNeverInterleave) {
    sim::ControlDongle control{*simulator, dongle_handle};
    control.set_info(control_info());
    (void)runtime.block_on(service->start_control(id, true));
    ASSERT_TRUE(wait_until([&] { return service->is_stale(id); }));
    // Each answer takes a while, so requests of two unserialised users would overlap.
    dongle.set_delay(30ms);
    auto probe = runtime.spawn(service->refresh_targets());
    ASSERT_TRUE(wait_until([&] { return !dongle.requests().empty(); }));
    auto snap = connect(route);
    EXPECT_TRUE(runtime.block_on(probe.join()).has_value());
    EXPECT_TRUE(service->has_target(id));

    std::vector<std::pair<int, int>> seen;  // (code, page)
    for (const auto& s : dongle.requests()) seen.emplace_back(s.request.code, s.request.page);
    ASSERT_GE(seen.size(), 5U);
    seen.resize(5);
    const std::vector<std::pair<int, int>> serial_order{
        {req::STATUS, 0}, {req::STATUS, 4}, {req::STATUS, 0}, {req::STATUS, 4}, {req::OPEN, 0}};
    EXPECT_EQ(seen, serial_order);
}

// The watcher reads a dongle's target again after every tunnel's close; that read is no headset
// connection, so a dongle update started meanwhile is not refused for one.
TEST_F(TunnelRoad, AWatcherProbeDoesNotCountAsAnOpenTunnel) {
    sim::ControlDongle control{*simulator, dongle_handle};
    control.set_info(control_info());
    (void)runtime.block_on(service->start_control(id, true));
    ASSERT_TRUE(wait_until([&] { return service->is_stale(id); }));
    dongle.set_delay(10s);  // the probe's first answer is held while it is looked at
    auto probe = runtime.spawn(service->refresh_targets());
    ASSERT_TRUE(wait_until([&] { return !dongle.requests().empty(); }));
    EXPECT_FALSE(service->tunnel_open(id));
    EXPECT_FALSE(probe.is_finished()) << "the probe's link was still open at the look";
    probe.abort();
    (void)runtime.block_on(probe.join());
}

}  // namespace road_tests
}  // namespace tovra_app_lib::dongle::tunnel::testing
