// The dongle firmware check and update through the dispatcher: simulated dongles behind the real
// HID seam (their update collection played by the update engine's responder, rebooting as a
// dongle does), the real watcher and control sessions, signed manifests and images on the HTTPS
// host and in a built-in folder, and systemd-inhibit against logind's stand-in. Durations are
// shrunk; every wait is on a condition.

#include "dongle_update/update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "commands/table.hpp"
#include "dongle/backend.hpp"
#include "dongle/commands.hpp"
#include "dongle/firmware_source.hpp"
#include "dongle/service.hpp"
#include "dongle_update/commands.hpp"
#include "tovra/bluez_rig/logind.hpp"
#include "tovra/dongle_dfu/frame.hpp"
#include "tovra/dongle_firmware/test_keys.hpp"
#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_sim/control.hpp"
#include "tovra/dongle_sim/update.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::dongle_update {
namespace {

namespace fw = tovra::dongle_firmware;
namespace hid = tovra::dongle_hid;
namespace sim = tovra::dongle_sim;
namespace wire = tovra::dongle_sim::wire;
namespace keys = tovra::dongle_firmware::test_keys;
namespace rt = tovra::rt;
namespace dfu = tovra::dongle_dfu;
namespace ipc = dongle::ipc;
using namespace std::chrono_literals;
using nlohmann::json;
using tovra::dongle_sim::Collection;
using tovra::test_support::wait_until;

// Two serials with distinct device ids, so two dongles can be attached side by side.
const std::string serial_a = "MD01-0A1B2C3D4E5F";
const std::string serial_b = "MD01-1B2C3D4E5F60";
// Host path of the manifest; its signature is served at the same path plus ".sig".
const std::string host_manifest = "/mosker-dongle/firmware-manifest.json";

// Dereferences unchecked: only serials the HID code accepts may be passed.
DeviceId id_of(const std::string& serial) {
    return *hid::device_id_from_serial(serial);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string text_of(const std::vector<std::uint8_t>& b) {
    return {b.begin(), b.end()};
}

// An image of n bytes that differs from any other image of the same size.
std::string image_bytes(std::size_t n, char seed = 'a') {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7) % 23);
    return out;
}

struct ReleaseSpec {
    std::string version;
    std::string from;
    std::string image;
};

std::string path_of(const ReleaseSpec& r) {
    return "mosker-dongle/fw/" + r.version + ".bin";
}

// One release per spec, each with a single package from r.from; its hash and size come from the
// image, so an image published unchanged matches.
std::string manifest_of(const std::vector<ReleaseSpec>& releases) {
    json doc{{"schema", 1}, {"model", "mosker-dongle"}, {"releases", json::array()}};
    for (const auto& r : releases) {
        doc["releases"].push_back({{"version", r.version},
                                   {"build_id", "b-" + r.version},
                                   {"channel", "production"},
                                   {"packages",
                                    {{{"from", {r.from}},
                                      {"trust_anchor", "adk_reference"},
                                      {"path", path_of(r)},
                                      {"sha256", fw::sha256_hex(bytes_of(r.image))},
                                      {"size", r.image.size()}}}}});
    }
    return doc.dump();
}

// Signed with the test private key; SetUp installs the matching public key, so anything signed
// here verifies.
std::string signature_of(const std::string& data) {
    return text_of(keys::sign(bytes_of(data), keys::signing_private_pem()));
}

// The built-in folder, counting its reads.
class CountingBundle final : public dongle::BundleSource {
  public:
    explicit CountingBundle(std::filesystem::path dir) : dir_(dir) {}
    std::optional<std::vector<std::uint8_t>> read(std::string_view name) const override {
        // Counted so a test can prove no bundle file was read.
        ++reads;
        return dir_.read(name);
    }
    mutable std::atomic<int> reads{0};

  private:
    dongle::DirBundle dir_;
};

// The shell's sink; armed, it fails on the update's first phase as faulty code would.
class FaultySink final : public dongle::EventSink {
  public:
    explicit FaultySink(tovra::shell::AppHandle& app) : inner_(app) {}
    void emit(ipc::AppEvent event) override {
        // Throws only when armed and only for a phase event; every other event still reaches the
        // shell.
        if (armed.load() && std::holds_alternative<ipc::PhaseEvent>(event)) {
            throw std::runtime_error("sink broke");
        }
        inner_.emit(std::move(event));
    }
    std::atomic<bool> armed{false};

  private:
    dongle::ShellEventSink inner_;
};

json reply_json(const tovra::shell::Reply& r) {
    // A refusal body is already JSON; a success body is text and is parsed.
    if (r.kind == tovra::shell::Reply::Kind::refusal) return r.body;
    return json::parse(r.body);
}

