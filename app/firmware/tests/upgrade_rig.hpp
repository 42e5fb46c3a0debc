#pragma once
// start_upgrade as the page calls it: the application's command table, real managed state, the
// HTTPS firmware host, and sessions of the in-process headset simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dongle/service.hpp"
#include "firmware/client.hpp"
#include "firmware/engine/dfu.hpp"
#include "firmware/engine/gaia_runtime.hpp"
#include "headset/session/session.hpp"
#include "main/commands.hpp"
#include "session_rig.hpp"
#include "state/app_state.hpp"
#include "test_common.hpp"
#include "tovra/https_host/host.hpp"
#include "tovra/shell/ipc.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::firmware::testing {

namespace rt = tovra::rt;
namespace sim = tovra::headset_sim;
using namespace std::chrono_literals;
using tovra::shell::Reply;
using tovra::test_support::wait_until;
using Bytes = std::vector<std::uint8_t>;

// The application handle with the managed state the commands ask for. One event name may be set
// to throw once, as a fault inside the update task would.
class UpgradeApp final : public tovra::test_support::FakeApp {
  public:
    explicit UpgradeApp(rt::Runtime& runtime) : FakeApp(runtime) {
        manage(state);
        manage(sessions);
        manage(dongles);
    }
    using FakeApp::emit;
    bool emit(std::string_view event, const nlohmann::json& payload) override {
        fault(event);
        return FakeApp::emit(event, payload);
    }
    bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
        fault(event);
        return FakeApp::emit_ordered(event, payload);
    }
    void throw_once_on(std::string event) {
        std::lock_guard lock(mutex_);
        throw_on_ = std::move(event);
    }

    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<session::SessionManager> sessions = std::make_shared<session::SessionManager>();
    std::shared_ptr<dongle::DongleService> dongles = std::make_shared<dongle::DongleService>();

  private:
    void fault(std::string_view event) {
        std::lock_guard lock(mutex_);
        if (throw_on_ && *throw_on_ == event) {
            throw_on_.reset();
            throw std::runtime_error("injected fault");
        }
    }
    std::mutex mutex_;
    std::optional<std::string> throw_on_;
};

// One call through the application's table, answered asynchronously.
class Call {
  public:
    Call(UpgradeApp& app, std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<Reply>>();
        future_ = promise->get_future();
        tovra::shell::Invoke invoke{
            std::move(name), std::move(args),
            tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
        taken_ = commands::dispatch(commands::table(), app, invoke);
    }
    bool answered(std::chrono::milliseconds limit = 0ms) const {
        return future_.wait_for(limit) == std::future_status::ready;
    }
    // The answer: the JSON result, or the {"code","detail"} object of an error.
    nlohmann::json wait(std::chrono::seconds limit = 60s) {
        EXPECT_TRUE(taken_);
        if (!taken_ || future_.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return "no answer";
        }
        auto r = future_.get();
        if (r.kind == Reply::Kind::refusal) return "refused: " + r.body;
        return nlohmann::json::parse(r.body);
    }

  private:
    bool taken_ = false;
    std::future<Reply> future_;
};

inline nlohmann::json err(std::string code, nlohmann::json detail = nullptr) {
    return nlohmann::json{{"code", std::move(code)}, {"detail", std::move(detail)}};
}

// Bytes that differ from one image to the next.
inline Bytes image_of(std::size_t size, std::uint8_t seed = 1) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

inline std::string manifest_with(const std::string& id, const std::string& version,
                                 const std::string& path) {
    return R"({"branches":[{"id":")" + id + R"(","name":"N","description_en":"E",)" +
           R"("description_fi":"F","description_de":"D","latest_version":")" + version +
           R"(","firmware_path":")" + path + R"("}]})";
}

// Driver limits short enough for tests; the idle limit is never what a test waits for.
inline gaia_runtime::dfu::DfuTimings quick_timings() {
    gaia_runtime::dfu::DfuTimings t;
    t.idle_timeout = 20s;
    t.abort_timeout = 5s;
    t.write_timeout = 10s;
    t.reconnect_timeout = 30s;
    t.reply_wait = 5s;
    return t;
}

// A session's settings with the post-reboot reconnect shrunk and the update engine's negotiation.
// No case here waits for a request, write or drain limit, so those are long: a loaded machine
// must never turn a slow answer into a lost link in the middle of an update.
inline session::SessionConfig upgrade_config() {
    auto c = session::testing::fast_config();
    c.request_timeout = 10s;
    c.api_version_timeout = 5s;
    c.probe_timeout = 5s;
    c.write_timeout = 10s;
    c.lease_drain_timeout = 10s;
    c.reconnect_budget = 30s;
    c.reboot_grace = 100ms;
    c.reboot_retry_pause = 50ms;
    c.reboot_budget = 30s;
    c.negotiate_after_reboot = gaia_runtime::negotiate_after_reboot;
    return c;
}

inline constexpr const char* device_id = "001122334455";

