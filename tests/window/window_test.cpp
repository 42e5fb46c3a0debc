// The real application in a real window (Xvfb, private session bus), driven through
// WebKitWebDriver: the window and its page, commands and events through the page's internals,
// the close and quit guards, single instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovra_window_test;
using ::testing::HasSubstr;

class Window : public AppWindow {
  protected:
    // Lines of the application's log files that contain `text`, waiting up to a limit for
    // `at_least`.
    std::size_t log_lines_with(const std::string& text, std::size_t at_least) {
        std::size_t count = 0;
        page_wait([&] {
            count = 0;
            std::error_code ec;
            for (const auto& item : fs::recursive_directory_iterator(dir_ / "data", ec)) {
                if (!item.is_regular_file() || item.path().extension() != ".log") continue;
                std::ifstream in(item.path());
                for (std::string line; std::getline(in, line);)
                    count += line.find(text) != std::string::npos;
            }
            return count >= at_least;
        });
        return count;
    }

    // Sends a command that ends the application: the page cannot wait for its answer, and the
    // application may end before the driver has passed the script's own answer on (the driver
    // then reports an error). The caller checks that the process ended.
    void send_last(const std::string& command, const json& payload = json::object()) {
        try {
            driver_->run(
                "window.__TOVRA_INTERNALS__.invoke(arguments[0], arguments[1]); done(true);",
                {command, payload});
        } catch (const std::exception&) {
        }
    }
};

TEST_F(Window, OpensCentredWithThePageAtTheRoot) {
    EXPECT_EQ(state_["title"], "Tovra App");
    EXPECT_EQ(state_["width"], 1024);
    EXPECT_EQ(state_["height"], 720);
    EXPECT_EQ(state_["windows"], 1);
    EXPECT_EQ(state_["has_icon"], true);
    EXPECT_EQ(driver_->run("done(location.href)"), "tovra://localhost/");
    EXPECT_EQ(driver_->run("done([innerWidth, innerHeight])"), json({1024, 720}));
    EXPECT_EQ(driver_->session("GET", "/title"), "Tovra App");
    // The page rendered its screen, not the router's error page.
    EXPECT_TRUE(page_wait([&] {
        return driver_->run("done(!!document.querySelector('[data-locale], .error-page'))")
            .get<bool>();
    }));
    const auto shown = driver_->run("done(document.body.innerText)").get<std::string>();
    EXPECT_FALSE(shown.empty());
    EXPECT_THAT(shown, ::testing::Not(HasSubstr("Something broke")));

    invoke_ok("probe_resize", {{"width", 500}, {"height", 300}});
    std::this_thread::sleep_for(300ms);
    auto small = invoke_ok("probe_window_state");
    EXPECT_GE(small["width"].get<int>(), 900);
    EXPECT_GE(small["height"].get<int>(), 640);
}

TEST_F(Window, TheDongleSimulatorStandsUnderTheHidLibrary) {
    EXPECT_EQ(invoke_ok("probe_dongle_list"), json::array());
    const int a = invoke_ok("probe_dongle_plug", {{"serial", "MD01-0123456789AB"}}).get<int>();
    invoke_ok("probe_dongle_plug", {{"serial", "MD01-abcdef123456"}, {"layout", "one_node"}});
    const json both = {
        {{"deviceId", "BA:98:76:54:32:10"},
         {"product", "Mosker Dongle"},
         {"control", true},
         {"tunnel", true}},
        {{"deviceId", "65:43:21:FE:DC:BA"},
         {"product", "Mosker Dongle"},
         {"control", true},
         {"tunnel", true}},
    };
    EXPECT_EQ(invoke_ok("probe_dongle_list"), both);
    invoke_ok("probe_dongle_unplug", {{"dongle", a}});
    EXPECT_EQ(invoke_ok("probe_dongle_list"), json::array({both[1]}));
}