// Dongle 3.7 with the control session's full version 3.7.0; 3.7.1 replaces it (a patch-only
// update, which the dongle's version answer cannot tell apart).
class Rig : public ::testing::Test {
  protected:
    void SetUp() override {
        tovra::log::Options o;
        // Debug records are kept and the console is off, so logged() can find them.
        o.filter = *tovra::log::Filter::parse("tovra_app_lib=debug");
        o.console = false;
        (void)tovra::log::install(std::move(o));
        auto started = tovra::bluez_rig::Logind::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        logind = std::move(*started);

        // Installed globally and reset in TearDown, since the commands read them through
        // installed_options().
        UpdateOptions u;
        u.manifest_limit = 10s;
        u.readback_deadline = 2s;
        u.readback_pause = 50ms;
        u.driver.reopen_tick = 20ms;
        u.driver.retry_pause = 300ms;
        install_options(u);

        bundle = std::make_shared<CountingBundle>(bundle_dir.path);
        firmware_service = std::make_shared<dongle::FirmwareService>();
        firmware_service->key = *fw::public_key_from_der(keys::signing_public_der());
        firmware_service->bundle = bundle;
        dongle::FirmwareHostSettings settings;
        settings.base = host.base() + "/";
        settings.ca_file = host.ca_file();
        firmware_service->fetcher = *dongle::HttpFetcher::create(app.runtime(), "1.5.0", settings);

        backend = *dongle::HidBackend::create(simulator_ptr);
        dongle::ServiceOptions options;
        options.pause = 20ms;
        options.restart_after = 300ms;
        // Long control timings, so sessions do not time out while the simulated dongles are slow.
        options.timings = {5s, 5s, 5s, 5s};
        options.query.silence = 3s;
        // The faulty sink wraps the app, so events still reach app.payloads unless it is armed.
        sink = std::make_shared<FaultySink>(app);
        service = std::make_shared<DongleService>(app.runtime(), backend, sink, firmware_service,
                                                  options);
        app.manage(service);
        dongle::register_commands(table);
        dongle_update::register_commands(table);
    }

    void TearDown() override {
        // A running update ends first (abort), then the watcher, then the sessions.
        if (service) {
            (void)abort_upgrade(*service);
            EXPECT_TRUE(wait_until([&] { return !service->upgrade_active(); }, 30s));
        }
        if (watcher) {
            watcher->abort();
            (void)app.runtime().block_on(watcher->join());
        }
        // Every plugged id is stopped, control or not; stop_control also clears the service's
        // per-id entries.
        for (const auto& id : known) (void)app.runtime().block_on(service->stop_control(id));
        app.shutdown_runtime();
        install_options({});
    }

    int plug(const std::string& serial, tovra::testing::DfuScript script = {},
             bool control = true) {
        // Each plug gets an update responder; dongles with a control collection also get a control
        // dongle reporting 3.7.0.
        const int d = simulator.plug({.serial = serial, .control = control});
        known.push_back(id_of(serial));
        if (control) {
            controls.push_back(std::make_unique<sim::ControlDongle>(simulator, d));
            wire::InfoRecord info;
            info.firmware = {3, 7, 0};
            info.channel = 2;
            controls.back()->set_info(info);
        }
        updates.push_back(
            std::make_unique<sim::UpdateDongle>(simulator, d, std::move(script), true));
        return d;
    }
    // The watcher loops until TearDown aborts and joins it.
    void watch() { watcher.emplace(app.runtime().spawn(service->run_watcher())); }
    // One attach pass, without the watcher's loop.
    void attach_once() { (void)app.runtime().block_on(service->poll_once()); }
    bool has_live_version(const DeviceId& id) {
        auto live = service->live_of(id);
        return live && live->firmware_version;
    }

    void publish(const std::string& manifest) {
        host.put(host_manifest, manifest);
        host.put(host_manifest + ".sig", signature_of(manifest));
    }
    void publish_image(const ReleaseSpec& r) {
        host.put("/" + path_of(r), r.image);
        host.put("/" + path_of(r) + ".sig", signature_of(r.image));
    }
    void write_bundle(const std::string& name, const std::string& data) {
        const auto file = bundle_dir.path / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << data;
    }
    void bundle_manifest(const std::string& manifest) {
        write_bundle(std::string(fw::manifest_name), manifest);
        write_bundle(std::string(fw::manifest_name) + ".sig", signature_of(manifest));
    }
    void bundle_image(const ReleaseSpec& r, bool corrupt = false) {
        std::string data = r.image;
        if (corrupt) data[0] = static_cast<char>(data[0] ^ 1);
        write_bundle(path_of(r), data);
        write_bundle(path_of(r) + ".sig", signature_of(data));
    }

    tovra::shell::Reply call_raw(std::string name, json args) {
        // The resolver fulfils the promise from whatever thread answers; the wait is capped at 60
        // s so a hang fails the test.
        auto promise = std::make_shared<std::promise<tovra::shell::Reply>>();
        auto future = promise->get_future();
        tovra::shell::Invoke invoke{std::move(name), std::move(args),
                                    tovra::shell::Resolver([promise](tovra::shell::Reply r) {
                                        promise->set_value(std::move(r));
                                    })};
        // Dispatch must accept the command name and arguments.
        EXPECT_TRUE(commands::dispatch(table, app, invoke));
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
        return future.get();
    }
    json call(std::string name, json args = json::object()) {
        return reply_json(call_raw(std::move(name), std::move(args)));
    }
    json check(const DeviceId& id) {
        return call("dongle_check_firmware", {{"device_id", id.to_string()}});
    }
    json start(const DeviceId& id) {
        return call("dongle_start_upgrade", {{"device_id", id.to_string()}});
    }

