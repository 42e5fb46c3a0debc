// Commands of the application's own table called from the real page in the real window (Xvfb,
// private session bus, WebKitWebDriver): the dispatcher's refusals, a headset command's argument
// error, the update channel from the environment, and the headset search on the stand-in
// Bluetooth service, whose entries keep their key order all the way into the page.
#include <gtest/gtest.h>

#include "app_window.hpp"
#include "tovra/bluez_rig/rig.hpp"

namespace {

using namespace tovra_window_test;
namespace rig = tovra::bluez_rig;

class CommandsWindow : public AppWindow {
  protected:
    void SetUp() override {
        // The stand-in Bluetooth service on a private system bus, whose address the rig exports:
        // the driver, and so the application it launches, inherit it.
        auto started = rig::Rig::start();
        ASSERT_TRUE(started) << started.error();
        rig_ = std::move(*started);
        ::unsetenv("TOVRA_APP_UPDATE_CHANNEL");
        AppWindow::SetUp();
    }
    void TearDown() override {
        AppWindow::TearDown();
        rig_.reset();
        ::unsetenv("TOVRA_APP_UPDATE_CHANNEL");
    }

    // A command's outcome as the page holds it, written out as JSON text by the page itself (so
    // keys appear in the page's order): {"ok":...} or {"err":...}.
    std::string page_text(const std::string& command, const json& payload = json::object()) {
        auto text = driver_->run(
            "window.__TOVRA_INTERNALS__.invoke(arguments[0], arguments[1])"
            ".then(v => done(JSON.stringify({ok: v})), e => done(JSON.stringify({err: e})));",
            {command, payload});
        return text.is_string() ? text.get<std::string>() : text.dump();
    }

    std::unique_ptr<rig::Rig> rig_;
};

TEST_F(CommandsWindow, DispatcherRefusalsAndArgumentErrors) {
    const json id = {{"device_id", "0a1b2c3d4e5f"}};
    const struct {
        const char* command;
        json payload;
        const char* answer;
    } cases[] = {
        // Names are matched exactly, bytes and case.
        {"pair ", id, R"({"err":"Command pair  not found"})"},
        {"Pair", id, R"({"err":"Command Pair not found"})"},
        {"pair", id, R"({"err":{"code":"device_not_discovered","detail":null}})"},
        // 300 is a number, so the reader passes it; the body's conversion to a band refuses it.
        {"eq_set_band_gain",
         {{"band", 300}, {"gain_db", 1.5}},
         R"({"err":{"code":"invalid_argument","detail":"band: 300 is not an integer in the u8 range"}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_text(c.command, c.payload), c.answer) << '"' << c.command << '"';
}

TEST_F(CommandsWindow, UpdateChannelFollowsTheEnvironmentOfTheStart) {
    EXPECT_EQ(page_text("update_channel"), R"({"ok":"stable"})");
    close_app();
    ::setenv("TOVRA_APP_UPDATE_CHANNEL", " StAgInG ", 1);
    launch();
    EXPECT_EQ(page_text("update_channel"), R"({"ok":"staging"})");
}

TEST_F(CommandsWindow, DiscoverAnswersEntriesInTheirKeyOrder) {
    rig_->add_adapter("hci0");
    rig_->add_device("hci0", "0A:1B:2C:3D:4E:5F",
                     rig::DeviceProps::alias("Tovra HQZ70.3").connected());
    rig_->add_device("hci0", "00:00:00:00:00:02", rig::DeviceProps::alias("Alpha HQZ40"));
    rig_->add_device("hci0", "00:00:00:00:00:03", rig::DeviceProps::alias("Keyboard"));
    listen("discovery://found");

    const std::string devices =
        R"([{"id":"0a1b2c3d4e5f","name":"Tovra HQZ70.3","paired":true,"connected":true,"dongle":false},)"
        R"({"id":"000000000002","name":"Alpha HQZ40","paired":true,"connected":false,"dongle":false}])";
    EXPECT_EQ(page_text("discover"), R"({"ok":)" + devices + "}");
    EXPECT_EQ(
        page_text("connected_headsets"),
        R"({"ok":[{"id":"0a1b2c3d4e5f","name":"Tovra HQZ70.3","paired":true,"connected":true,"dongle":false}]})");

    // The two search events carry the same entries in the same order.
    ASSERT_EQ(await_events("discovery://found", 2).size(), 2u);
    EXPECT_EQ(driver_->run("done(JSON.stringify(window.__got[arguments[0]].map(e => e.payload)))",
                           {"discovery://found"}),
              R"([{"devices":)" + devices + R"(,"scanning":true},{"devices":)" + devices +
                  R"(,"scanning":false}])");

    // The search remembered what it found: a listed headset, written another way, passes the
    // discovery check of pair.
    EXPECT_EQ(page_text("pair", {{"device_id", "0A:1B:2C:3D:4E:5F"}}),
              R"({"err":{"code":"pairing_unsupported_platform","detail":null}})");
}

// A body the page writes itself, sent by its own invoke: a JavaScript object cannot hold a key
// twice, so the page's JSON writer hands over the text as given, once.
std::string page_text_raw(WebDriver& driver, const std::string& command, const std::string& body) {
    auto text = driver.run(
        "const write = JSON.stringify;"
        "JSON.stringify = () => { JSON.stringify = write; return arguments[1]; };"
        "window.__TOVRA_INTERNALS__.invoke(arguments[0], {})"
        ".then(v => done(JSON.stringify({ok: v})), e => done(JSON.stringify({err: e})));",
        {command, body});
    return text.is_string() ? text.get<std::string>() : text.dump();
}

TEST_F(CommandsWindow, APresetWithAKeyGivenTwiceIsRefusedAndNothingIsStored) {
    const std::string kept =
        R"([{"id":"a","name":"Mine","gains":[1.5],"createdAt":1,"model":"HQZ40"}])";
    EXPECT_EQ(page_text_raw(*driver_, "eq_presets_set", R"({"presets":)" + kept + "}"),
              R"({"ok":null})");
    EXPECT_EQ(
        page_text_raw(*driver_, "eq_presets_set",
                      R"({"presets":[{"id":"b","name":"One","gains":[1],"createdAt":2,)"
                      R"("model":"HQZ40","name":"Two"}]})"),
        R"({"err":"invalid args `presets` for command `eq_presets_set`: duplicate field `name`"})");
    EXPECT_EQ(page_text("eq_presets_get"), R"({"ok":)" + kept + "}");
}

}  // namespace
