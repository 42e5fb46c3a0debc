// The headset road in the real application window (Xvfb, private session bus), driven through
// WebKitWebDriver: the stand-in Bluetooth service on a private system bus lists a paired
// HQZ70.3 whose link goes to the headset simulator program; the test searches, connects, reads
// the lab, moves an EQ band, switches noise control and disconnects, checking each step both in
// the page and at the simulator (its packet trace and its settings file). A screenshot of every
// step is kept for people to look at.
//
// Also: only a test program lets a WebDriver in; the shipped application ignores "--automation".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "digest.hpp"
#include "tovra/audio_rig/rig.hpp"
#include "tovra/bluez_rig/rig.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
namespace rig = tovra::bluez_rig;
using namespace tovra_window_test;

constexpr const char* headset_address = "00:1B:66:70:03:01";
constexpr const char* headset_name = "Tovra HQZ70.3";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Waits until the page has loaded with its internals; the driver may refuse scripts while the
// first navigation is still under way.
bool page_loaded(WebDriver& driver, const std::string& also = "true") {
    return page_wait([&] {
        try {
            return driver
                .run(
                    "done(!!window.__TOVRA_INTERNALS__ && document.readyState === 'complete' && (" +
                    also + "))")
                .get<bool>();
        } catch (const std::exception&) {
            return false;
        }
    });
}

// Loads the page again as a user who chose English and accepted the terms before.
bool reload_as_returning_user(WebDriver& driver) {
    driver.run(
        "window.__first_load = true; localStorage.setItem('tovra.locale', 'en');"
        "localStorage.setItem('tovra.eula_accepted', '1'); done(true);");
    driver.refresh();
    return page_loaded(driver, "!window.__first_load");
}

// A private HOME and XDG folders in `dir`, so the application starts with nothing of the user's.
fs::path private_home(const fs::path& dir) {
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return dir;
}

// Processes of `program` started with HOME set to `home` (the ones this test launched).
std::vector<int> processes_of(const fs::path& program, const fs::path& home) {
    std::vector<int> found;
    std::error_code ec;
    const auto target = fs::canonical(program, ec);
    for (const auto& item : fs::directory_iterator("/proc", ec)) {
        const auto name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code e2;
        if (fs::read_symlink(item.path() / "exe", e2) != target || e2) continue;
        std::ifstream in(item.path() / "environ", std::ios::binary);
        const std::string environ_text{std::istreambuf_iterator<char>(in), {}};
        const std::string entry = "HOME=" + home.string() + '\0';
        if (!environ_text.starts_with(entry) &&
            environ_text.find('\0' + entry) == std::string::npos)
            continue;
        found.push_back(std::stoi(name));
    }
    return found;
}

TEST(Automation, OnlyTheTestProgramLetsAWebDriverIn) {
    tovra::test_support::TempDir folder("tovra_road_automation");
    const auto dir = private_home(folder.path);
    const fs::path app = env("TOVRA_APP");
    ASSERT_TRUE(fs::exists(app)) << app;

    // The test program, with the application's own start-up, is driven, and its page knows it.
    const auto asked = std::chrono::steady_clock::now();
    {
        WebDriver probe(env("TOVRA_WINDOW_PROBE"), dir / "probe-driver.log");
        ASSERT_TRUE(page_loaded(probe));
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(probe.run("done(navigator.webdriver === true)"), true);
        auto state = probe.invoke("probe_window_state");
        ASSERT_TRUE(state.contains("ok")) << state.dump();
        const int pid = state["ok"]["pid"].get<int>();
        try {
            probe.run("window.__TOVRA_INTERNALS__.invoke('probe_exit', {code: 0}); done(true);");
        } catch (const std::exception&) {
            // the application may be gone before the driver has the script's answer
        }
        if (!process_ended(pid, 10s)) ::kill(pid, SIGKILL);

        // The shipped application, launched by the driver with "--automation" all the same, runs
        // but never hands the driver its window, however long the driver waits (several times
        // what the test program needed).
        const auto limit = std::max<std::chrono::seconds>(
            15s, std::chrono::duration_cast<std::chrono::seconds>(took * 4) + 1s);
        std::string why;
        std::vector<int> running;
        std::thread watch([&] {
            page_wait([&] { return !(running = processes_of(app, dir / "home")).empty(); }, limit);
        });
        try {
            WebDriver shipped(app, dir / "shipped-driver.log", limit);
        } catch (const std::exception& e) {
            why = e.what();
        }
        watch.join();
        EXPECT_FALSE(why.empty()) << "a WebDriver session started on the shipped application";
        EXPECT_FALSE(running.empty()) << "the shipped application did not start: " << why;
    }
    // Whatever the driver left running goes, or a later launch would find it as the first instance.
    for (int pid : processes_of(app, dir / "home")) ::kill(pid, SIGKILL);
    EXPECT_TRUE(page_wait([&] { return processes_of(app, dir / "home").empty(); }, 5s));
    if (::testing::Test::HasFailure()) folder.keep();
}