    std::size_t count(std::string_view event) const { return app.payloads(event).size(); }
    std::vector<std::string> upgrade_events() const {
        std::vector<std::string> out;
        for (const auto& e : app.events()) {
            // Keeps update events and the attached and detached events, as "name payload" text
            // without the scheme.
            if (e.name.rfind("dongle_upgrade://", 0) == 0 || e.name.rfind("dongle://a", 0) == 0 ||
                e.name.rfind("dongle://d", 0) == 0) {
                out.push_back(e.name.substr(e.name.find("//") + 2) + " " + e.payload.dump());
            }
        }
        return out;
    }
    // The final state event, once there is one.
    std::optional<json> final_state() const {
        // The first state event other than running is the final one.
        for (const auto& p : app.payloads("dongle_upgrade://state")) {
            if (p["state"] != "running") return p;
        }
        return std::nullopt;
    }
    json wait_final() {
        EXPECT_TRUE(wait_until([&] { return final_state().has_value(); }, 60s));
        return final_state().value_or(json());
    }
    std::vector<tovra::log::Record> logged(std::string_view text) const {
        return log.matching(text);
    }

    std::unique_ptr<tovra::bluez_rig::Logind> logind;
    tovra::https_host::Host host;
    tovra::test_support::TempDir bundle_dir;
    std::shared_ptr<CountingBundle> bundle;
    std::shared_ptr<dongle::FirmwareService> firmware_service;
    std::shared_ptr<sim::Simulator> simulator_ptr = std::make_shared<sim::Simulator>();
    sim::Simulator& simulator = *simulator_ptr;
    tovra::log::Capture log;
    tovra::test_support::FakeApp app;
    std::shared_ptr<dongle::DongleBackend> backend;
    std::shared_ptr<FaultySink> sink;
    std::shared_ptr<DongleService> service;
    commands::Table table;
    std::vector<std::unique_ptr<sim::ControlDongle>> controls;
    std::vector<std::unique_ptr<sim::UpdateDongle>> updates;
    std::vector<DeviceId> known;
    std::optional<rt::JoinHandle<void>> watcher;
};

// A patch from 3.7 to 3.7.1, and a minor update from 3.7 to 3.8.0 with a different image.
const ReleaseSpec patch{"3.7.1", "3.7", image_bytes(9000)};
const ReleaseSpec minor_up{"3.8.0", "3.7", image_bytes(5000, 'k')};

TEST(Forwarder, ProgressAtMostOncePerWholePercent) {
    struct Recorder final : dongle::EventSink {
        void emit(ipc::AppEvent e) override {
            if (auto* p = std::get_if<ipc::Progress>(&e)) sent.emplace_back(p->sent, p->total);
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sent;
    };
    auto recorder = std::make_shared<Recorder>();
    Forwarder f(recorder);
    // 1000 of 200000 is 0.5 percent, shown as 0.
    f.progress(1000, 200000);              // 0 %: the first always goes
    // 0.75 percent is still 0, so nothing is sent.
    f.progress(1500, 200000);              // 0 % again
    f.progress(2000, 200000);              // 1 %
    // Both values at the 32-bit maximum give 100 percent; sent times 100 would not fit in 32 bits.
    f.progress(0xFFFFFFFFu, 0xFFFFFFFFu);  // 100 %, no overflow
    // Counts as 100 percent, the same as the last one sent, so it is dropped.
    f.progress(0, 0);                      // total 0 counts as 100 %
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> want{
        {1000, 200000}, {2000, 200000}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    EXPECT_EQ(recorder->sent, want);

    // A fresh forwarder sends its first report even when the total is 0.
    auto fresh = std::make_shared<Recorder>();
    Forwarder g(fresh);
    g.progress(0, 0);
    EXPECT_EQ(fresh->sent.size(), 1U);
}

TEST_F(Rig, CheckRefusals) {
    const DeviceId a = id_of(serial_a);
    auto silent = tovra::testing::DfuScript{};
    // The version request goes unanswered, so the attach stores no firmware.
    silent.rules.push_back(tovra::testing::DfuRule::silence(dfu::op::VERSION_REQ, 0));
    plug(serial_a, silent, false);
    attach_once();
    ASSERT_FALSE(service->lock()->attached.at(a).firmware);

    EXPECT_EQ(call("dongle_check_firmware", {{"device_id", "AA:BB"}}),
              (json{{"code", "invalid_argument"}, {"detail", "device_id: \"AA:BB\""}}));
    EXPECT_EQ(call("dongle_check_firmware", {{"device_id", "0a:1b:2c:3d:4e:60"}}),
              (json{{"code", "dongle_not_found"}, {"detail", "0A:1B:2C:3D:4E:60"}}));
    // The version must be read and the dongle does not answer.
    EXPECT_EQ(check(a), (json{{"code", "version_query_failed"}, {"detail", a.to_string()}}));
    // The failed query released the watch gate.
    EXPECT_FALSE(service->watch_gate().waiting());

    // An update of another dongle is running.
    service->lock()->running = dongle::Running{{}, id_of(serial_b)};
    EXPECT_EQ(check(a), (json{{"code", "upgrade_running"}, {"detail", nullptr}}));
    service->lock()->running.reset();
    // One log record for each of the four refusals above.
    EXPECT_EQ(logged("command failed").size(), 4U);
}

TEST_F(Rig, CheckOfAKnownVersionAsksNothingAndPlans) {
    const DeviceId a = id_of(serial_a);
    publish(manifest_of({patch}));
    plug(serial_a);
    watch();
    ASSERT_TRUE(wait_until([&] { return has_live_version(a); }));
    // Responder traffic so far; the check must add none.
    const int opens = static_cast<int>(updates[0]->responder().log().size());

    // Keys in their order, no "reason" key.
    EXPECT_EQ(call_raw("dongle_check_firmware", {{"device_id", a.to_string()}}).body,
              R"({"current":"3.7","latest":"3.7.1","decision":"update","source":"bucket"})");
    // The attach-time version served: nothing reached the update collection.
    EXPECT_EQ(static_cast<int>(updates[0]->responder().log().size()), opens);
    // An update decision records a plan, which start_upgrade requires.
    EXPECT_TRUE(service->lock()->planned.contains(a));
    const auto records = logged("firmware checked");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].field("device_id"), a.to_string());
    EXPECT_EQ(records[0].field("current"), "3.7");
    EXPECT_EQ(records[0].field("latest"), "3.7.1");
    EXPECT_EQ(records[0].field("decision"), "Update");
    EXPECT_EQ(records[0].field("reason"), "None");
    EXPECT_EQ(records[0].field("source"), "Bucket");
    EXPECT_EQ(logged("firmware manifest selected")[0].field("source"), "Bucket");

    // A later check that finds it up to date clears the plan.
    publish(manifest_of({{"3.7.0", "3.6", image_bytes(10)}}));
    EXPECT_EQ(check(a)["decision"], "up_to_date");
    EXPECT_FALSE(service->lock()->planned.contains(a));
    EXPECT_EQ(start(a),
              (json{{"code", "no_update_decision"},
                    {"detail", "last check of " + a.to_string() + " was not \"update\""}}));
}

