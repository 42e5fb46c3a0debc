// The whole headset update through the real connect: the stand-in Bluetooth service on a private
// system bus hands each RFCOMM link to the headset simulator program, whose state file carries
// its upgrade partition and new version across the reboot's new process.
#include <gtest/gtest.h>

#include "headset/connect.hpp"
#include "tovra/bluez_rig/rig.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "upgrade_rig.hpp"

namespace tovra_app_lib::firmware::testing {
namespace {

constexpr const char* kAddress = "AA:BB:CC:DD:EE:01";
constexpr const char* kDeviceId = "aabbccddee01";
constexpr const char* kName = "Tovra HQZ70.3";

TEST(StartUpgradeThroughBluez, AnOlderHeadsetIsUpdatedThroughItsRebootAndReconnect) {
    auto started = tovra::bluez_rig::Rig::start();
    ASSERT_TRUE(started) << started.error();
    auto bluez = std::move(*started);
    tovra::test_support::TempDir dir;
    bluez->add_adapter("hci0");
    bluez->add_device("hci0", kAddress, tovra::bluez_rig::DeviceProps::alias(kName));
    bluez->set_simulator(
        kAddress, {TOVRA_HEADSET_SIM, "--model", "hqz703", "--max-rx", "1000", "--new-version",
                   "3.5.0", "--state", (dir.path / "headset.json").string()});

    Fixture f;
    // The system's routes, with the post-reboot reconnect shrunk and the update engine's
    // negotiation on the new link.
    auto routes = commands::ConnectRoutes::system(f.rig.runtime);
    routes->config = [](std::string_view) { return upgrade_config(); };
    f.app.manage(routes);
    const auto image = image_of(120'000, 5);
    f.serve(image);

    auto snapshot = f.call("connect", {{"device_id", kDeviceId}, {"device_name", kName}});
    ASSERT_TRUE(snapshot.is_object()) << snapshot;
    const auto checked = f.call("check_firmware");
    EXPECT_EQ(checked["current_version"], "3.4.0");
    EXPECT_EQ(checked["update_available"], true);
    ASSERT_EQ(checked["branches"].size(), 1u);
    EXPECT_EQ(checked["branches"][0]["id"], "stable");

    EXPECT_EQ(f.start("stable"), nullptr);
    std::size_t seen = 0;
    while (!f.task_ended(20ms)) {
        auto asked = f.app.payloads("upgrade://confirm");
        for (; seen < asked.size(); ++seen)
            (void)f.call("confirm", {{"kind", asked[seen]["kind"]}, {"proceed", true}});
    }
    EXPECT_TRUE(f.errors().empty()) << f.errors()[0];
    const auto progress = f.app.payloads("upgrade://progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["percent"], 100);
    std::vector<std::string> stages;
    for (auto& p : f.app.payloads("upgrade://phase")) {
        const auto stage = p["stage"].get<std::string>();
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"rebooting", "reconnecting", "committing"}));
    ASSERT_EQ(f.app.payloads("upgrade://state").size(), 1u);
    EXPECT_EQ(f.app.payloads("upgrade://state")[0]["state"], "completed");
    // The reconnect after the reboot was a new link with its own V4 negotiation.
    const auto calls = bluez->events();
    EXPECT_GE(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& e) { return e.starts_with("ConnectProfile"); }),
              2);

    // The session is ready again and shows what the headset now runs.
    ASSERT_TRUE(wait_until([&] {
        auto snap = f.call("get_device_snapshot");
        return snap.is_object() && snap["state"]["info"]["firmwareVersion"] == "3.5.0";
    })) << f.call("get_device_snapshot").dump();
    EXPECT_EQ(f.call("disconnect"), nullptr);
}

}  // namespace
}  // namespace tovra_app_lib::firmware::testing
