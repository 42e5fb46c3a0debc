// Device work while the network is busy: the application's own transfers (soundscape downloads
// and the catalogue fetch) held by the HTTPS host after their headers, with the runtime at the
// application's options, while a headset connects through the stand-in Bluetooth service and its
// simulator program, the Bluetooth queries answer, a simulated dongle is plugged in, and a dongle
// firmware update runs. Every wait is on a condition; the transfers are still held when the
// device work has its answers, so none of it waited for a transfer to end.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dongle/backend.hpp"
#include "dongle/firmware_source.hpp"
#include "dongle/service.hpp"
#include "dongle_update/update.hpp"
#include "headset/session/session.hpp"
#include "main/commands.hpp"
#include "soundscape/catalog.hpp"
#include "soundscape/library.hpp"
#include "soundscape/soundscapes.hpp"
#include "state/app_state.hpp"
#include "tovra/bluez_rig/logind.hpp"
#include "tovra/bluez_rig/rig.hpp"
#include "tovra/dongle_dfu/frame.hpp"
#include "tovra/dongle_firmware/test_keys.hpp"
#include "tovra/dongle_firmware/verify.hpp"
#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_sim/control.hpp"
#include "tovra/dongle_sim/update.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "tovra/test_support/threads.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib {
namespace {

namespace fw = tovra::dongle_firmware;
namespace keys = tovra::dongle_firmware::test_keys;
namespace sim = tovra::dongle_sim;
namespace rt = tovra::rt;
using namespace std::chrono_literals;
using nlohmann::json;
using tovra::shell::Reply;
using tovra::test_support::threads_of_process;
using tovra::test_support::wait_until;

// headset_id is the address in lower case with the colons removed.
constexpr const char* headset_address = "AA:BB:CC:DD:EE:01";
constexpr const char* headset_id = "aabbccddee01";
constexpr const char* headset_name = "Tovra HQZ70.3";
const std::string dongle_serial = "MD01-0A1B2C3D4E5F";
const std::string manifest_path = "/mosker-dongle/firmware-manifest.json";
const std::string image_path = "/mosker-dongle/fw/3.7.1.bin";

// Counts this process's threads that carry the runtime blocking pool's thread name.
int pool_threads() {
    return threads_of_process(rt::detail::BlockingPool::thread_name);
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// Signs with the test private key. The raw signature bytes are returned as a string so the HTTPS
// host can serve them as a .sig file.
std::string signature_of(const std::string& data) {
    const auto sig = keys::sign(bytes_of(data), keys::signing_private_pem());
    return {sig.begin(), sig.end()};
}

// One call as the shell makes it, through the application's whole table.
class Call {
  public:
    Call(tovra::shell::AppHandle& app, std::string name, json args = json::object()) {
        // The promise is shared with the resolver, so an answer that arrives after this Call is
        // gone still has somewhere to go.
        auto promise = std::make_shared<std::promise<Reply>>();
        future_ = promise->get_future();
        tovra::shell::Invoke invoke{
            std::move(name), std::move(args),
            tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
        // taken_ records whether the command table accepted the call. If it did not, no answer
        // will ever come.
        taken_ = commands::dispatch(commands::table(), app, invoke);
    }
    // Does not block: it tests for a ready future with a zero wait.
    bool answered() const { return taken_ && future_.wait_for(0s) == std::future_status::ready; }
    // The answer; a failure when none came (the limit only bounds a failing test).
    Reply get() {
        EXPECT_TRUE(taken_);
        // The 120 s wait only bounds a broken test. A missing answer becomes a refusal reply as
        // well as a test failure.
        if (!taken_ || future_.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return Reply{Reply::Kind::refusal, "no answer"};
        }
        return future_.get();
    }

  private:
    bool taken_ = false;
    std::future<Reply> future_;
};

class BusyNetwork : public ::testing::Test {
  protected:
    // The application's runtime options; the thread count test shortens the idle time only.
    void start(rt::RuntimeOptions options = {}, bool watch = true) {
        // Builds the fake application with the given runtime options and registers the state,
        // sessions, soundscapes and dongle service that the commands look up.
        app.emplace(options);
        app->manage(std::make_shared<AppState>());
        app->manage(std::make_shared<session::SessionManager>());
        soundscapes = app->manage(std::make_shared<Soundscapes>(
            host.base(), soundscape::HttpSettings{.ca_file = host.ca_file()}));

        // Update timings are shortened, with silence taken from the fixture, and installed
        // process-wide. TearDown installs the defaults again.
        dongle_update::UpdateOptions u;
        u.readback_deadline = 2s;
        u.readback_pause = 50ms;
        u.driver.reopen_tick = 20ms;
        u.driver.retry_pause = 300ms;
        u.driver.silence = silence;
        dongle_update::install_options(u);
        auto firmware = std::make_shared<dongle::FirmwareService>();
        firmware->key = *fw::public_key_from_der(keys::signing_public_der());
        firmware->bundle = std::make_shared<dongle::DirBundle>(bundle.path);
        dongle::FirmwareHostSettings settings;
        // The trailing slash lets the manifest's relative package path resolve beneath the host's
        // base.
        settings.base = host.base() + "/";
        settings.ca_file = host.ca_file();
        firmware->fetcher = *dongle::HttpFetcher::create(app->runtime(), "1.5.0", settings);
        dongles = app->manage(std::make_shared<dongle::DongleService>(
            app->runtime(), *dongle::HidBackend::create(simulator),
            std::make_shared<dongle::ShellEventSink>(*app), firmware));
        // Without watch no watcher task is spawned, so the dongle watcher adds no threads of its
        // own.
        if (watch) watcher.emplace(app->runtime().spawn(dongles->run_watcher()));
    }

    void TearDown() override {
        // Releasing the stalled transfers first lets them end before the runtime shuts down.
        release_transfers();
        // The test that calls TearDown itself resets app afterwards. The second TearDown from the
        // framework then finds no app and only clears the already empty stall list.
        if (!app) return;
        if (dongles) {
            (void)dongle_update::abort_upgrade(*dongles);
            EXPECT_TRUE(wait_until([&] { return !dongles->upgrade_active(); }));
        }
        if (watcher) {
            watcher->abort();
            (void)app->runtime().block_on(watcher->join());
        }
        if (plugged) {
            (void)app->runtime().block_on(
                dongles->stop_control(*tovra::dongle_hid::device_id_from_serial(dongle_serial)));
        }
        // A connected headset is disconnected through the command before the runtime shuts down.
        if (connected) (void)Call(*app, "disconnect").get();
        app->shutdown_runtime();
        dongle_update::install_options({});
    }

    // Soundscape downloads through the download command, each held after its headers.
    void hold_downloads(int n) {
        std::vector<soundscape::catalog::ManifestTrack> tracks;
        // Each track's 64 KiB body has its size and SHA-256 in the manifest, so a completed
        // download would verify.
        const std::string body(64 * 1024, 's');
        for (int i = 0; i < n; ++i) {
            soundscape::catalog::ManifestTrack t;
            t.id = fmt::format("held_{}", i);
            t.title = "Held " + t.id;
            const std::string path = "/a/" + t.id + ".m4a";
            t.audio = {host.base() + path, body.size(), fw::sha256_hex(bytes_of(body))};
            // The host holds each stalled path after sending its headers until release_transfers
            // lifts the stall.
            host.put_stalled(path, body);
            stalled.push_back(path);
            tracks.push_back(std::move(t));
        }
        soundscapes->with_inner([&](Soundscapes::Inner& inner) {
            // The manifest is replaced with version 1 listing only the held tracks, so the
            // download command finds each id.
            inner.manifest = soundscape::catalog::Manifest{1, tracks};
        });
        for (const auto& t : tracks) {
            held_ids.push_back(t.id);
            const Reply r = Call(*app, "soundscape_download", {{"id", t.id}}).get();
            // Each download command must answer ok while its transfer is still held, so its reply
            // does not wait for the body.
            ASSERT_EQ(r.kind, Reply::Kind::ok) << r.body;
        }
        // Confirms that every held path has been requested once, so the transfers are really in
        // flight.
        for (const auto& path : stalled) ASSERT_TRUE(host.wait_requests(path, 1));
    }
    // The catalogue fetch, held after its headers as well.
    void hold_catalogue() {
        const std::string path = "/soundscapes-manifest.json";
        host.put_stalled(path, R"({"version": 2, "tracks": []})");
        stalled.push_back(path);
        catalogue_held = true;
        // The refresh must answer ok, and the host must have seen one request for the manifest
        // before holding is assumed.
        ASSERT_EQ(Call(*app, "soundscape_refresh").get().kind, Reply::Kind::ok);
        ASSERT_TRUE(host.wait_requests(path, 1));
    }
    // True while no held download has reported its end.
    bool transfers_held() const {
        for (const auto& p : app->payloads(soundscape::download_event)) {
            // Any download event that reports done or an error means a held transfer has ended.
            if (p.value("done", false) || p.contains("error")) return false;
        }
        // The catalogue counts as held only while the soundscape state still marks a fetch in
        // progress.
        return !catalogue_held ||
               soundscapes->with_inner([](Soundscapes::Inner& inner) { return inner.fetching; });
    }
    void release_transfers() {
        for (const auto& path : stalled) host.stall(path, false);
        stalled.clear();
    }
    bool downloads_ended() const {
        std::size_t ended = 0;
        for (const auto& p : app->payloads(soundscape::download_event)) {
            // Counts end events. For example, with 8 held downloads, 8 payloads with done or an
            // error mean every download has ended.
            if (p.value("done", false) || p.contains("error")) ++ended;
        }
        return ended == held_ids.size();
    }

    int plug_dongle(tovra::testing::DfuScript script = {}) {
        // Plugs a dongle with the fixed serial and a control interface. controls and updates are
        // appended in plug order, so the tests address the first dongle as index 0.
        const int d = simulator->plug({.serial = dongle_serial, .control = true});
        plugged = true;
        controls.push_back(std::make_unique<sim::ControlDongle>(*simulator, d));
        sim::wire::InfoRecord info;
        // The dongle reports firmware 3.7.0 on channel 2, which matches the manifest's "from 3.7"
        // package.
        info.firmware = {3, 7, 0};
        info.channel = 2;
        controls.back()->set_info(info);
        updates.push_back(
            std::make_unique<sim::UpdateDongle>(*simulator, d, std::move(script), true));
        return d;
    }
    std::size_t count(std::string_view event) const { return app->payloads(event).size(); }
    int update_ready(tovra::testing::DfuScript script = {});
    std::optional<json> update_end();

    // A 40,000-byte image whose hash, size and signature go into the manifest. The update test
    // compares the bytes the dongle received against it.
    const std::string image = std::string(40000, 'u');

    // How long the update driver waits for a silent dongle. It is read when start installs the
    // options, so a test changes it before calling start.
    tovra::rt::Duration silence = 60s;
    tovra::https_host::Host host;
    tovra::test_support::TempDir bundle;
    std::shared_ptr<sim::Simulator> simulator = std::make_shared<sim::Simulator>();
    std::optional<tovra::test_support::FakeApp> app;
    std::shared_ptr<Soundscapes> soundscapes;
    std::shared_ptr<dongle::DongleService> dongles;
    std::optional<rt::JoinHandle<void>> watcher;
    std::vector<std::unique_ptr<sim::ControlDongle>> controls;
    std::vector<std::unique_ptr<sim::UpdateDongle>> updates;
    std::vector<std::string> stalled;
    std::vector<std::string> held_ids;
    bool plugged = false;
    bool catalogue_held = false;
    bool connected = false;
};

TEST_F(BusyNetwork, DeviceWorkAnswersWhileEightDownloadsAndTheCatalogueAreHeld) {
    auto bluez = tovra::bluez_rig::Rig::start();
    ASSERT_TRUE(bluez) << bluez.error();
    (*bluez)->add_adapter("hci0");
    (*bluez)->add_device("hci0", headset_address,
                         tovra::bluez_rig::DeviceProps::alias(headset_name));
    (*bluez)->set_simulator(headset_address, {TOVRA_HEADSET_SIM, "--model", "hqz703"});
    start();
    hold_downloads(8);
    hold_catalogue();

    // All from one instant.
    Call connect(*app, "connect", {{"device_id", headset_id}, {"device_name", headset_name}});
    Call output(*app, "default_output");
    Call discover(*app, "discover");
    plug_dongle();
    // Waits until all three answers and a dongle attach event exist, then checks below that the
    // transfers are still held.
    ASSERT_TRUE(wait_until(
        [&] {
            return connect.answered() && output.answered() && discover.answered() &&
                   count("dongle://attached") > 0;
        },
        120s));
    EXPECT_TRUE(transfers_held());

    const Reply connected_reply = connect.get();
    ASSERT_EQ(connected_reply.kind, Reply::Kind::ok) << connected_reply.body;
    connected = true;
    // The reply's deviceId must be the id formed from the headset address.
    EXPECT_EQ(json::parse(connected_reply.body)["deviceId"], headset_id);
    const Reply listed = discover.get();
    ASSERT_EQ(listed.kind, Reply::Kind::ok) << listed.body;
    EXPECT_NE(listed.body.find(headset_id), std::string::npos) << listed.body;
    EXPECT_EQ(output.get().kind, Reply::Kind::ok);
    TearDown();  // the session and the dongle end while the bus and its simulator are there
    app.reset();
}

// A dongle with an update to 3.7.1 started; the update waits at its first write to the dongle
// until the test has the downloads held.
int BusyNetwork::update_ready(tovra::testing::DfuScript script) {
    const std::string manifest = json{{"schema", 1},
                                      {"model", "mosker-dongle"},
                                      {"releases",
                                       {{{"version", "3.7.1"},
                                         {"build_id", "b-3.7.1"},
                                         {"channel", "production"},
                                         {"packages",
                                          {{{"from", {"3.7"}},
                                            {"trust_anchor", "adk_reference"},
                                            {"path", image_path.substr(1)},
                                            {"sha256", fw::sha256_hex(bytes_of(image))},
                                            {"size", image.size()}}}}}}}}
                                     .dump();
    host.put(manifest_path, manifest);
    host.put(manifest_path + ".sig", signature_of(manifest));
    host.put(image_path, image);
    host.put(image_path + ".sig", signature_of(image));
    const int d = plug_dongle(std::move(script));
    const auto id = *tovra::dongle_hid::device_id_from_serial(dongle_serial);
    // The check command needs the dongle's firmware version, so the test waits until the live
    // record has one.
    EXPECT_TRUE(wait_until([&] {
        auto live = dongles->live_of(id);
        return live && live->firmware_version;
    }));
    const Reply checked =
        Call(*app, "dongle_check_firmware", {{"device_id", id.to_string()}}).get();
    EXPECT_EQ(json::parse(checked.body)["decision"], "update") << checked.body;
    // Writes to the dongle's update collection are stalled before the upgrade starts, so the
    // update stops at its first write.
    simulator->set_faults(d, sim::Collection::Update, {.stall_writes = true});
    EXPECT_EQ(Call(*app, "dongle_start_upgrade", {{"device_id", id.to_string()}}).get().kind,
              Reply::Kind::ok);
    EXPECT_TRUE(wait_until([&] {
        // The connecting phase shows the update has started and is now held by the stalled writes.
        for (const auto& p : app->payloads("dongle_upgrade://phase"))
            if (p["phase"] == "connecting") return true;
        return false;
    }));
    return d;
}

std::optional<json> BusyNetwork::update_end() {
    std::optional<json> end;
    EXPECT_TRUE(wait_until(
        [&] {
            // The last payload whose state is not running becomes the result, and the wait ends
            // once one has arrived.
            for (const auto& p : app->payloads("dongle_upgrade://state"))
                if (p["state"] != "running") end = p;
            return end.has_value();
        },
        120s));
    return end;
}

TEST_F(BusyNetwork, ADongleUpdateCompletesWhileFourDownloadsAreHeldFromItsTransfer) {
    start();
    const int d = update_ready();
    hold_downloads(4);
    sim::wire::InfoRecord newer;
    newer.firmware = {3, 7, 1};
    newer.channel = 2;
    // The dongle now reports 3.7.1, so the version read back after the update is the new one.
    controls[0]->set_info(newer);
    // Clearing the stall fault lets the held update write again while the four downloads stay
    // held.
    simulator->set_faults(d, sim::Collection::Update, {});
    const auto end = update_end();
    EXPECT_TRUE(transfers_held());
    EXPECT_EQ(end, (json{{"state", "completed"}}));
    // The image the simulated dongle received must equal the 40,000 served bytes.
    EXPECT_EQ(updates[0]->responder().image(), bytes_of(image));
}

TEST_F(BusyNetwork, ADongleThatFallsSilentFailsTheUpdateByItsOwnLimit) {
    silence = 2s;
    start();
    tovra::testing::DfuScript quiet;
    // The script makes the dongle answer nothing to DATA frames, so only the 2 s silence limit can
    // end the update.
    quiet.rules.push_back(tovra::testing::DfuRule::silence(tovra::dongle_dfu::op::DATA));
    const int d = update_ready(std::move(quiet));
    hold_downloads(4);
    const auto since = std::chrono::steady_clock::now();
    simulator->set_faults(d, sim::Collection::Update, {});
    const auto end = update_end();
    // The bound is the behaviour here: the failure comes at the silence limit, not when a
    // transfer ends (they are all still held).
    EXPECT_LT(std::chrono::steady_clock::now() - since, 10 * silence);
    EXPECT_TRUE(transfers_held());
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["state"], "failed") << *end;
}

TEST_F(BusyNetwork, ThreadsStartedForTransfersEndOnceIdle) {
    // A 100 ms idle time lets pool threads end soon after their work. No watcher is started, so it
    // adds no threads.
    start({.blocking_idle = 100ms}, false);
    // The test starts from zero pool threads so that before counts none left over from start.
    ASSERT_TRUE(wait_until([] { return pool_threads() == 0; }));
    const int before = threads_of_process();
    hold_downloads(8);
    hold_catalogue();
    // Eight downloads plus the catalogue fetch are nine held transfers, so there should be at
    // least nine more threads while they are held.
    EXPECT_GE(threads_of_process(), before + 9);
    release_transfers();
    // Only after every download has reported its end can the idle pool threads be expected to exit
    // and bring the count back to before.
    ASSERT_TRUE(wait_until([&] { return downloads_ended(); }));
    EXPECT_TRUE(wait_until([&] { return threads_of_process() == before; }))
        << threads_of_process() << " threads, " << before << " before the transfers";
}

}  // namespace
}  // namespace tovra_app_lib