TEST_F(Window, ListDonglesAnswersThePlayedDongleWithItsKeysInOrder) {
    // A dongle whose collections answer: its control records and the version its update
    // collection reports. No tunnel collection, so no headset route is offered.
    const json play = {{"info",
                        {{"firmware", {1, 4, 2}},
                         {"commands", {2, 3, 4, 10, 16, 17, 20}},
                         {"capabilities", {11}},
                         {"codecs", {1, 4, 6}},
                         {"build", 4711}}},
                       {"status",
                        {{"valid", {0, 3, 4, 5}},
                         {"mode", 1},
                         {"transport_policy", 1},
                         {"connection", 3},
                         {"active_transport", 1},
                         {"codec", 4}}},
                       {"peer",
                        {{"connected", true},
                         {"transport", 1},
                         {"name", "Studio Buds"},
                         {"address", "12:34:56:78:9A:BC"}}},
                       {"mic", 1},
                       {"version", {3, 12}}};
    invoke_ok("probe_dongle_plug",
              {{"serial", "MD01-0123456789AB"}, {"tunnel", false}, {"play", play}});
    // The page's own JSON text of the answer, so the keys show in the order they arrived.
    std::string listed;
    EXPECT_TRUE(page_wait([&] {
        auto text = driver_->run(
            "window.__TOVRA_INTERNALS__.invoke('list_dongles', {})"
            ".then(v => done(JSON.stringify(v)), e => done('err ' + JSON.stringify(e)));");
        listed = text.is_string() ? text.get<std::string>() : text.dump();
        return listed.find(R"("localMicMute":)") != std::string::npos;
    })) << listed;
    EXPECT_EQ(
        listed,
        R"([{"deviceId":"BA:98:76:54:32:10","product":"Mosker Dongle",)"
        R"("firmware":{"kind":"version","major":3,"minor":12},"control":true,"tunnel":false,)"
        R"("live":{"deviceId":"BA:98:76:54:32:10","firmware":"1.4.2","buildId":4711,)"
        R"("channel":"production","consumer":true,"codecs":["sbc","aptx_adaptive","lc3"],)"
        R"("canSetMode":true,"canSetModeDuringCall":false,"canPair":true,"canForceCodec":false,)"
        R"("canEditBroadcast":false,"mode":"gaming","transportPolicy":"classic",)"
        R"("requestedMode":null,"requestedTransportPolicy":null,"connection":"connected",)"
        R"("activeTransport":"classic","codec":"aptx_adaptive","adaptiveMode":null,)"
        R"("radioRateHz":null,"bitrate":null,"streaming":false,"call":false,"pairing":null,)"
        R"("transitioning":null,"broadcastStreaming":null,"usbSpeaker":null,)"
        R"("usbMicrophone":null,"remembered":null,)"
        R"("peer":{"connected":true,"name":"Studio Buds","address":"12:34:56:78:9A:BC",)"
        R"("activeTransport":"classic","tovra":false},"tunnel":false,"headsetRoute":null,)"
        R"("controlTarget":null,"localMicMute":true}}])");
}

