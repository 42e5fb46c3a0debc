// The update record's bookkeeping and the abort, confirm and upgrade_active commands, on a real
// runtime with stand-in update tasks.
#include <gtest/gtest.h>

#include <atomic>

#include "firmware/control.hpp"
#include "test_common.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::firmware {
namespace {

namespace rt = tovra::rt;
using namespace std::chrono_literals;
using tovra::protocol::vmu::ConfirmKind;
using tovra::test_support::wait_until;
using Json = nlohmann::ordered_json;

// Gives each test its own real runtime and its own AppState, so no state carries over between
// scoped cases.
struct Fixture {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    AppState state;
    std::optional<rt::mpsc::Receiver<DfuEvent>> driver_queue;
    // A single notifier shared with every installed handle. cancel_stored checks whether a wake-up
    // was left in it.
    rt::Notify cancel;

    // The runtime is declared first, so it would be destroyed last. Shutting it down here first
    // stops spawned tasks before state and cancel, which they may reference, are destroyed.
    ~Fixture() { runtime.shutdown(); }

    template <class T>
    T run(rt::Task<T> task) {
        // block_on yields an optional-like result; a missing value is recorded as a test failure.
        auto r = runtime.block_on(std::move(task));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }

    // An update handle whose stand-in driver runs `body`; its queue's receiver stays here.
    void install(rt::Task<void> body, std::optional<ConfirmKind> question = std::nullopt) {
        // Uses the same capacity constant as production, so a full queue behaves as it would in
        // the application.
        auto [tx, rx] = rt::mpsc::channel<DfuEvent>(dfu_event_capacity);
        driver_queue.emplace(std::move(rx));
        DfuHandle handle{std::move(tx), cancel, runtime.spawn(std::move(body))};
        // Installs the handle and sets the question under one hold of the state lock, taking the
        // slot lock inside it. No command can then see the handle without its question.
        run([](AppState& s, DfuHandle h, std::optional<ConfirmKind> q) -> rt::Task<int> {
            auto g = co_await s.lock();
            g->upgrade.emplace(std::move(h));
            auto slot = co_await g->confirm_slot->lock();
            *slot = q;
            co_return 0;
        }(state, std::move(handle), question));
    }
    // A handle whose driver has ended and closed its queue.
    void install_ended(std::optional<ConfirmKind> question = std::nullopt) {
        install([]() -> rt::Task<void> { co_return; }(), question);
        driver_queue->close();
        driver_queue.reset();
        EXPECT_TRUE(wait_until([&] { return finished(); }));
    }
    // True only when a handle is installed and its task has finished; false when nothing is
    // installed.
    bool finished() {
        return run([](AppState& s) -> rt::Task<bool> {
            auto g = co_await s.lock();
            co_return g->upgrade && g->upgrade->is_finished();
        }(state));
    }
    void prepare() {
        // begin_preparing returns the new preparation's number; it is discarded here.
        run([](AppState& s) -> rt::Task<std::uint64_t> {
            auto g = co_await s.lock();
            co_return co_await g->begin_preparing();
        }(state));
    }
    std::optional<ConfirmKind> pending() {
        return run([](AppState& s) -> rt::Task<std::optional<ConfirmKind>> {
            auto g = co_await s.lock();
            auto slot = co_await g->confirm_slot->lock();
            co_return *slot;
        }(state));
    }
    bool cancel_stored() {
        // A stored wake-up completes the wait at once; without one the wait runs out.
        auto woke = run(rt::timeout(50ms, cancel.notified()));
        return woke.has_value();
    }
    // Turns a command's outcome into JSON so it can be compared with values built by error(). A
    // success gives the returned value; a failure gives code and detail, with detail null when
    // absent.
    Json answer(commands::AsyncResult call) {
        auto r = run(std::move(call));
        if (r) return *r;
        Json e;
        e["code"] = r.error().code;
        e["detail"] = r.error().detail ? Json(*r.error().detail) : Json(nullptr);
        return e;
    }
};

using testing::error;

// The error abort and confirm return once the installed task has ended, as opposed to the plain
// no_upgrade_running error of the idle state.
const Json ended = error("no_upgrade_running", "the upgrade task has ended");

// A driver body that outlives any test and never waits on cancel.
rt::Task<void> forever() {
    co_await rt::sleep(1h);
}

TEST(Bookkeeping, AbortAndConfirmInEveryState) {
    {
        SCOPED_TRACE("idle");
        Fixture f;
        EXPECT_EQ(f.answer(abort(f.state)), error("no_upgrade_running"));
        EXPECT_EQ(f.answer(confirm(f.state, "commit", true)), error("no_upgrade_running"));
        // The kind string is checked before any state, so an unknown kind is reported even while
        // idle.
        EXPECT_EQ(f.answer(confirm(f.state, "reboot", true)),
                  error("unknown_confirm_kind", "reboot"));
        EXPECT_EQ(f.answer(upgrade_active(f.state)), false);
    }
    {
        SCOPED_TRACE("preparing");
        Fixture f;
        f.prepare();
        EXPECT_EQ(f.answer(upgrade_active(f.state)), true);
        // While preparing there is no driver queue to send an answer to. abort instead only sets
        // the cancel_requested flag, which the next two lines read before and after.
        EXPECT_EQ(f.answer(confirm(f.state, "commit", true)), error("no_upgrade_running"));
        EXPECT_FALSE(f.run(cancel_requested(f.state)));
        EXPECT_EQ(f.answer(abort(f.state)), nullptr);
        EXPECT_TRUE(f.run(cancel_requested(f.state)));
    }
    {
        SCOPED_TRACE("a pending question: abort answers it with no, and does not cancel");
        Fixture f;
        f.install(forever(), ConfirmKind::Commit);
        EXPECT_EQ(f.answer(upgrade_active(f.state)), true);
        // With a question pending, abort answers it with proceed false on the driver queue and
        // empties the slot. It leaves cancel without a stored wake-up.
        EXPECT_EQ(f.answer(abort(f.state)), nullptr);
        auto event = f.driver_queue->try_recv();
        ASSERT_TRUE(event.has_value());
        auto* c = std::get_if<DfuConfirm>(&*event);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->kind, ConfirmKind::Commit);
        EXPECT_FALSE(c->proceed);
        EXPECT_EQ(f.pending(), std::nullopt);
        EXPECT_FALSE(f.cancel_stored());
    }
    {
        SCOPED_TRACE("running, no question: abort wakes cancel; confirm sends and clears");
        Fixture f;
        // Here confirm answers the BatteryLow question first, so the abort that follows finds no
        // question and notifies cancel instead.
        f.install(forever(), ConfirmKind::BatteryLow);
        EXPECT_EQ(f.answer(confirm(f.state, "battery_low", true)), nullptr);
        auto event = f.driver_queue->try_recv();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(std::get<DfuConfirm>(*event).kind, ConfirmKind::BatteryLow);
        EXPECT_TRUE(std::get<DfuConfirm>(*event).proceed);
        EXPECT_EQ(f.pending(), std::nullopt);
        EXPECT_EQ(f.answer(abort(f.state)), nullptr);
        EXPECT_TRUE(f.cancel_stored());
    }
    {
        SCOPED_TRACE("an ended task");
        Fixture f;
        f.install_ended(ConfirmKind::InProgress);
        EXPECT_EQ(f.answer(upgrade_active(f.state)), false);
        EXPECT_EQ(f.answer(abort(f.state)), ended);
        EXPECT_EQ(f.answer(confirm(f.state, "in_progress", true)), ended);
        EXPECT_EQ(f.pending(), ConfirmKind::InProgress);  // the slot keeps its kind
    }
    {
        SCOPED_TRACE("an ended task without a question: abort answers null");
        Fixture f;
        f.install_ended();
        // Unlike the previous case, abort returns null here even though the task has ended.
        EXPECT_EQ(f.answer(abort(f.state)), nullptr);
    }
}