TEST_F(Rig, ReattachEntryIsQueriedAgainUnderTheGate) {
    const DeviceId a = id_of(serial_a);
    plug(serial_a, {}, false);
    attach_once();
    ASSERT_EQ(count("dongle://attached"), 1U);
    {
        auto state = service->lock();
        // A reattach entry with its firmware cleared forces the check to query the dongle again.
        state->attached.at(a).reattach = true;
        state->attached.at(a).firmware.reset();
    }
    const auto queried = updates[0]->responder().opcodes_from_host();
    // While a watcher pass holds the gate, the re-query waits for it.
    auto gate = service->watch_gate().try_lock();
    ASSERT_TRUE(gate.has_value());
    auto pending = std::async(std::launch::async, [&] { return check(a); });
    ASSERT_TRUE(wait_until([&] { return service->watch_gate().waiting() == 1; }));
    // No request reached the dongle while the check waited.
    EXPECT_EQ(updates[0]->responder().opcodes_from_host(), queried);
    gate.reset();
    const json answer = pending.get();
    EXPECT_EQ(answer["current"], "3.7");
    // The re-query happened once the gate was free, and it published a second attach.
    EXPECT_EQ(updates[0]->responder().opcodes_from_host().size() > queried.size(), true);
    ASSERT_EQ(count("dongle://attached"), 2U);
    EXPECT_EQ(app.payloads("dongle://attached")[1]["firmware"],
              (json{{"kind", "version"}, {"major", 3}, {"minor", 7}}));
    EXPECT_FALSE(service->lock()->attached.at(a).reattach);
    EXPECT_TRUE(service->lock()->attached.at(a).firmware);
}

TEST_F(Rig, ManifestSources) {
    const DeviceId a = id_of(serial_a);
    plug(serial_a, {}, false);
    attach_once();
    bundle_manifest(manifest_of({minor_up}));

    // The host answers 404: the bundle serves.
    host.put_status(host_manifest, "404");
    json answer = check(a);
    EXPECT_EQ(answer["source"], "bundled");
    EXPECT_EQ(answer["decision"], "update");
    // The 404 is logged once as the host's manifest not being available.
    EXPECT_EQ(logged("bucket manifest not available").size(), 1U);

    // Both the same: the host's.
    publish(manifest_of({minor_up}));
    EXPECT_EQ(check(a)["source"], "bucket");

    // A host manifest with a bad signature is refused.
    host.put(host_manifest + ".sig", signature_of("something else"));
    // The host manifest is now signed over other data and fails verification.
    EXPECT_EQ(check(a)["source"], "bundled");
    EXPECT_EQ(logged("bucket manifest rejected").size(), 1U);

    // Slower than the limit.
    UpdateOptions u = installed_options();
    u.manifest_limit = 1s;
    install_options(u);
    publish(manifest_of({minor_up}));
    // The host holds its answers past the 1 s limit.
    host.hold(true);
    answer = check(a);
    host.hold(false);
    EXPECT_EQ(answer["source"], "bundled");
    const auto failures = logged("bucket manifest not available");
    ASSERT_EQ(failures.size(), 2U);
    EXPECT_EQ(failures[1].field("error"), "manifest fetch timed out after 1 s");
}

TEST_F(Rig, WithoutAKeyNothingIsReadAndNothingIsUpdatable) {
    const DeviceId a = id_of(serial_a);
    plug(serial_a, {}, false);
    attach_once();
    publish(manifest_of({minor_up}));
    bundle_manifest(manifest_of({minor_up}));
    firmware_service->key.reset();
    const int before = bundle->reads.load();
    EXPECT_EQ(
        call_raw("dongle_check_firmware", {{"device_id", a.to_string()}}).body,
        R"({"current":"3.7","latest":null,"decision":"not_updatable","reason":"no_firmware_available","source":"bundled"})");
    // Without a key neither the host nor the built-in folder is read.
    EXPECT_TRUE(host.request_lines().empty());
    EXPECT_EQ(bundle->reads.load(), before);
    EXPECT_EQ(logged("firmware public key not configured: no firmware can be verified").size(), 1U);
    EXPECT_EQ(logged("firmware checked")[0].field("reason"), "NoFirmwareAvailable");
}

