// The connect and disconnect commands through the real RFCOMM link: the stand-in Bluetooth
// service on a private system bus accepts the profile connection and hands the link to the
// headset simulator program. Nothing is shortened: the commands use their own routes.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "connect_rig.hpp"
#include "tovra/bluez_rig/rig.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::connect_testing {
namespace {

namespace rig = tovra::bluez_rig;
namespace rt = tovra::rt;
using namespace std::chrono_literals;

constexpr const char* kAddress = "AA:BB:CC:DD:EE:01";
constexpr const char* kDeviceId = "aabbccddee01";  // the form discovery lists
constexpr const char* kName = "Tovra HQZ70.3";

using tovra::test_support::wait_until;

class ConnectThroughBluez : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = rig::Rig::start();
        ASSERT_TRUE(started) << started.error();
        rig_ = std::move(*started);
        rig_->add_adapter("hci0", powered());
        rig_->add_device("hci0", kAddress, rig::DeviceProps::alias(kName));
        rig_->set_simulator(kAddress,
                            {TOVRA_HEADSET_SIM, "--model", "hqz703", "--trace", trace_.string()});
    }
    void TearDown() override {
        if (auto h = runtime_.block_on(app_.sessions->take()); h && *h) {
            runtime_.block_on(std::move(**h).close(2s));
        }
        runtime_.shutdown();  // no forwarder outlives the application handle
        rig_.reset();
    }
    virtual bool powered() const { return true; }

    Reply connect() {
        return call(app_, "connect", {{"device_id", kDeviceId}, {"device_name", kName}});
    }

    // The "state" words of the status events of one session.
    std::vector<std::string> states(std::uint64_t id) const {
        std::vector<std::string> out;
        for (auto& p : app_.payloads("session://status")) {
            if (p["sessionId"] == id) out.push_back(p["state"]);
        }
        return out;
    }
    bool saw_state(std::uint64_t id, const std::string& state) const {
        return wait_until([&] {
            auto s = states(id);
            return std::find(s.begin(), s.end(), state) != s.end();
        });
    }
    std::size_t rig_events(const std::string& prefix) const {
        auto all = rig_->events();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }
    // The simulator's trace: one line per packet it received ("vendor command payload" in hex).
    std::vector<std::string> trace() const {
        std::ifstream in(trace_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static std::string trace_line(const tovra::protocol::GaiaPacket& p) {
        std::string line = fmt::format("{:04x} {:04x}", p.vendor_id, p.command_id);
        if (!p.payload.empty()) line += fmt::format(" {:02x}", fmt::join(p.payload, ""));
        return line;
    }
    std::optional<DeviceInfo> remembered() {
        return *runtime_.block_on([](AppState& s) -> rt::Task<std::optional<DeviceInfo>> {
            auto g = co_await s.lock();
            co_return g->device;
        }(*app_.app_state));
    }

    rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
    TestApp app_{runtime_};
    std::unique_ptr<rig::Rig> rig_;
    tovra::test_support::TempDir dir_;
    std::filesystem::path trace_ = dir_.path / "trace";
};

TEST_F(ConnectThroughBluez, ConnectsToTheSimulatorProgramAndDisconnects) {
    auto snap = ok(connect());
    ASSERT_TRUE(snap.is_object()) << snap;
    const std::uint64_t id = snap["sessionId"];
    EXPECT_EQ(snap["deviceId"], kDeviceId);
    EXPECT_EQ(snap["btName"], kName);
    EXPECT_EQ(snap["firmwareGate"]["blocked"], false);
    EXPECT_EQ(rig_events("Simulator " + std::string(kAddress) + " started"), 1u);

    // connecting from the command, then the forwarder's handshaking and ready, all with the id
    // the answer carries; ready is followed at once by the whole snapshot.
    ASSERT_TRUE(saw_state(id, "ready"));
    EXPECT_EQ(states(id), (std::vector<std::string>{"connecting", "handshaking", "ready"}));
    std::vector<Event> events;
    auto ready = events.end();
    // The event after ready is emitted by the forwarder a moment later: wait until one is there.
    ASSERT_TRUE(wait_until([&] {
        events = app_.events();
        ready = std::find_if(events.begin(), events.end(), [](const Event& e) {
            return e.name == "session://status" && e.payload["state"] == "ready";
        });
        return ready != events.end() && ready + 1 != events.end();
    }));
    EXPECT_EQ((ready + 1)->name, "device://snapshot");
    EXPECT_EQ((ready + 1)->payload["sessionId"], id);
    EXPECT_EQ((ready + 1)->payload["deviceId"], kDeviceId);

    EXPECT_EQ(remembered(), (DeviceInfo{kDeviceId, kName, "hqz703", "3.4.0", 80}));

    // A feature command travels the real link byte for byte.
    const auto expected = trace_line(tovra::protocol::set_multipoint_req(true));
    EXPECT_EQ(ok(call(app_, "multipoint_set", {{"enabled", true}})), nullptr);
    EXPECT_TRUE(wait_until([&] {
        auto lines = trace();
        return std::find(lines.begin(), lines.end(), expected) != lines.end();
    })) << expected;

    EXPECT_EQ(ok(call(app_, "disconnect")), nullptr);
    EXPECT_TRUE(saw_state(id, "closed"));
    EXPECT_EQ(states(id).back(), "closed");
    EXPECT_EQ(remembered(), std::nullopt);
    EXPECT_EQ(error(call(app_, "get_device_snapshot")), err("not_connected"));
    // The link is released: its profile registration goes with it.
    EXPECT_TRUE(wait_until([&] { return rig_->profiles().empty(); }));
}

// The service refuses to register either RFCOMM profile: every attempt fails before any
// ConnectProfile, and the page gets the last refusal as the detail of "device_unreachable". The
// system routes run on virtual time so the 18 s of attempts pass at once.
TEST_F(ConnectThroughBluez, AProfileTheServiceWillNotRegisterEndsUnreachable) {
    auto routes = commands::ConnectRoutes::system(runtime_);
    auto clock = std::make_shared<ManualClock>();
    routes->clock = clock;
    app_.state().manage(routes);
    rig_->fail_calls("RegisterProfile", 0, "org.bluez.Error.Failed", "profile refused");
    const std::uint64_t id = session::NEXT_SESSION_ID.load();
    Call connecting(app_, "connect", {{"device_id", kDeviceId}, {"device_name", kName}});
    while (!connecting.answered(1ms)) {
        if (clock->sleepers() == 2) clock->advance_to_next();
    }
    EXPECT_EQ(error(connecting.wait()),
              err("device_unreachable",
                  "connect failed: RFCOMM connect failed (SPP + GAIA-legacy): register_profile "
                  "00001107-d102-11e1-9b23-00025b00a5a5: org.bluez.Error.Failed: profile "
                  "refused"));
    // Attempts at 0, 3, 6, 9, 12 and 15 s, each asking for both services.
    EXPECT_EQ(rig_events("RegisterProfile"), 12u);
    EXPECT_EQ(rig_events("ConnectProfile"), 0u);
    EXPECT_TRUE(rig_->profiles().empty());
    EXPECT_EQ(states(id), (std::vector<std::string>{"connecting", "lost"}));
    EXPECT_EQ(app_.payloads("session://status").back()["reason"], "device_unreachable");
    EXPECT_EQ(remembered(), std::nullopt);
}

class ConnectWithTheAdapterOff : public ConnectThroughBluez {
  protected:
    bool powered() const override { return false; }
};

TEST_F(ConnectWithTheAdapterOff, IsAnsweredAtOnceWithoutAnAttempt) {
    // The system routes on a clock that never moves: an answer proves no pause was waited out.
    auto routes = commands::ConnectRoutes::system(runtime_);
    routes->clock = std::make_shared<ManualClock>();
    app_.state().manage(routes);
    const std::uint64_t id = session::NEXT_SESSION_ID.load();
    EXPECT_EQ(error(connect()), err("bluetooth_off"));
    EXPECT_EQ(rig_events("ConnectProfile"), 0u);
    auto statuses = app_.payloads("session://status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0],
              (json{{"sessionId", id}, {"deviceId", kDeviceId}, {"state", "connecting"}}));
    EXPECT_EQ(statuses[1], (json{{"sessionId", id},
                                 {"deviceId", kDeviceId},
                                 {"state", "lost"},
                                 {"reason", "bluetooth_off"},
                                 {"expected", false}}));
    EXPECT_EQ(remembered(), std::nullopt);
}

}  // namespace
}  // namespace tovra_app_lib::connect_testing
