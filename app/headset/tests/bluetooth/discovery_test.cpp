/*
 * Runs paired-device discovery against a simulated BlueZ service on D-Bus. The tests cover which
 * devices are listed and in what order, which adapter is read, and the failure texts. They also
 * run the "discover" and "connected_headsets" commands through the headset command table, checking
 * their answers, the events they send and the ids they store.
 */
#include "headset/discovery.hpp"

#include <future>
#include <mutex>

#include "commands/table.hpp"
#include "headset/commands.hpp"
#include "rig_fixture.hpp"
#include "tovra/shell/app_handle.hpp"
#include "tovra/shell/ipc.hpp"
#include "tovra/test_support/fake_app.hpp"

using namespace tovra_app_lib;
using namespace bt_test;
namespace rt = tovra::rt;
namespace shell = tovra::shell;
namespace rig = tovra::bluez_rig;

namespace {

// The shell's application handle as the discovery commands use it: the state they need is
// managed, events are recorded with their keys in the order they were sent.
class RecordingApp final : public tovra::test_support::FakeApp {
  public:
    // Registering the shared state lets the commands find it through the application handle, while
    // the test keeps its own pointers to inspect it.
    explicit RecordingApp(rt::Runtime& runtime) : FakeApp(runtime) {
        manage(app_state);
        manage(dongles);
    }

    std::shared_ptr<AppState> app_state = std::make_shared<AppState>();
    std::shared_ptr<dongle::DongleService> dongles = std::make_shared<dongle::DongleService>();
};

// The headset's rows as the application's table holds them.
const commands::Table& headset_table() {
    // Built once, on first use, and shared by every test in the process.
    static const commands::Table table = [] {
        commands::Table t;
        headset::register_commands(t);
        return t;
    }();
    return table;
}

class DiscoveryTest : public RigTest {
  protected:
    // One call through the headset's command rows, as the shell makes it: the reply's
    // kind and its body as it goes to the page.
    static std::pair<shell::Reply::Kind, std::string> call(RecordingApp& app, std::string command) {
        // The promise is shared with the resolver. A reply that arrives after call() has given up
        // waiting still has a live promise to set.
        auto promise = std::make_shared<std::promise<shell::Reply>>();
        auto reply = promise->get_future();
        shell::Invoke invoke{
            std::move(command), nlohmann::json::object(),
            shell::Resolver([promise](shell::Reply r) { promise->set_value(std::move(r)); })};
        if (!tovra_app_lib::commands::dispatch(headset_table(), app, invoke))
            return {shell::Reply::Kind::refusal, "not in the command table"};
        // The wait is bounded so a command that never replies fails the test instead of hanging
        // it.
        if (reply.wait_for(20s) != std::future_status::ready)
            return {shell::Reply::Kind::refusal, "no answer"};
        auto r = reply.get();
        return {r.kind, std::move(r.body)};
    }

    // Each device becomes "id name" plus " connected" when connected, which makes the expected
    // lists easy to read.
    std::vector<std::string> listed() {
        auto found = run(discover_paired(runtime_));
        EXPECT_TRUE(found) << found.error();
        std::vector<std::string> out;
        if (found)
            for (const auto& d : *found)
                out.push_back(d.id + " " + d.name + (d.connected ? " connected" : ""));
        return out;
    }
    std::string failure() {
        auto found = run(discover_paired(runtime_));
        return found ? std::string("no failure") : found.error();
    }
};

// Devices left out: 05 has neither alias nor name, 06 has no model in its name, 07 is unpaired,
// and the last has an extra character after the model. 04 is listed under its name because its
// alias is empty. Connected entries come first, then byte order ('Z' before 'a'), and the ids lose
// their colons.
TEST_F(DiscoveryTest, ListsPairedHeadsetsOfKnownModelsInOrder) {
    rig_->add_adapter("hci0");
    rig_->add_device("hci0", "00:00:00:00:00:01", rig::DeviceProps::alias("Beta HQZ70.3"));
    rig_->add_device("hci0", "00:00:00:00:00:02",
                     rig::DeviceProps::alias("alpha HQZ40").connected());
    rig_->add_device("hci0", "00:00:00:00:00:03",
                     rig::DeviceProps::alias("Zeta HQZ70.3").connected());
    rig_->add_device("hci0", "00:00:00:00:00:04", rig::DeviceProps::alias("").name("Delta HQZ40"));
    rig_->add_device("hci0", "00:00:00:00:00:05", rig::DeviceProps::alias(""));
    rig_->add_device("hci0", "00:00:00:00:00:06", rig::DeviceProps::alias("MX Keys").connected());
    rig_->add_device("hci0", "00:00:00:00:00:07",
                     rig::DeviceProps::alias("Gamma HQZ40").connected().unpaired());
    rig_->add_device("hci0", "AA:BB:CC:DD:EE:FF", rig::DeviceProps::alias("Phone HQZ40X"));
    EXPECT_EQ(listed(),
              (std::vector<std::string>{"000000000003 Zeta HQZ70.3 connected",
                                        "000000000002 alpha HQZ40 connected",
                                        "000000000001 Beta HQZ70.3", "000000000004 Delta HQZ40"}));
}

// hci0 is absent, and "hci10" sorts before "hci2" byte by byte, so only hci10's device is listed.
TEST_F(DiscoveryTest, ReadsTheDefaultAdapterOnly) {
    rig_->add_adapter("hci2");
    rig_->add_adapter("hci10");
    rig_->add_device("hci2", "00:00:00:00:00:02", rig::DeviceProps::alias("On hci2 HQZ40"));
    rig_->add_device("hci10", "00:00:00:00:00:10", rig::DeviceProps::alias("On hci10 HQZ40"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"000000000010 On hci10 HQZ40"}));
}