TEST_F(Rig, ADongleAttachedAgainDuringTheCheckGetsNoPlan) {
    const DeviceId a = id_of(serial_a);
    publish(manifest_of({minor_up}));
    const int d = plug(serial_a, {}, false);
    watch();
    ASSERT_TRUE(wait_until([&] { return count("dongle://attached") == 1; }));
    host.hold(true);
    auto pending = std::async(std::launch::async, [&] { return check(a); });
    // The check is waiting for the held manifest when the dongle is unplugged and plugged back in.
    ASSERT_TRUE(host.wait_requests(host_manifest, 1));
    simulator.unplug(d);
    ASSERT_TRUE(wait_until([&] { return count("dongle://detached") == 1; }));
    simulator.replug(d);
    ASSERT_TRUE(wait_until([&] { return count("dongle://attached") == 2; }));
    host.hold(false);
    EXPECT_EQ(pending.get()["decision"], "update");
    // The re-attach gave the dongle a new generation, so the decision reached for the earlier
    // attach leaves no plan.
    EXPECT_FALSE(service->lock()->planned.contains(a));
    EXPECT_EQ(start(a)["code"], "no_update_decision");
}

TEST_F(Rig, StartRefusalsInTheirOrder) {
    const DeviceId a = id_of(serial_a);
    const DeviceId b = id_of(serial_b);
    std::atomic<bool> headset{false};
    service->set_other_upgrade([&] { return headset.load(); });
    publish(manifest_of({minor_up}));
    plug(serial_a, {}, false);
    // Listed and erased from attached below, so b can test refusals for a dongle the service does
    // not know.
    plug(serial_b, {}, false);  // listed by HID but never attached in the service
    attach_once();
    {
        auto state = service->lock();
        state->attached.erase(b);
    }
    // A tracked tunnel counts as a headset connection through b.
    auto tunnel_b = service->track_tunnel(b, *backend->open_reports(b, true));

    // b: every condition holds from the headset update down.
    headset = true;
    // Another firmware update in progress comes before the tunnel refusal.
    EXPECT_EQ(start(b), (json{{"code", "upgrade_running"}, {"detail", "headset firmware update"}}));
    headset = false;
    EXPECT_EQ(start(b), (json{{"code", "dongle_headset_connected"}, {"detail", b.to_string()}}));
    tunnel_b.reset();
    // With no tunnel left, b fails for not being attached.
    EXPECT_EQ(start(b), (json{{"code", "no_update_decision"},
                              {"detail", b.to_string() + " is not attached"}}));
    EXPECT_EQ(start(a),
              (json{{"code", "no_update_decision"},
                    {"detail", "last check of " + a.to_string() + " was not \"update\""}}));
    EXPECT_EQ(call("dongle_start_upgrade", {{"device_id", "AA:BB"}}),
              (json{{"code", "invalid_argument"}, {"detail", "device_id: \"AA:BB\""}}));

    // A tunnel refuses the start before the plan is taken.
    ASSERT_EQ(check(a)["decision"], "update");
    auto tunnel_a = service->open_tunnel(a);
    ASSERT_TRUE(tunnel_a.has_value());
    EXPECT_EQ(start(a)["code"], "dongle_headset_connected");
    // The refused start kept the plan, so a later start can use it.
    EXPECT_TRUE(service->lock()->planned.contains(a));
    tunnel_a->reset();

    // A running update comes first of all.
    service->lock()->running = dongle::Running{{}, b};
    headset = true;
    // A running update is refused first, ahead of the headset update.
    EXPECT_EQ(start(a), (json{{"code", "upgrade_running"}, {"detail", b.to_string()}}));
    service->lock()->running.reset();
    headset = false;
    EXPECT_TRUE(service->lock()->planned.contains(a));
}

TEST_F(Rig, RacingStartsAcceptOne) {
    const DeviceId a = id_of(serial_a);
    publish(manifest_of({minor_up}));
    publish_image(minor_up);
    const int d = plug(serial_a, {}, false);
    attach_once();
    ASSERT_EQ(check(a)["decision"], "update");
    // The accepted update holds at its first write until every call has its answer: one that
    // ended first would leave a late caller nothing running to be told of.
    simulator.set_faults(d, Collection::Update, {.stall_writes = true});
    std::vector<std::future<json>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(std::async(std::launch::async, [&] { return start(a); }));
    }
    int accepted = 0;
    int running = 0;
    for (auto& c : calls) {
        const json r = c.get();
        if (r.is_null()) ++accepted;
        if (r.is_object() && r["code"] == "upgrade_running" && r["detail"] == a.to_string())
            ++running;
    }
    // Exactly one start wins; the other seven are told an update of a is running.
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(running, 7);
    simulator.set_faults(d, Collection::Update, {});
    wait_final();
}