// The task sleeps for an hour and never listens for cancel. cancel_and_join must give up after 50
// ms and abort it, which it reports by returning true.
TEST(Bookkeeping, CancelAndJoinAbortsATaskThatIgnoresCancel) {
    Fixture f;
    auto task = f.runtime.spawn(forever());
    auto watch = task;  // JoinHandle copies share the task
    DfuHandle handle{{}, f.cancel, std::move(task)};
    EXPECT_TRUE(f.run(DfuHandle::cancel_and_join(std::move(handle), 50ms)));
    EXPECT_TRUE(wait_until([&] { return watch.is_finished(); }));
}

TEST(Bookkeeping, CancelAndJoinWaitsForATaskThatHeedsCancel) {
    Fixture f;
    std::atomic<bool> woke = false;
    auto body = [](rt::Notify cancel, std::atomic<bool>& flag) -> rt::Task<void> {
        co_await cancel.notified();
        flag = true;
    };
    DfuHandle handle{{}, f.cancel, f.runtime.spawn(body(f.cancel, woke))};
    // The task returns as soon as it is notified, so the join ends long before the hour limit and
    // cancel_and_join returns false.
    EXPECT_FALSE(f.run(DfuHandle::cancel_and_join(std::move(handle), 1h)));
    EXPECT_TRUE(woke);
}