class Road : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = private_home(folder_.path);
        ASSERT_FALSE(env("TOVRA_ROAD_SCREENSHOTS").empty());
        shots_ = fs::path(env("TOVRA_ROAD_SCREENSHOTS")) / shots_subfolder_;
        fs::create_directories(shots_);
        for (const auto& old : fs::directory_iterator(shots_))
            if (old.path().extension() == ".png") fs::remove(old.path());

        auto started = rig::Rig::start();  // also points DBUS_SYSTEM_BUS_ADDRESS at its bus
        ASSERT_TRUE(started) << started.error();
        rig_ = std::move(*started);
        rig_->add_adapter("hci0", true);
        rig_->add_device("hci0", headset_address, rig::DeviceProps::alias(headset_name));
        trace_ = dir_ / "trace.txt";
        state_file_ = dir_ / "headset.json";
        rig_->set_simulator(headset_address,
                            {env("TOVRA_HEADSET_SIM"), "--model", "hqz703", "--trace",
                             trace_.string(), "--state", state_file_.string()});

        driver_ = std::make_unique<WebDriver>(env("TOVRA_WINDOW_PROBE"), dir_ / "driver.log");
        ASSERT_TRUE(page_loaded(*driver_)) << "the page did not load";
        auto state = driver_->invoke("probe_window_state");
        ASSERT_TRUE(state.contains("ok")) << state.dump();
        app_pid_ = state["ok"]["pid"].get<int>();
    }

    void TearDown() override {
        if (HasFailure() && driver_) {
            try {
                shot("failure");
            } catch (const std::exception&) {
            }
        }
        driver_.reset();
        if (app_pid_ > 0 && !process_ended(app_pid_, 0ms)) ::kill(app_pid_, SIGKILL);
        rig_.reset();
        if (HasFailure()) folder_.keep();
    }

    // Keeps a screenshot of the window as <step>.png, once the page has settled: fonts and
    // pictures loaded, transitions over and a frame painted after them.
    void shot(const std::string& step) {
        driver_->run(R"(
            const busy = () => document.getAnimations().some((a) => a.playState === 'running' &&
                a.effect?.getComputedTiming().iterations !== Infinity);
            const loading = () => [...document.images].some((i) => !i.complete);
            const until = performance.now() + 3000;
            document.fonts.ready.then(async () => {
                while ((busy() || loading()) && performance.now() < until) await new Promise((r) => setTimeout(r, 50));
                requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
            });)");
        const auto png = driver_->screenshot();
        ASSERT_GT(png.size(), 8u);
        EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
        std::ofstream(shots_ / (step + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()),
                   static_cast<std::streamsize>(png.size()));
    }

    // Text of the first element matching `css`, null while there is none.
    json text_of(const std::string& css) {
        return driver_->run(
            "const e = document.querySelector(arguments[0]); done(e ? e.textContent.trim() : "
            "null);",
            {css});
    }
    json attribute_of(const std::string& css, const std::string& name) {
        return driver_->run(
            "const e = document.querySelector(arguments[0]); done(e ? e.getAttribute(arguments[1]) "
            ": null);",
            {css, name});
    }
    bool shown(const std::string& css) { return driver_->find(css).has_value(); }
    // Waits for an element and clicks it as a user would.
    ::testing::AssertionResult click(const std::string& css) {
        if (!page_wait([&] { return driver_->click_at(css); }))
            return ::testing::AssertionFailure() << "nothing to click at " << css;
        return ::testing::AssertionSuccess();
    }

    // The simulator's packet trace, one line per packet it received.
    std::vector<std::string> trace() {
        std::ifstream in(trace_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool traced(const std::string& line) {
        const auto lines = trace();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The session's view of the headset, as the page gets it.
    json device_state() {
        auto reply = driver_->invoke("get_device_snapshot");
        return reply.contains("ok") ? reply["ok"]["state"] : json();
    }
    // The simulator's settings, null before it wrote them.
    json headset() {
        std::ifstream in(state_file_);
        auto parsed = json::parse(in, nullptr, false);
        return parsed.is_discarded() ? json() : parsed;
    }

    tovra::test_support::TempDir folder_{"tovra_road"};
    fs::path dir_, shots_, trace_, state_file_;
    std::string shots_subfolder_;  // a road of its own keeps its pictures apart
    std::unique_ptr<rig::Rig> rig_;
    std::unique_ptr<WebDriver> driver_;
    int app_pid_ = -1;
};

TEST_F(Road, SearchConnectLabEqualiserNoiseControlAndBack) {
    // First start: the language and terms pages are answered as a user who did so before would
    // have them stored; the page then opens on the search screen.
    ASSERT_TRUE(reload_as_returning_user(*driver_)) << "the page did not load again";

    // Search: the paired headset is listed by its name and can be connected.
    const std::string card_js =
        "const c = [...document.querySelectorAll('[data-screen=discovery] [data-device]')]"
        ".find((e) => e.querySelector('.name')?.textContent.trim() === arguments[0]);";
    std::string device;
    ASSERT_TRUE(page_wait([&] {
        auto id =
            driver_->run(card_js +
                             "done(c && c.querySelector('[data-action=connect]:not([disabled])') ? "
                             "c.dataset.device : null);",
                         {headset_name});
        if (id.is_string()) device = id.get<std::string>();
        return !device.empty();
    })) << "the search did not list "
        << headset_name;
    const std::string card = "[data-screen=discovery] [data-device=\"" + device + "\"]";
    EXPECT_EQ(text_of("[data-field=count]"), "1 device");
    EXPECT_EQ(driver_->run(card_js + "done(c.textContent.includes('Paired · not connected'))",
                           {headset_name}),
              true);
    shot("1-search");

    // Connect: the lab opens with the battery and firmware the simulator reports.
    ASSERT_TRUE(click(card + " [data-action=connect]"));
    ASSERT_TRUE(page_wait([&] {
        return shown("[data-page=lab]") && text_of("[data-field=connection]") == "Connected";
    })) << "the lab did not open with a ready session: "
        << text_of("body").dump();
    const json sim = headset();
    ASSERT_TRUE(sim.is_object());
    const std::string battery = std::to_string(sim["batteryLevel"].get<int>()) + " %";
    const std::string firmware = "Firmware " + sim["appVersion"].get<std::string>();
    EXPECT_TRUE(page_wait([&] { return text_of("[data-field=battery]") == battery; }))
        << text_of("[data-field=battery]") << " instead of " << battery;
    EXPECT_TRUE(page_wait([&] { return text_of("[data-field=firmware]") == firmware; }))
        << text_of("[data-field=firmware]") << " instead of " << firmware;
    EXPECT_EQ(text_of("[data-field=name]"), headset_name);
    EXPECT_TRUE(traced("000a 0300")) << "the handshake opens with the legacy version request";
    shot("2-lab");

    // Equaliser: custom EQ on (set 63), then band 2 one step up: +0.5 dB is 30/60 dB on the wire,
    // a SET_USER_SET_GAINS for bands 2..2.
    ASSERT_TRUE(click("[data-section=eq]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-page=eq]"); }));
    ASSERT_EQ(attribute_of("[data-part=eq-graph-card] .toggle", "aria-pressed"), "false");
    ASSERT_TRUE(click("[data-part=eq-graph-card] .toggle"));
    EXPECT_TRUE(page_wait([&] { return headset()["eqSet"] == 63; }))
        << "custom EQ did not reach the headset";
    EXPECT_TRUE(traced("001d 0a03 3f"));
    EXPECT_TRUE(page_wait([&] { return device_state()["eq"]["selected"] == 63; }))
        << "the headset's report did not arrive";
    const std::string band = "[data-part=eq-graph] [data-band=\"2\"]";
    ASSERT_TRUE(page_wait([&] { return attribute_of(band, "aria-disabled") == "false"; }))
        << "the graph stayed disabled";
    EXPECT_EQ(attribute_of(band, "aria-valuenow"), "0");
    auto band_element = driver_->find(band);
    ASSERT_TRUE(band_element);
    driver_->send_keys(*band_element, std::string(key::up));
    EXPECT_TRUE(page_wait([&] { return traced("001d 0a06 0202001e"); }))
        << "no SET_USER_SET_GAINS for band 2 at +0.5 dB";
    EXPECT_TRUE(page_wait([&] {
        const auto bands = device_state()["eq"]["bands"];
        return bands.size() > 2 && bands[2]["gainDb"] == 0.5;
    })) << "the headset's new band gain did not come back to the session";
    EXPECT_EQ(attribute_of(band, "aria-valuenow"), "0.5");
    for (const auto& line : trace())
        EXPECT_FALSE(line.starts_with("001d 0a06 ") && line != "001d 0a06 0202001e")
            << "unasked gain write " << line;
    shot("3-equaliser");

    // Noise control: from noise cancelling (mode 1) to transparency (SET_MODE 2).
    ASSERT_TRUE(click("[data-section=lab]"));
    const std::string checked = "[data-part=noise-control] [aria-checked=true]";
    ASSERT_TRUE(page_wait([&] { return attribute_of(checked, "data-mode") == "anc"; }));
    ASSERT_EQ(headset()["currentMode"], 1);
    ASSERT_TRUE(click("[data-part=noise-control] [data-mode=transparency]"));
    EXPECT_TRUE(page_wait([&] { return headset()["currentMode"] == 2; }))
        << "the simulator stayed in mode 1";
    EXPECT_TRUE(traced("001d 1004 02"));
    EXPECT_EQ(headset()["acState"], 1);
    EXPECT_TRUE(page_wait([&] { return device_state()["anc"]["mode"] == 2; }));
    EXPECT_TRUE(page_wait([&] { return attribute_of(checked, "data-mode") == "transparency"; }));
    EXPECT_TRUE(page_wait([&] { return shown("[data-part=transparency-level]"); }));
    shot("4-noise-control");

    // Rename: the headset keeps the new prefix and reports it; the lab shows the new name.
    ASSERT_TRUE(click("[data-row=name]:not([disabled])"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-dialog=device-name]"); }));
    const auto field = driver_->find(".dlg-field input");
    ASSERT_TRUE(field.has_value());
    driver_->run(
        "const i = document.querySelector('.dlg-field input'); i.value = '';"
        "i.dispatchEvent(new Event('input', {bubbles: true})); done(true);");
    driver_->send_keys(*field, "Desk");
    ASSERT_TRUE(click("[data-action=save-name]:not([disabled])"));
    EXPECT_TRUE(page_wait([&] { return headset()["btName"] == "Desk HQZ70.3"; }))
        << "the simulator kept " << headset()["btName"];
    EXPECT_TRUE(page_wait([&] { return text_of("[data-field=name]") == "Desk HQZ70.3"; }))
        << text_of("[data-field=name]") << " on the screen";
    EXPECT_TRUE(page_wait([&] { return device_state()["name"]["prefix"] == "Desk"; }));
    shot("5-renamed");

    // Disconnect: back, confirm, and the search lists the headset again, not connected.
    ASSERT_EQ(processes_of(env("TOVRA_HEADSET_SIM"), dir_ / "home").size(), 1u)
        << "one simulator serves the link";
    ASSERT_TRUE(click("[data-action=back]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-action=disconnect]"); }));
    shot("5-disconnect-confirm");
    ASSERT_TRUE(click("[data-action=disconnect]"));
    EXPECT_TRUE(page_wait([&] {
        return shown(card + " [data-action=connect]:not([disabled])") &&
               text_of(card + " .name") == headset_name;
    })) << "the search did not come back";
    EXPECT_FALSE(shown("[data-page=lab]"));
    EXPECT_FALSE(shown("[data-dialog=disconnected]")) << "an asked-for disconnect is no loss";
    // The link is closed: the simulator program ends with it.
    EXPECT_TRUE(page_wait([&] {
        return processes_of(env("TOVRA_HEADSET_SIM"), dir_ / "home").empty();
    })) << "the headset link stayed open";
    shot("6-search-again");
}