// The session rig, the firmware host and the application; a session may be installed and the
// headset recorded as connected.
struct Fixture {
    explicit Fixture(sim::Profile profile = sim::Profile::hqz703()) : rig(std::move(profile)) {
        source->base_url = host.base() + "/fw/";
        source->ca_file = host.ca_file();
        app.manage(source);
        app.manage(std::make_shared<gaia_runtime::dfu::DfuTimings>(quick_timings()));
        rig.device->set_max_rx(1000);
    }
    ~Fixture() {
        // The update task and the session end before the handle and the rig they use.
        auto handle = rig.run([](AppState& s) -> rt::Task<std::optional<DfuHandle>> {
            auto g = co_await s.lock();
            co_return std::move(g->upgrade);
        }(*app.state));
        if (handle) (void)rig.run(DfuHandle::cancel_and_join(std::move(*handle), 10s));
        if (auto h = rig.run(app.sessions->take())) rig.close(std::move(*h));
        rig.runtime.shutdown();
        if (::testing::Test::HasFailure()) {
            // What the application logged, for a failure seen only on a loaded machine.
            for (const auto& r : rig.log.records()) {
                std::string line = r.target + ": " + r.message;
                for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
    }

    // A ready session of the simulator, installed as the current one, and the headset recorded.
    void connect(session::SessionConfig config = upgrade_config()) {
        auto h = rig.spawn(std::move(config), device_id);
        ASSERT_TRUE(rig.wait_status(h, session::SessionStatus::Kind::Ready));
        status = h.status;
        EXPECT_EQ(rig.run(app.sessions->install(std::move(h))), std::nullopt);
        record(rig.device->profile().bt_name);
    }
    void record(std::string name, std::string id = device_id) {
        rig.run([](AppState& s, DeviceInfo d) -> rt::Task<int> {
            auto g = co_await s.lock();
            g->device = std::move(d);
            co_return 0;
        }(*app.state, DeviceInfo{std::move(id), std::move(name), "hqz703", "3.4.0", 80}));
    }
    void stage(Bytes bytes) {
        rig.run([](AppState& s, Bytes b) -> rt::Task<int> {
            auto g = co_await s.lock();
            g->staged_firmware = std::make_shared<const Bytes>(std::move(b));
            co_return 0;
        }(*app.state, std::move(bytes)));
    }
    // A signed image of the branch "stable" on the host.
    void serve(const Bytes& image) {
        source->key_der = host.public_key_der();  // the host makes its key on first use
        host.put(release_hqz703, manifest_with("stable", "3.5.0", "hqz703/stable.bin"));
        host.put_signed("/fw/hqz703/stable.bin", std::string(image.begin(), image.end()));
    }

    nlohmann::json start(std::string branch) {
        return Call(app, "start_upgrade", {{"branch_id", std::move(branch)}}).wait();
    }
    nlohmann::json call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        return Call(app, std::move(name), std::move(args)).wait();
    }
    bool active() { return call("upgrade_active") == true; }
    // The update task has ended (or there is none).
    bool task_ended(rt::Duration limit = 60s) {
        return wait_until(
            [&] {
                return rig.run([](AppState& s) -> rt::Task<bool> {
                    auto g = co_await s.lock();
                    co_return !g->upgrade || g->upgrade->is_finished();
                }(*app.state));
            },
            limit);
    }
    bool has_task() {
        return rig.run([](AppState& s) -> rt::Task<bool> {
            auto g = co_await s.lock();
            co_return g->upgrade.has_value();
        }(*app.state));
    }
    bool preparing() {
        return rig.run([](AppState& s) -> rt::Task<bool> {
            auto g = co_await s.lock();
            co_return g->preparing;
        }(*app.state));
    }
    bool session_is(session::SessionStatus::Kind kind) {
        return wait_until([&] { return status.borrow().is(kind); });
    }
    std::vector<nlohmann::json> errors() const { return app.payloads("upgrade://error"); }
    bool saw_error() const {
        return wait_until([&] { return !errors().empty(); });
    }
    // Whether the headset was asked anything of the update's negotiation.
    bool negotiated() const {
        for (auto c : rig.device->received_commands())
            if (c == 0x000D || c == 0x000C) return true;
        return false;
    }

    session::testing::Rig rig;
    tovra::https_host::Host host;
    std::shared_ptr<FirmwareSource> source = std::make_shared<FirmwareSource>();
    UpgradeApp app{rig.runtime};
    rt::watch::Receiver<session::SessionStatus> status;
};

// Holds the state lock on a task of its own, after applying `change`, until released.
class StateHold {
  public:
    StateHold(rt::Runtime& runtime, AppState& state,
              std::function<void(AppStateInner&)> change = {})
        : held_(std::make_shared<std::atomic<bool>>(false)) {
        task_ = runtime.spawn([](AppState& s, rt::Notify release,
                                 std::shared_ptr<std::atomic<bool>> held,
                                 std::function<void(AppStateInner&)> f) -> rt::Task<void> {
            auto g = co_await s.lock();
            if (f) f(*g);
            held->store(true);
            co_await release.notified();
        }(state, release_, held_, std::move(change)));
        EXPECT_TRUE(wait_until([&] { return held_->load(); }));
    }
    ~StateHold() { release(); }
    void release() { release_.notify_one(); }

  private:
    rt::Notify release_;
    std::shared_ptr<std::atomic<bool>> held_;
    rt::JoinHandle<void> task_;
};

}  // namespace tovra_app_lib::firmware::testing
