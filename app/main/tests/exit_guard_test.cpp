/*
 * Tests the exit guard and the headset probe over a RecordingApp that holds a real AppState and
 * runtime and records emitted events. Each scenario changes one input: the preparing flag, a
 * running or finished update task, a held AppState lock, or a dongle service that is registered
 * later. It then checks the guard's verdict, the probe's verdict and the number of close-blocked
 * events; each refusal emits exactly one event, and a probe never emits one.
 */
#include "main/exit_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dongle/service.hpp"
#include "state/app_state.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/shell/app_handle.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/wait.hpp"

namespace {

using tovra_app_lib::AppState;
using tovra_app_lib::DfuHandle;
using tovra_app_lib::dongle::DongleService;

// The application handle as the guard sees it: real managed state and runtime; emitted events
// are recorded instead of reaching a page.
class RecordingApp final : public tovra::test_support::FakeApp {
  public:
    RecordingApp()
        : FakeApp(tovra::rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}) {}

    // Counts close-blocked events that carry a null payload, and fails if any other event was
    // recorded.
    std::size_t blocked_events() {
        std::size_t n = 0;
        auto all = events();
        for (const auto& e : all) n += e.name == "upgrade://close-blocked" && e.payload.is_null();
        EXPECT_EQ(n, all.size()) << "only close-blocked events, with payload null";
        return n;
    }
};

class ExitGuard : public ::testing::Test {
  protected:
    // The guard aborts the process when AppState is not managed, so every test registers it first.
    void SetUp() override { ASSERT_TRUE(app.state().manage(state)); }
    bool refuse() { return tovra_app_lib::refuse_exit_if_upgrading(app, "window close"); }

    RecordingApp app;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(ExitGuard, AllowsWhenNothingRunsAndRefusesWhilePreparing) {
    auto probe = tovra_app_lib::other_upgrade_probe(app);
    EXPECT_FALSE(refuse());
    EXPECT_FALSE(probe());
    EXPECT_EQ(app.blocked_events(), 0u);

    (*state->try_lock())->preparing = true;
    EXPECT_TRUE(refuse());
    EXPECT_TRUE(tovra_app_lib::refuse_exit_if_upgrading(app, "quit"));
    EXPECT_TRUE(probe());
    EXPECT_EQ(app.blocked_events(), 2u) << "one event per refused request";
    EXPECT_TRUE(state->try_lock().has_value()) << "the guard releases what it tried";
}

TEST_F(ExitGuard, RefusesWhileTheUpdateTaskRunsNotAfterItEnded) {
    tovra::rt::Notify finish;
    // The task waits on finish, so it stays unfinished until notify_one is called.
    auto task = app.runtime().spawn(
        [](tovra::rt::Notify& n) -> tovra::rt::Task<void> { co_await n.notified(); }(finish));
    (*state->try_lock())->upgrade = DfuHandle{{}, {}, std::move(task)};
    auto probe = tovra_app_lib::other_upgrade_probe(app);
    EXPECT_TRUE(refuse());
    EXPECT_TRUE(probe());

    finish.notify_one();
    // Polls until the task reports finished; its handle stays stored in AppState throughout.
    EXPECT_TRUE(tovra::test_support::wait_until([&] {
        auto guard = state->try_lock();
        return guard && (*guard)->upgrade->is_finished();
    }));
    EXPECT_FALSE(refuse()) << "a finished task still kept in AppState counts as no update";
    EXPECT_FALSE(probe());
    EXPECT_EQ(app.blocked_events(), 1u);
}

TEST_F(ExitGuard, RefusesWhileAnotherTaskHoldsAppState) {
    auto held = state->try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(refuse());
    EXPECT_TRUE(tovra_app_lib::other_upgrade_probe(app)());
    held.reset();
    EXPECT_FALSE(refuse());
    EXPECT_EQ(app.blocked_events(), 1u);
}

TEST_F(ExitGuard, AsksTheDongleServiceOnceRegistered) {
    auto dongles = std::make_shared<DongleService>();
    // A dongle update runs as the update flow records it.
    dongles->lock()->running = tovra_app_lib::dongle::Running{{}, {}};
    // Until the service is managed the guard cannot find it, so its running flag is not consulted.
    EXPECT_FALSE(refuse()) << "no dongle service registered yet";
    ASSERT_TRUE(app.state().manage(dongles));
    EXPECT_TRUE(refuse());
    dongles->lock()->running.reset();
    EXPECT_FALSE(refuse());

    // The service's own state lock held elsewhere at that instant counts as an update.
    std::atomic<bool> holding{false}, release{false};
    // The holder takes the service lock over and over, so polling upgrade_active_now from here
    // should at some instant find it held. The poll gives up after 5 seconds.
    std::thread holder([&] {
        holding = true;  // takes the lock again and again, so a try from outside meets it held
        while (!release) dongles->upgrade_active();
    });
    while (!holding) std::this_thread::yield();
    bool refused_once = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!refused_once && std::chrono::steady_clock::now() < end)
        refused_once = dongles->upgrade_active_now();
    release = true;
    holder.join();
    EXPECT_TRUE(refused_once) << "a held service lock reads as a running update";
    EXPECT_FALSE(dongles->upgrade_active_now());
}

// The first probe given to set_other_upgrade is kept and later ones are ignored, so the answer
// stays true. A fresh service has no routes, no dongles and no update running.
TEST(DongleService, KeepsTheFirstProbeAndFindsNothing) {
    DongleService service;
    EXPECT_FALSE(service.other_upgrade_active());
    service.set_other_upgrade([] { return true; });
    service.set_other_upgrade([] { return false; });
    EXPECT_TRUE(service.other_upgrade_active());
    EXPECT_TRUE(service.headset_routes().empty());
    EXPECT_TRUE(service.list_dongles().empty());
    EXPECT_FALSE(service.upgrade_active());
}

}  // namespace
