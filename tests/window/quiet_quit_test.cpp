// Quitting the real application with a headset connected (the stand-in Bluetooth service on a
// private system bus hands the link to the headset simulator program) is an ordinary end: no
// record at error level or above reaches the application's log, and no GLib critical reaches
// its error output.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app_window.hpp"
#include "tovra/bluez_rig/rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace rig = tovra::bluez_rig;
using namespace tovra_window_test;

constexpr const char* headset_address = "00:1B:66:70:03:01";
constexpr const char* headset_id = "001b66700301";
constexpr const char* headset_name = "Tovra HQZ70.3";

// Lines of the files under `dir` (those named *`extension`) that contain any of `marks`.
std::vector<std::string> lines_with(const fs::path& dir, const std::string& extension,
                                    const std::vector<std::string>& marks) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& item : fs::recursive_directory_iterator(dir, ec)) {
        if (!item.is_regular_file() || !item.path().string().ends_with(extension)) continue;
        std::ifstream in(item.path());
        for (std::string line; std::getline(in, line);) {
            for (const auto& mark : marks) {
                if (line.find(mark) != std::string::npos) {
                    found.push_back(line);
                    break;
                }
            }
        }
    }
    return found;
}

class QuietQuit : public AppWindow {
  protected:
    void SetUp() override { make_home(); }
    void TearDown() override {
        AppWindow::TearDown();
        rig_.reset();
    }

    // Starts the application with a headset connected: one that answers (the simulator program),
    // waited for until its session is ready, or one whose link is up but which never answers, so
    // its session is still in the handshake.
    void connect(bool answers) {
        auto started = rig::Rig::start();  // also points DBUS_SYSTEM_BUS_ADDRESS at its bus
        ASSERT_TRUE(started) << started.error();
        rig_ = std::move(*started);
        rig_->add_adapter("hci0", true);
        rig_->add_device("hci0", headset_address, rig::DeviceProps::alias(headset_name));
        const char* sim = std::getenv("TOVRA_HEADSET_SIM");
        ASSERT_NE(sim, nullptr);
        if (answers)
            rig_->set_simulator(headset_address, {sim, "--model", "hqz703"});
        else  // reads the link (the rig appends "--fd N") and never answers; ends when it closes
            rig_->set_simulator(headset_address, {"/bin/sh", "-c", "exec cat <&\"$1\" >/dev/null"});
        launch();

        listen("session://status");
        // Not awaited: a connect answers once the handshake is over.
        driver_->run("window.__TOVRA_INTERNALS__.invoke('connect', arguments[0]); done(true);",
                     json::array({{{"device_id", headset_id}, {"device_name", headset_name}}}));
        const std::string state = answers ? "ready" : "handshaking";
        ASSERT_TRUE(page_wait([&] {
            for (const auto& e : received("session://status"))
                if (e["payload"]["state"] == state) return true;
            return false;
        })) << received("session://status").dump();
    }

    // Sends a command that ends the process (the page cannot wait for its answer) and waits
    // until it has ended.
    void end_with(const std::string& command) {
        try {
            driver_->run("window.__TOVRA_INTERNALS__.invoke(arguments[0], {}); done(true);",
                         json::array({command}));
        } catch (const std::exception&) {
        }
        ASSERT_TRUE(process_ended(app_pid(), 60s));
    }

    void expect_quiet_log() {
        // The log is there to be read: the session's start is in it.
        EXPECT_EQ(lines_with(dir_ / "data", ".log", {"device session started"}).size(), 1u);
        EXPECT_EQ(lines_with(dir_ / "data", ".log", {" ERROR "}), std::vector<std::string>{});
        EXPECT_EQ(lines_with(dir_, "driver.log", {"-CRITICAL **"}), std::vector<std::string>{});
    }

    // The process that owns the application id on the session bus, 0 when none does.
    int app_id_owner() {
        const auto out = dir_ / "owner.log";
        std::filesystem::remove(out);
        wait_child(
            spawn({"/usr/bin/dbus-send", "--session", "--print-reply",
                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:com.tovra.desktop"},
                  out),
            5s);
        std::ifstream in(out);
        const std::string reply((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        const auto at = reply.find("uint32 ");
        return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 7);
    }

    std::unique_ptr<rig::Rig> rig_;
};

TEST_F(QuietQuit, QuittingWithAReadyHeadsetLogsNoError) {
    connect(true);
    end_with("probe_quit");
    expect_quiet_log();
}

TEST_F(QuietQuit, QuittingDuringTheHeadsetHandshakeLogsNoError) {
    connect(false);
    end_with("probe_quit");
    expect_quiet_log();
}

TEST_F(QuietQuit, ARestartWithAHeadsetConnectedLogsNoError) {
    connect(true);
    const int before = app_pid();
    end_with("plugin:process|restart");
    int restarted = 0;
    EXPECT_TRUE(page_wait([&] {
        const int owner = app_id_owner();
        if (owner > 0 && owner != before) restarted = owner;
        return restarted > 0;
    })) << "no new process took the application id";
    if (restarted > 0) {
        ::kill(restarted, SIGTERM);
        if (!process_ended(restarted, 10s)) ::kill(restarted, SIGKILL);
    }
    expect_quiet_log();
}

}  // namespace