TEST_F(Rig, AFullUpdate) {
    const DeviceId a = id_of(serial_a);
    const DeviceId b = id_of(serial_b);
    publish(manifest_of({patch}));
    publish_image(patch);
    const int d = plug(serial_a);
    plug(serial_b);
    watch();
    ASSERT_TRUE(wait_until([&] { return has_live_version(a) && has_live_version(b); }));
    ASSERT_EQ(check(a)["decision"], "update");
    const auto attached_before = count("dongle://attached");
    // The transfer waits at its first write until the checks below are done.
    simulator.set_faults(d, Collection::Update, {.stall_writes = true});
    app.clear_events();
    ASSERT_TRUE(start(a).is_null());
    ASSERT_TRUE(wait_until([&] { return count("dongle_upgrade://phase") >= 1; }));

    const tovra::bluez_rig::Inhibitor ours{"idle:sleep", "Tovra App", "Dongle firmware update",
                                           "block"};
    // Waits until logind lists the idle and sleep block the update takes.
    EXPECT_TRUE(logind->wait_inhibitors(
        [&](const auto& list) { return std::find(list.begin(), list.end(), ours) != list.end(); }));
    EXPECT_TRUE(service->upgrade_active_now());
    EXPECT_EQ(call("dongle_start_pairing", {{"device_id", b.to_string()}}),
              (json{{"code", "upgrade_running"}, {"detail", nullptr}}));
    EXPECT_EQ(check(b), (json{{"code", "upgrade_running"}, {"detail", nullptr}}));
    EXPECT_EQ(start(b), (json{{"code", "upgrade_running"}, {"detail", a.to_string()}}));
    auto tunnel = service->open_tunnel(b);
    // No tunnel opens during an update, with an io error naming the update.
    ASSERT_FALSE(tunnel.has_value());
    EXPECT_EQ(tunnel.error(), dongle::LinkError::io("dongle update running"));
    // A check racing the update alongside the watcher.
    auto racing = std::async(std::launch::async, [&] { return check(a); });
    EXPECT_EQ(racing.get()["code"], "upgrade_running");

    // The session that follows the update reads the new version.
    wire::InfoRecord newer;
    newer.firmware = {3, 7, 1};
    newer.channel = 2;
    // The session after the reboot reads 3.7.1 from this record.
    controls[0]->set_info(newer);
    simulator.set_faults(d, Collection::Update, {});
    const json final = wait_final();
    EXPECT_EQ(final, (json{{"state", "completed"}}));
    EXPECT_EQ(updates[0]->responder().reboots(), 1);

    // Everything in its order; the dongle vanished in its reboot without an attach or detach.
    const auto events = upgrade_events();
    std::vector<std::string> phases;
    std::size_t progress = 0;
    std::size_t end = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].rfind("phase", 0) == 0) phases.push_back(events[i]);
        if (events[i].rfind("progress", 0) == 0) ++progress;
        if (events[i].rfind("state {\"state\":\"completed\"", 0) == 0) end = i;
    }
    ASSERT_LT(end, events.size());
    EXPECT_EQ(events[0], std::string("state {\"state\":\"running\"}"));
    const std::vector<std::string> want_phases{
        "phase {\"phase\":\"preparing\"}",    "phase {\"phase\":\"connecting\"}",
        "phase {\"phase\":\"transferring\"}", "phase {\"phase\":\"validating\"}",
        "phase {\"phase\":\"rebooting\"}",    "phase {\"phase\":\"committing\"}"};
    EXPECT_EQ(phases, want_phases);
    // At most one event per whole percent, so at most 101 from 0 to 100.
    EXPECT_GE(progress, 2U);
    EXPECT_LE(progress, 101U);
    // No attach or detach is published before completion, though the dongle rebooted.
    for (std::size_t i = 0; i < end; ++i) {
        EXPECT_EQ(events[i].rfind("attached", 0), std::string::npos) << events[i];
        EXPECT_EQ(events[i].rfind("detached", 0), std::string::npos) << events[i];
    }
    EXPECT_EQ(count("dongle://detached"), 0U);
    EXPECT_GE(attached_before, 2U);
    // The inhibitor was gone before the final event went out.
    EXPECT_TRUE(logind->inhibitors().empty());
    EXPECT_EQ(text_of(updates[0]->responder().image()), patch.image);
    EXPECT_EQ(logged("upgrade completed")[0].field("version"), "3.7.1");

    // The next check reads the version anew and sees the new one.
    ASSERT_TRUE(wait_until([&] {
        auto live = service->live_of(a);
        return live && live->firmware == std::optional<std::string>("3.7.1");
    }));
    const json after = check(a);
    // The next check uses the version read after the update.
    EXPECT_EQ(after["current"], "3.7.1");
    EXPECT_EQ(after["decision"], "up_to_date");
}

std::size_t opcodes(const tovra::testing::DfuResponder& r, std::uint8_t op) {
    // How many times the host sent one opcode to this responder.
    const auto all = r.opcodes_from_host();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), op));
}

const json aborted{{"state", "failed"}, {"reason", "user_aborted"}};

TEST_F(Rig, AbortDuringTheDownloadLeavesTheControlSessionRunning) {
    const DeviceId a = id_of(serial_a);
    EXPECT_EQ(call("dongle_abort_upgrade"),
              (json{{"code", "no_upgrade_running"}, {"detail", nullptr}}));
    publish(manifest_of({patch}));
    // The image download stalls, so the abort lands before the transfer starts.
    host.put_stalled("/" + path_of(patch), patch.image);
    plug(serial_a);
    attach_once();  // no watcher: nothing restarts the session behind the test's back
    ASSERT_TRUE(wait_until([&] { return has_live_version(a); }));
    ASSERT_EQ(check(a)["decision"], "update");
    ASSERT_TRUE(start(a).is_null());
    ASSERT_TRUE(host.wait_requests("/" + path_of(patch), 1));
    EXPECT_TRUE(call("dongle_abort_upgrade").is_null());
    EXPECT_EQ(wait_final(), aborted);
    host.stall("/" + path_of(patch), false);
    EXPECT_TRUE(service->control("t", a).has_value());
    EXPECT_EQ(logged("upgrade cancel requested")[0].field("device_id"), a.to_string());
    EXPECT_EQ(logged("upgrade failed")[0].field("reason"), "user_aborted");
    // START_REQ was never sent: the dongle itself was not touched.
    EXPECT_EQ(opcodes(updates[0]->responder(), dfu::op::START_REQ), 0U);
}