// The soundscape road: the catalogue host (the HTTPS host with its CA, handed to the catalogue
// client through the probe) serves the build's media and a catalogue with one track more than
// the shipped one; the player plays into a private PulseAudio null sink whose monitor is recorded.
class SoundscapeRoad : public Road {
  protected:
    SoundscapeRoad() { shots_subfolder_ = "soundscapes"; }

    void SetUp() override {
        serve_catalogue();
        ::setenv("TOVRA_SOUNDSCAPE_HOST", host_.base().c_str(), 1);
        ::setenv("TOVRA_PROBE_SOUNDSCAPE_CA", host_.ca_file().c_str(), 1);
        Road::SetUp();
    }
    void TearDown() override {
        Road::TearDown();
        ::unsetenv("TOVRA_SOUNDSCAPE_HOST");
        ::unsetenv("TOVRA_PROBE_SOUNDSCAPE_CA");
    }

    static std::string read_file(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Serves `bytes` at `path` and answers the catalogue's description of it.
    json asset(const std::string& path, const std::string& bytes) {
        host_.put(path, bytes);
        return {
            {"url", host_.base() + path}, {"bytes", bytes.size()}, {"sha256", sha256_hex(bytes)}};
    }

    void serve_catalogue() {
        const fs::path media = TOVRA_SOUNDSCAPE_MEDIA_DIR;
        for (const char* id : {"rain_and_thunder", "rethymno"})
            host_.put(std::string("/v1/") + id + ".m4a",
                      read_file(media / "v1" / (std::string(id) + ".m4a")));
        json tracks = json::array();
        auto track = [&](const std::string& id, const std::string& title,
                         const std::string& audio_of, const std::string& art_of) {
            tracks.push_back(
                {{"id", id},
                 {"title", title},
                 {"audio",
                  asset("/v1/" + id + ".m4a", read_file(media / "v1" / (audio_of + ".m4a")))},
                 {"artwork", asset("/v1/artwork/" + id + ".jpg",
                                   read_file(media / "v1/artwork" / (art_of + ".jpg")))}});
        };
        track("pre_jazz_fest", "Morning at Jazz Festival", "pre_jazz_fest", "pre_jazz_fest");
        track("kuolontahti_atmos", "Service Corridor of Deathstar", "kuolontahti_atmos",
              "kuolontahti_atmos");
        track("one_drone_to_rule", "One Drone", "one_drone_to_rule", "one_drone_to_rule");
        track(new_id, new_title, "rethymno", "pre_jazz_fest");
        host_.put("/soundscapes-manifest.json", json{{"version", 1}, {"tracks", tracks}}.dump());
    }

    // Loudest sample of a recording's second half (its first half may still hold what the
    // sink had before).
    static float peak_of_tail(const std::vector<float>& samples) {
        float peak = 0;
        for (std::size_t i = samples.size() / 2; i < samples.size(); ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        return peak;
    }
    // Records the sink's monitor until it holds about `seconds` of sound.
    std::vector<float> record(double seconds) {
        tovra::audio_rig::PulseServer::Recording rec(pulse_, dir_ / "monitor.raw");
        EXPECT_TRUE(rec.started());
        const auto want = static_cast<std::uint64_t>(seconds * pulse_.rate()) * 2 * sizeof(float);
        EXPECT_TRUE(page_wait([&] { return rec.bytes() >= want; }));
        return rec.stop();
    }
    bool playing(const std::string& id) {
        return shown("[data-track=\"" + id + "\"] [data-action=row].on");
    }

    static constexpr const char* new_id = "harbour_nights";
    static constexpr const char* new_title = "Harbour at Night";
    tovra::https_host::Host host_;
    tovra::audio_rig::PulseServer pulse_;
    tovra::audio_rig::AlsaConfig alsa_{tovra::audio_rig::AlsaConfig::pulse(pulse_.server())};
};

TEST_F(SoundscapeRoad, AnnouncedTrackListDownloadPlayPauseNextAndDelete) {
    ASSERT_TRUE(reload_as_returning_user(*driver_)) << "the page did not load again";

    // The tabs need a headset: connect the simulated one.
    std::string device;
    ASSERT_TRUE(page_wait([&] {
        auto id = driver_->run(
            "const c = document.querySelector('[data-screen=discovery] [data-device]');"
            "done(c && c.querySelector('[data-action=connect]:not([disabled])') ? c.dataset.device "
            ": null);");
        if (id.is_string()) device = id.get<std::string>();
        return !device.empty();
    })) << "the search did not list the headset";
    ASSERT_TRUE(click("[data-device=\"" + device + "\"] [data-action=connect]"));

    // The catalogue fetched at start-up brings one track the marks do not know: it is announced.
    ASSERT_TRUE(page_wait([&] { return shown("[data-dialog=sound-new]"); }))
        << "no announcement: " << text_of("body").dump();
    const auto message = text_of("[data-dialog=sound-new] [data-field=message]");
    ASSERT_TRUE(message.is_string());
    EXPECT_TRUE(message.get<std::string>().starts_with(std::string(new_title) + " (") &&
                message.get<std::string>().ends_with(" kB) is ready to download."))
        << message;
    EXPECT_TRUE(host_.requests("/v1/artwork/" + std::string(new_id) + ".jpg") >= 1)
        << "the new track's artwork was not fetched";
    shot("sound-1-announced");

    // Listen opens the tab; it plays the announced track once downloaded.
    ASSERT_TRUE(click("[data-dialog=sound-new] [data-action=listen]"));
    ASSERT_TRUE(page_wait([&] { return shown("[data-page=sound]"); }));
    const json ids = driver_->run(
        "done([...document.querySelectorAll('[data-track]')].map((e) => e.dataset.track))");
    EXPECT_EQ(ids, json({"rain_and_thunder", "rethymno", "pre_jazz_fest", "kuolontahti_atmos",
                         "one_drone_to_rule", new_id}));
    EXPECT_TRUE(page_wait([&] { return playing(new_id); })) << "the announced track did not play";
    // Announced once: the marks file keeps it, and the dialog does not come back.
    const auto announced = [&] {
        for (const auto& f : fs::recursive_directory_iterator(dir_ / "data"))
            if (f.path().filename() == "soundscape-marks.json") {
                auto marks = json::parse(read_file(f.path()), nullptr, false);
                if (marks.is_object() && marks["announced"].is_array())
                    for (const auto& id : marks["announced"])
                        if (id == new_id) return true;
            }
        return false;
    };
    EXPECT_TRUE(page_wait(announced)) << "the new track was not marked announced";
    EXPECT_FALSE(shown("[data-dialog=sound-new]"));
    shot("sound-2-tab");

    // An undownloaded track: the ring while the host holds the file, then it plays.
    host_.hold(true);
    ASSERT_TRUE(click("[data-track=rain_and_thunder] [data-action=row]"));
    EXPECT_TRUE(
        page_wait([&] { return shown("[data-track=rain_and_thunder] [role=progressbar]"); }));
    EXPECT_TRUE(shown(".main [role=progressbar]"));
    shot("sound-3-downloading");
    host_.hold(false);
    ASSERT_TRUE(page_wait([&] { return playing("rain_and_thunder"); })) << "it did not play";
    EXPECT_FALSE(shown("[data-track=rain_and_thunder] [role=progressbar]"));

    // The position advances, and the sink hears it.
    const auto position = [&] { return attribute_of("[data-field=seek]", "aria-valuetext"); };
    const auto first = position();
    EXPECT_TRUE(page_wait([&] { return position() != first && position() != "00:00"; }))
        << "the position stayed at " << first;
    const auto loud = record(1.0);
    EXPECT_GT(peak_of_tail(loud), 0.05f) << "the sink heard no sound while playing";
    shot("sound-4-playing");

    // Pause: the main control turns to Play and the sink goes silent.
    ASSERT_TRUE(click("[data-action=main]"));
    ASSERT_TRUE(page_wait([&] { return !playing("rain_and_thunder"); }));
    const auto quiet = record(1.0);
    EXPECT_LT(peak_of_tail(quiet), 1e-4f) << "sound after Pause";
    shot("sound-5-paused");

    // Next: the following track (not yet downloaded) arrives and plays.
    ASSERT_TRUE(click("[data-action=next]"));
    EXPECT_TRUE(page_wait([&] { return playing("rethymno"); })) << "Next did not play rethymno";
    shot("sound-6-next");

    EXPECT_FALSE(shown("[data-dialog=sound-new]")) << "announced again";

    // Settings: the downloads' size, then Delete empties the cache.
    ASSERT_TRUE(click("[data-action=settings]"));
    ASSERT_TRUE(page_wait([&] {
        const auto t = text_of("[data-row=soundscapes] [data-field=storage]");
        return t.is_string() && t.get<std::string>().ends_with(" on this computer");
    })) << text_of("[data-row=soundscapes]");
    shot("sound-7-storage");
    ASSERT_TRUE(click("[data-action=delete-downloads]:not([disabled])"));
    ASSERT_TRUE(click("[data-action=confirm-delete]"));
    EXPECT_TRUE(page_wait([&] {
        return text_of("[data-row=soundscapes] [data-field=storage]") == "Nothing downloaded yet";
    })) << text_of("[data-row=soundscapes]");
    EXPECT_TRUE(page_wait([&] { return shown("[data-action=delete-downloads][disabled]"); }));
    std::size_t left = 0;
    for (const auto& f : fs::recursive_directory_iterator(dir_ / "cache"))
        left += f.path().extension() == ".m4a";
    EXPECT_EQ(left, 0u) << "downloads left in the cache";
    shot("sound-8-deleted");
}

}  // namespace