// No adapter at all gives "bluetooth_missing", and an unpowered one gives "bluetooth_off".
TEST_F(DiscoveryTest, FailureTexts) {
    EXPECT_EQ(failure(), "bluetooth_missing");
    rig_->add_adapter("hci0", false);
    EXPECT_EQ(failure(), "bluetooth_off");
    // The adapter is found, its device listing fails: the service's own error text.
    rig_->set_powered("hci0", true);
    // Here the adapter is found but the device listing fails, so the failure is the service's
    // error name and text joined by ": ".
    rig_->fail_calls("GetManagedObjects", 1, "org.bluez.Error.Failed", "listing refused");
    EXPECT_EQ(failure(), "org.bluez.Error.Failed: listing refused");
    // Failing from the first read on, no adapter can be found.
    rig_->fail_calls("GetManagedObjects", 0, "org.bluez.Error.Failed", "listing refused");
    EXPECT_EQ(failure(), "bluetooth_missing");
    rig_->fail_calls("GetManagedObjects", 0, "", "");
    // With the rig gone and the bus address set to a path that does not exist, connecting to the
    // bus itself fails. The variable is unset before the assertion so a failure cannot leak it
    // into later tests.
    rig_.reset();  // no bus at all
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tovra-bus", 1);
    auto text = failure();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_TRUE(text.starts_with("bluetoothd unavailable: ")) << text;
}

TEST_F(DiscoveryTest, DiscoverThroughTheCommandTableKeepsTheEntryKeyOrder) {
    rig_->add_adapter("hci0");
    rig_->add_device("hci0", "00:00:00:00:00:01",
                     rig::DeviceProps::alias("Beta HQZ70.3").connected());
    rig_->add_device("hci0", "00:00:00:00:00:02", rig::DeviceProps::alias("Alpha HQZ40"));
    RecordingApp app(runtime_);
    // A stale id is seeded to show that discover replaces the stored set rather than adding to it.
    app.app_state->try_lock().value()->discovered_ids = {"stale"};
    using Kind = shell::Reply::Kind;

    // Each entry's keys in the order id, name, paired, connected, dongle: in the answer and in
    // both events.
    const std::string want =
        R"([{"id":"000000000001","name":"Beta HQZ70.3","paired":true,"connected":true,"dongle":false},)"
        R"({"id":"000000000002","name":"Alpha HQZ40","paired":true,"connected":false,"dongle":false}])";
    EXPECT_EQ(call(app, "discover"), std::make_pair(Kind::ok, want));
    // discover sends two events with the same devices: the first with scanning true, the last with
    // scanning false.
    ASSERT_EQ(app.events().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(app.events()[i].name, "discovery://found");
        EXPECT_EQ(app.events()[i].payload.dump(),
                  R"({"devices":)" + want + R"(,"scanning":)" + (i == 0 ? "true}" : "false}"));
    }
    EXPECT_EQ(app.app_state->try_lock().value()->discovered_ids,
              (std::set<std::string>{"000000000001", "000000000002"}));

    // Only the connected device is answered, read fresh rather than from the stored ids.
    EXPECT_EQ(
        call(app, "connected_headsets"),
        std::make_pair(Kind::ok,
                       std::string(R"([{"id":"000000000001","name":"Beta HQZ70.3","paired":true,)"
                                   R"("connected":true,"dongle":false}])")));
    EXPECT_EQ(app.events().size(), 2u);  // connected_headsets sends nothing

    // With the adapter off the search still answers (the dongle routes alone) and forgets the
    // earlier ids.
    rig_->set_powered("hci0", false);
    EXPECT_EQ(call(app, "discover"), std::make_pair(Kind::ok, std::string("[]")));
    EXPECT_EQ(app.events().size(), 4u);
    EXPECT_TRUE(app.app_state->try_lock().value()->discovered_ids.empty());
    EXPECT_EQ(call(app, "connected_headsets"), std::make_pair(Kind::ok, std::string("[]")));
}

}  // namespace