TEST_F(Rig, AbortWhileASlowRequeryHoldsTheGate) {
    const DeviceId a = id_of(serial_a);
    tovra::testing::DfuScript slow;
    // Answers to VERSION_REQ come late, so the re-query holds the gate for a while.
    slow.rules.push_back(tovra::testing::DfuRule::late(dfu::op::VERSION_REQ, 1500ms, 2));
    publish(manifest_of({minor_up}));
    publish_image(minor_up);
    plug(serial_a, slow, false);
    attach_once();
    ASSERT_EQ(check(a)["decision"], "update");
    service->lock()->attached.at(a).reattach = true;
    auto requery = std::async(std::launch::async, [&] { return check(a); });
    ASSERT_TRUE(
        wait_until([&] { return opcodes(updates[0]->responder(), dfu::op::VERSION_REQ) == 2; }));
    ASSERT_TRUE(start(a).is_null());
    // The started update waits for the gate that the re-query holds.
    ASSERT_TRUE(wait_until([&] { return service->watch_gate().waiting() == 1; }));
    EXPECT_TRUE(call("dongle_abort_upgrade").is_null());
    EXPECT_EQ(wait_final(), aborted);
    EXPECT_EQ(requery.get()["decision"], "update");
    // The update ended meanwhile: its generation is new, so the re-query's plan was dropped.
    EXPECT_FALSE(service->lock()->planned.contains(a));
}

TEST_F(Rig, AbortDuringTheTransferSendsAbort) {
    const DeviceId a = id_of(serial_a);
    tovra::testing::DfuScript quiet;
    quiet.rules.push_back(tovra::testing::DfuRule::silence(dfu::op::DATA));
    UpdateOptions u = installed_options();
    // A short grace after sending the abort keeps the test quick.
    u.driver.abort_grace = 300ms;
    install_options(u);
    publish(manifest_of({minor_up}));
    publish_image(minor_up);
    plug(serial_a, quiet, false);
    attach_once();
    ASSERT_EQ(check(a)["decision"], "update");
    ASSERT_TRUE(start(a).is_null());
    ASSERT_TRUE(wait_until([&] { return count("dongle_upgrade://progress") >= 1; }));
    EXPECT_TRUE(call("dongle_abort_upgrade").is_null());
    EXPECT_EQ(wait_final(), aborted);
    // The host sent exactly one ABORT_REQ to the dongle.
    EXPECT_EQ(opcodes(updates[0]->responder(), dfu::op::ABORT_REQ), 1U);
}

TEST_F(Rig, AbortDuringTheReadbackChangesNothing) {
    const DeviceId a = id_of(serial_a);
    tovra::testing::DfuScript slow;
    slow.rules.push_back(tovra::testing::DfuRule::late(dfu::op::VERSION_REQ, 1000ms, 0));
    publish(manifest_of({patch}));
    publish_image(patch);
    plug(serial_a, slow);
    attach_once();
    ASSERT_TRUE(wait_until([&] { return has_live_version(a); }));
    ASSERT_EQ(check(a)["decision"], "update");
    const auto asked = opcodes(updates[0]->responder(), dfu::op::VERSION_REQ);
    ASSERT_TRUE(start(a).is_null());
    // Waits for the reboot and the first readback request after it.
    ASSERT_TRUE(wait_until([&] {
        return updates[0]->responder().reboots() == 1 &&
               opcodes(updates[0]->responder(), dfu::op::VERSION_REQ) > asked;
    }));
    EXPECT_TRUE(call("dongle_abort_upgrade").is_null());
    // The abort came too late to change anything; the update still completed.
    EXPECT_EQ(wait_final(), (json{{"state", "completed"}}));
}