TEST_F(Window, CommandsAnswerThroughThePageInternals) {
    EXPECT_EQ(driver_->invoke("probe_echo", {{"a", 1}, {"b", {"x", nullptr}}}),
              json({{"ok", {{"a", 1}, {"b", {"x", nullptr}}}}}));
    EXPECT_EQ(driver_->invoke("probe_fail"),
              json({{"err", {{"code", "probe_failed"}, {"detail", "as asked"}}}}));
    EXPECT_EQ(driver_->invoke("no_such_command"),
              json({{"err", "Command no_such_command not found"}}));
    EXPECT_EQ(driver_->invoke("plugin:app|version"), json({{"ok", "1.5.0"}}));

    // Plug-in permissions and the opener's scope.
    EXPECT_THAT(driver_->invoke("plugin:process|exit", {{"code", 0}})["err"].get<std::string>(),
                HasSubstr("not allowed"));
    // Granted (an install without an update's id is refused by the updater itself).
    EXPECT_THAT(driver_->invoke("plugin:updater|install")["err"].get<std::string>(),
                HasSubstr("invalid args `rid`"));
    EXPECT_EQ(driver_->invoke("plugin:opener|open_url", {{"url", "https://evil.example/"}}),
              json({{"err", "Not allowed to open url https://evil.example/"}}));
    const auto mail =
        driver_->invoke("plugin:opener|open_url", {{"url", "mailto:support@tovra.com"}});
    EXPECT_FALSE(mail.contains("err") && mail["err"].get<std::string>().starts_with("Not allowed"))
        << mail.dump();

    // A raw body of 16 MiB arrives unchanged; one byte more is refused.
    auto raw = driver_->run(
        "const n = arguments[0]; const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = "
        "(i * 31 + 7) & 255;"
        "window.__TOVRA_INTERNALS__.invoke('probe_digest', b).then(v => done({ok: v}), e => "
        "done({err: e}));",
        {16 * 1024 * 1024});
    std::vector<unsigned char> bytes(16 * 1024 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>((i * 31 + 7) & 255);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string hex;
    for (unsigned char c : digest)
        hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    EXPECT_EQ(raw, json({{"ok", {{"length", bytes.size()}, {"sha256", hex}}}}));
    auto too_big = driver_->run(
        "window.__TOVRA_INTERNALS__.invoke('probe_digest', new Uint8Array(arguments[0]))"
        ".then(v => done({ok: v}), e => done({err: e}));",
        {16 * 1024 * 1024 + 1});
    EXPECT_EQ(too_big, json({{"err", "request body larger than 16 MiB"}}));
}

TEST_F(Window, RequestsWithoutTheMainFrameTokenAreRefused) {
    // What a frame or page without the injected internals could send: the scheme, no token.
    auto reply = driver_->run(
        "fetch('ipc://localhost/probe_echo?kind=json', {method: 'POST', body: '{}'})"
        ".then(r => r.text().then(t => done([r.status, t])), e => done(['failed', String(e)]));");
    EXPECT_EQ(reply, json({403, "command refused: not sent from the application's main frame"}));
    auto forged = driver_->run(
        "fetch('ipc://localhost/probe_echo?kind=json&t=' + 'f'.repeat(32), {method: 'POST', body: "
        "'{}'})"
        ".then(r => done(r.status), e => done(String(e)));");
    EXPECT_EQ(forged, 403);
}

TEST_F(Window, EventsReachListenersUntilUnlisten) {
    const int id = listen("test://ping");
    invoke_ok("probe_emit", {{"event", "test://ping"}, {"payload", {{"n", 1}}}});
    auto got = await_events("test://ping", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], json({{"event", "test://ping"}, {"id", id}, {"payload", {{"n", 1}}}}));

    invoke_ok("probe_emit", {{"event", "test://other"}, {"payload", 2}});
    EXPECT_EQ(driver_->run("window.__TOVRA_INTERNALS__.unlisten(arguments[0], "
                           "arguments[1]).then(() => done(true))",
                           {"test://ping", id}),
              true);
    invoke_ok("probe_emit", {{"event", "test://ping"}, {"payload", {{"n", 2}}}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(received("test://ping").size(), 1u)
        << "nothing after unlisten, nothing of other events";
}

TEST_F(Window, CloseIsRefusedWhileAnUpdateIsPreparedThenAllowed) {
    listen("upgrade://close-blocked");
    invoke_ok("probe_set_preparing", {{"value", true}});
    invoke_ok("probe_close");
    invoke_ok("probe_close");
    auto blocked = await_events("upgrade://close-blocked", 2);
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_EQ(blocked[0]["payload"], nullptr);
    EXPECT_EQ(invoke_ok("probe_window_state")["exists"], true);
    EXPECT_EQ(log_lines_with("window close refused: a firmware upgrade is in progress", 2), 2u);

    // Held by another task at that instant: refused too, though nothing is prepared.
    invoke_ok("probe_set_preparing", {{"value", false}});
    EXPECT_EQ(invoke_ok("probe_hold_state", {{"value", true}}), true);
    invoke_ok("probe_close");
    EXPECT_EQ(await_events("upgrade://close-blocked", 3).size(), 3u);
    EXPECT_EQ(invoke_ok("probe_hold_state", {{"value", false}}), false);

    // A dongle update refuses as well.
    EXPECT_EQ(invoke_ok("probe_dongle_updating", {{"value", true}}), true);
    invoke_ok("probe_close");
    EXPECT_EQ(await_events("upgrade://close-blocked", 4).size(), 4u);
    EXPECT_EQ(invoke_ok("probe_dongle_updating", {{"value", false}}), false);
    EXPECT_EQ(log_lines_with("window close refused: a firmware upgrade is in progress", 4), 4u);

    // No update: the window closes and the process ends.
    send_last("probe_close");
    EXPECT_TRUE(process_ended(app_pid(), 10s));
}

TEST_F(Window, QuitWithoutCodeIsGuardedButAnExplicitExitIsNot) {
    listen("upgrade://close-blocked");
    invoke_ok("probe_set_preparing", {{"value", true}});
    invoke_ok("probe_quit");
    EXPECT_EQ(await_events("upgrade://close-blocked", 1).size(), 1u);
    EXPECT_EQ(log_lines_with("quit refused: a firmware upgrade is in progress", 1), 1u);
    EXPECT_EQ(invoke_ok("probe_window_state")["exists"], true);

    send_last("probe_exit", {{"code", 7}});
    EXPECT_TRUE(process_ended(app_pid(), 10s));
}

// An open dialog holds the keyboard in the shipped web view, keys pressed as a user would:
// with "Delete downloaded soundscapes?" open on the settings screen, Tab and Shift+Tab go round
// its two buttons and never reach the header behind; four Tabs and Enter land on Cancel, so the
// settings stay and the download is kept; Escape closes it with the focus anywhere in it.
TEST_F(Window, AnOpenDialogHoldsTheKeyboard) {
    using key::enter, key::escape, key::shift, key::tab;
    const auto download = dir_ / "cache/com.tovra.desktop/soundscapes/rain_and_thunder.m4a";
    fs::create_directories(download.parent_path());
    std::ofstream(download) << std::string(4096, 'x');
    ASSERT_TRUE(open_past_first_pages());
    ASSERT_TRUE(press_on("[data-action=settings]"));
    ASSERT_TRUE(press_on("[data-action=delete-downloads]:not([disabled])"));
    const std::string dialog = "[data-dialog=delete-downloads]";
    ASSERT_TRUE(page_wait([&] { return driver_->find(dialog).has_value(); }));

    // The focused control of the dialog by its action, or where else the focus is.
    const auto focus = [&] {
        return driver_
            ->run(
                "const s = document.querySelector(arguments[0])?.closest('.surface');"
                "const a = document.activeElement;"
                "done(s && a !== s && s.contains(a) ? a.dataset.action"
                " : a === document.body ? 'the body' : a.outerHTML.slice(0, 60));",
                {dialog})
            .get<std::string>();
    };
    const auto screen = [&] {
        return driver_->run("done(!!document.querySelector('[data-screen=settings]'))").get<bool>();
    };
    EXPECT_EQ(focus(), "cancel");
    std::vector<std::string> walked;
    for (int i = 0; i < 4; ++i) {
        driver_->press({tab});
        walked.push_back(focus());
    }
    for (int i = 0; i < 4; ++i) {
        driver_->press({shift, tab});
        walked.push_back(focus());
    }
    EXPECT_EQ(walked,
              (std::vector<std::string>{"confirm-delete", "cancel", "confirm-delete", "cancel",
                                        "confirm-delete", "cancel", "confirm-delete", "cancel"}));

    for (int i = 0; i < 4; ++i) driver_->press({tab});
    driver_->press({enter});
    EXPECT_TRUE(page_wait([&] { return !driver_->find(dialog).has_value(); }))
        << "Enter on Cancel left the dialog open";
    EXPECT_TRUE(screen()) << "the settings were left";
    EXPECT_EQ(driver_->run("done(document.activeElement.dataset.action ?? null)"),
              "delete-downloads")
        << "the focus did not return to the button that opened the dialog";
    EXPECT_TRUE(fs::exists(download)) << "the download was deleted";

    // Escape with the focus on the dialog itself, not on a control.
    ASSERT_TRUE(press_on("[data-action=delete-downloads]:not([disabled])"));
    ASSERT_TRUE(page_wait([&] { return driver_->find(dialog).has_value(); }));
    driver_->run("document.querySelector(arguments[0]).closest('.surface').focus(); done(true);",
                 {dialog});
    driver_->press({escape});
    EXPECT_TRUE(page_wait([&] { return !driver_->find(dialog).has_value(); }))
        << "Escape did not close the dialog";
    EXPECT_TRUE(screen());
}

TEST_F(Window, SecondLaunchShowsTheFirstWindowAndEnds) {
    invoke_ok("probe_hide");
    EXPECT_EQ(invoke_ok("probe_window_state")["visible"], false);
    const pid_t second = spawn({probe_path()}, dir_ / "second.log");
    EXPECT_EQ(wait_child(second, 10s), std::optional<int>(0));
    auto state = invoke_ok("probe_window_state");
    EXPECT_EQ(state["visible"], true);
    EXPECT_EQ(state["iconified"], false);
    EXPECT_EQ(state["windows"], 1);
    EXPECT_EQ(state["pid"], app_pid());
}

}  // namespace