TEST(Bookkeeping, AGuardDroppedWhileTheLockIsBusyStillEndsThePreparation) {
    Fixture f;
    f.prepare();
    // Sets cancel_requested and reads the current preparation number, so the guard below targets
    // this preparation.
    auto number = f.run([](AppState& s) -> rt::Task<std::uint64_t> {
        auto g = co_await s.lock();
        g->cancel_requested = true;
        co_return g->preparation;
    }(f.state));
    {
        auto held = f.state.try_lock();
        ASSERT_TRUE(held);
        { PreparingGuard guard(f.state, f.runtime, number); }
        EXPECT_TRUE((*held)->preparing);  // nothing could change while the lock was held
        EXPECT_TRUE(headset_upgrade_active_now(f.state));
    }
    // Once the lock is released, the guard's deferred work through the runtime clears preparing
    // and resets cancel_requested.
    EXPECT_TRUE(wait_until([&] { return !headset_upgrade_active_now(f.state); }));
    EXPECT_EQ(f.answer(upgrade_active(f.state)), false);
    EXPECT_FALSE(f.run(cancel_requested(f.state)));
}

TEST(Bookkeeping, AGuardLeavesAnInstalledHandleAndALaterPreparationAlone) {
    {
        SCOPED_TRACE("handle installed");
        Fixture f;
        f.prepare();
        f.install(forever());
        f.run([](AppState& s) -> rt::Task<int> {
            auto g = co_await s.lock();
            g->preparing = true;  // as if the install had not cleared it yet
            co_return 0;
        }(f.state));
        { PreparingGuard guard(f.state, f.runtime, 1); }
        EXPECT_EQ(f.answer(upgrade_active(f.state)), true);
        auto inner = f.state.try_lock();
        ASSERT_TRUE(inner);
        EXPECT_TRUE((*inner)->preparing);
    }
    {
        SCOPED_TRACE("a guard of an earlier preparation");
        Fixture f;
        f.prepare();
        f.prepare();
        { PreparingGuard guard(f.state, f.runtime, 1); }
        EXPECT_EQ(f.answer(upgrade_active(f.state)), true);
    }
}

TEST(Bookkeeping, BeginPreparingEmptiesAQuestionLeftByAnEarlierRun) {
    Fixture f;
    // Leaves a Commit question behind from an ended run; begin_preparing must empty the slot.
    f.install_ended(ConfirmKind::Commit);
    f.prepare();
    EXPECT_EQ(f.pending(), std::nullopt);
    // The abort of the new preparation is not taken for an answer to the old question.
    EXPECT_EQ(f.answer(abort(f.state)), nullptr);
    EXPECT_TRUE(f.run(cancel_requested(f.state)));
}

}  // namespace
}  // namespace tovra_app_lib::firmware