TEST_F(Rig, ReadbackOutcomes) {
    struct Case {
        const char* name;
        tovra::testing::DfuScript script;
        bool control;
        ReleaseSpec release;
        json want;
    };
    tovra::testing::DfuScript other_sync;
    // The sync id differs once; a retry succeeds.
    other_sync.sync_id_different = 1;
    tovra::testing::DfuScript gone;
    gone.rules.push_back(tovra::testing::DfuRule::silence(dfu::op::VERSION_REQ, 2));
    const Case cases[] = {
        {"sync id different once", other_sync, true, patch, {{"state", "completed"}}},
        {"old version back",
         {},
         false,
         minor_up,
         {{"state", "failed"}, {"reason", "readback_mismatch"}}},
        {"never answers",
         gone,
         false,
         minor_up,
         {{"state", "failed"}, {"reason", "readback_unavailable"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new serial per case, so each case has its own dongle.
        const std::string serial = "MD01-0A1B2C3D4E6" + std::to_string(n++);
        const DeviceId id = id_of(serial);
        publish(manifest_of({c.release}));
        publish_image(c.release);
        app.clear_events();
        // Without a control session the version is read only through the update collection.
        plug(serial, c.script, c.control);
        attach_once();
        if (c.control) {
            ASSERT_TRUE(wait_until([&] { return has_live_version(id); }));
        }
        ASSERT_EQ(check(id)["decision"], "update");
        ASSERT_TRUE(start(id).is_null());
        EXPECT_EQ(wait_final(), c.want);
        // The case's dongle is unplugged and the next attach pass detaches it before the next
        // case.
        simulator.unplug(static_cast<int>(updates.size()) - 1);
        attach_once();
    }
    EXPECT_EQ(opcodes(updates[0]->responder(), dfu::op::SYNC_REQ),
              3U);  // once more after the retry
    const auto differs = logged("readback version differs");
    ASSERT_EQ(differs.size(), 1U);
    EXPECT_EQ(differs[0].field("expected"), "3.8.0");
    EXPECT_EQ(differs[0].field("major"), "3");
    // The old version came back instead of 3.8.0.
    EXPECT_EQ(differs[0].field("minor"), "7");
}

TEST_F(Rig, ImageFallbacks) {
    const DeviceId a = id_of(serial_a);
    plug(serial_a);
    attach_once();
    ASSERT_TRUE(wait_until([&] { return has_live_version(a); }));
    auto run = [&](const std::string& what) {
        SCOPED_TRACE(what);
        app.clear_events();
        EXPECT_EQ(check(a)["decision"], "update");
        EXPECT_TRUE(start(a).is_null());
        return wait_final();
    };

    // The host has the manifest but not the image: the identical built-in package serves.
    publish(manifest_of({patch}));
    bundle_manifest(manifest_of({patch}));
    bundle_image(patch);
    EXPECT_EQ(run("download failed"), (json{{"state", "completed"}}));
    EXPECT_EQ(logged("firmware image download failed").size(), 1U);
    // The image came from the bundle, yet the verified log record names Bucket as its source.
    EXPECT_EQ(logged("firmware image verified")[0].field("source"), "Bucket");

    // Only the built-in manifest, its image altered.
    host.put_status(host_manifest, "404");
    bundle_manifest(manifest_of({minor_up}));
    // The first byte is flipped but the altered data is re-signed, so the signature passes and the
    // manifest hash refuses it.
    bundle_image(minor_up, true);
    EXPECT_EQ(run("bundled image rejected"),
              (json{{"state", "failed"}, {"reason", "image_verification_failed"}}));
    EXPECT_EQ(logged("firmware image rejected")[0].field("path"), path_of(minor_up));

    std::filesystem::remove(bundle_dir.path / path_of(minor_up));
    EXPECT_EQ(run("bundled image missing"),
              (json{{"state", "failed"}, {"reason", "image_unavailable"}}));
    EXPECT_EQ(logged("bundled firmware image missing")[0].field("path"), path_of(minor_up));

    // A plan made while the key was there, started without it.
    app.clear_events();
    bundle_image(minor_up);
    ASSERT_EQ(check(a)["decision"], "update");
    // The key is dropped after the plan was made, so the image cannot be verified.
    firmware_service->key.reset();
    ASSERT_TRUE(start(a).is_null());
    EXPECT_EQ(wait_final(), (json{{"state", "failed"}, {"reason", "image_verification_failed"}}));
}

TEST_F(Rig, AFailingUpdateBodyIsAnInternalErrorAndTheBookkeepingStillHappens) {
    const DeviceId a = id_of(serial_a);
    publish(manifest_of({minor_up}));
    publish_image(minor_up);
    plug(serial_a, {}, false);
    attach_once();
    ASSERT_EQ(check(a)["decision"], "update");
    const auto generation = service->lock()->attached.at(a).generation;
    // The first phase event throws from inside the update.
    sink->armed = true;
    ASSERT_TRUE(start(a).is_null());
    EXPECT_EQ(wait_final(), (json{{"state", "failed"}, {"reason", "internal_error"}}));
    const auto panics = logged("upgrade task panicked");
    ASSERT_EQ(panics.size(), 1U);
    EXPECT_NE(panics[0].field("error")->find("sink broke"), std::string::npos);
    auto state = service->lock();
    // The update is over, its plan is dropped, and the dongle has a new generation.
    EXPECT_FALSE(state->running);
    EXPECT_FALSE(state->planned.contains(a));
    EXPECT_GT(state->attached.at(a).generation, generation);
    // The entry is marked for reattach, so the next pass queries its version again.
    EXPECT_TRUE(state->attached.at(a).reattach);
}

TEST_F(Rig, WithoutSystemdInhibitTheUpdateStillCompletes) {
    const DeviceId a = id_of(serial_a);
    publish(manifest_of({patch}));
    publish_image(patch);
    plug(serial_a);
    attach_once();
    ASSERT_TRUE(wait_until([&] { return has_live_version(a); }));
    ASSERT_EQ(check(a)["decision"], "update");
    tovra::test_support::TempDir empty;
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", empty.path.c_str(), 1);
    ASSERT_TRUE(start(a).is_null());
    const json final = wait_final();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(final, (json{{"state", "completed"}}));
    EXPECT_EQ(logged("sleep is not blocked during the update").size(), 1U);
    EXPECT_TRUE(logind->inhibitors().empty());
}

}  // namespace
}  // namespace tovra_app_lib::dongle_update
