#include <atomic>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"

namespace tovra::rt::testing {
namespace {

TEST_F(RuntimeTest, SpawnedTasksAnswerTheirResultsThroughJoin) {
    auto h = rt.spawn([]() -> Task<int> {
        co_await sleep(1ms);
        co_return 42;
    }());
    auto v = rt.spawn([]() -> Task<void> { co_return; }());
    EXPECT_EQ(rt.block_on(h.join()).value().value(), 42);
    EXPECT_TRUE(h.is_finished());
    EXPECT_TRUE(rt.block_on(v.join()).value().has_value());
}

TEST_F(RuntimeTest, AThrowingTaskIsSeenAsAPanicAndTheRuntimeCarriesOn) {
    auto h = rt.spawn([]() -> Task<int> {
        co_await sleep(1ms);
        throw std::runtime_error("boom");
    }());
    auto r = rt.block_on(h.join()).value();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_panic());
    EXPECT_EQ(r.error().message(), "task panicked: boom");
    // A supervisor pattern: the panic becomes a value another task acts on.
    auto supervisor = rt.spawn([](JoinHandle<int> actor) -> Task<std::string> {
        auto end = co_await actor.join();
        co_return end ? std::string("normal") : std::string("lost");
    }(rt.spawn([]() -> Task<int> {
                                   co_await sleep(0ms);
                                   throw std::logic_error("actor died");
                               }())));
    EXPECT_EQ(run(supervisor.join()).value(), "lost");
}

struct SpinProbe {
    std::atomic<bool> spinning{false}, release{false};
    std::atomic<int> after_spin{0}, after_sleep{0}, guards{0};
};

TEST_F(RuntimeTest, AbortEndsATaskAtItsNextSuspensionAndRunsItsDestructors) {
    SpinProbe p;
    auto h = rt.spawn([](SpinProbe& q) -> Task<void> {
        ScopeGuard g([&] { ++q.guards; });
        q.spinning = true;
        while (!q.release) {
            std::this_thread::yield();  // running, not suspended
        }
        ++q.after_spin;
        co_await sleep(10s);
        ++q.after_sleep;
    }(p));
    ASSERT_TRUE(wait_until([&] { return p.spinning.load(); }));
    h.abort();
    EXPECT_FALSE(h.is_finished());
    p.release = true;
    auto r = rt.block_on(h.join()).value();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_aborted());
    EXPECT_TRUE(h.is_finished());
    EXPECT_EQ(p.after_spin, 1);
    EXPECT_EQ(p.after_sleep, 0);
    EXPECT_EQ(p.guards, 1);
}

TEST_F(RuntimeTest, AbortWakesATaskWaitingOnAQueue) {
    auto [tx, rx] = mpsc::channel<int>(4);
    std::atomic<int> guards{0};
    auto h = rt.spawn([](mpsc::Receiver<int> r, std::atomic<int>& g) -> Task<void> {
        ScopeGuard guard([&] { ++g; });
        co_await r.recv();
    }(std::move(rx), guards));
    ASSERT_TRUE(wait_until([&] { return tx.receiver_waiting(); }));
    h.abort();
    EXPECT_TRUE(rt.block_on(h.join()).value().error().is_aborted());
    EXPECT_EQ(guards, 1);
    EXPECT_TRUE(tx.is_closed());  // the receiver went with the task
}

TEST_F(RuntimeTest, BlockOnFromARuntimeThreadAnswersAnErrorInsteadOfDeadlocking) {
    auto h = rt.spawn([](Runtime& r) -> Task<std::string> {
        auto inner = r.block_on([]() -> Task<int> { co_return 1; }());
        co_return inner ? std::string("ran") : inner.error().detail;
    }(rt));
    EXPECT_EQ(run(h.join()).value(), "block_on called on a runtime thread");
}

TEST_F(RuntimeTest, DroppingAJoinHandleDetachesTheTask) {
    auto [tx, rx] = oneshot::channel<int>();
    {
        auto h = rt.spawn([](oneshot::Sender<int> s) -> Task<void> {
            co_await sleep(5ms);
            (void)std::move(s).send(7);
        }(std::move(tx)));
    }
    EXPECT_EQ(rx.blocking_recv().value(), 7);
}

// Tasks that end without ever suspending, with their handles dropped at once: the runtime must
// keep what the task's cancellation hangs on alive until it has fully let go of the task.
TEST_F(RuntimeTest, DetachedTasksThatEndAtOnceAndAbortsRightAfterSpawnAreSafe) {
    constexpr int n = 2000;
    std::atomic<int> ran{0};
    for (int i = 0; i < n; ++i) {
        (void)rt.spawn([](std::atomic<int>& r) -> Task<void> {
            ++r;
            co_return;
        }(ran));
        auto valued = rt.spawn([](std::atomic<int>& r) -> Task<int> { co_return ++r; }(ran));
        if (i % 2 == 0) {
            valued.abort();  // may land before, during or after the task's only step
        }
        auto thrower = rt.spawn([](int k) -> Task<int> {
            if (k >= 0) {
                throw std::runtime_error("at once");
            }
            co_return k;
        }(i));
        thrower.abort();
    }
    ASSERT_TRUE(wait_until([&] { return ran.load() >= n; }));
    // Joined ones end the same way, whether or not the abort came first.
    for (int i = 0; i < 200; ++i) {
        auto h = rt.spawn([]() -> Task<int> { co_return 4; }());
        h.abort();
        auto r = rt.block_on(h.join()).value();
        EXPECT_TRUE(r.has_value() ? *r == 4 : r.error().is_aborted());
    }
}

TEST_F(RuntimeTest, SpawnBlockingRunsOffTheRuntimeAndAnswersTheTask) {
    auto h = rt.spawn([](Runtime& r) -> Task<int> {
        bool on_runtime = co_await r.spawn_blocking([&r] { return r.in_runtime_thread(); });
        int v = co_await r.spawn_blocking([] {
            std::this_thread::sleep_for(2ms);
            return 5;
        });
        co_await r.spawn_blocking([] {});
        co_return on_runtime ? -1 : v;
    }(rt));
    EXPECT_EQ(run(h.join()).value(), 5);

    auto failing = rt.spawn([](Runtime& r) -> Task<int> {
        int v = co_await r.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        co_return v;
    }(rt));
    auto res = run(failing.join());
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().detail, "disk gone");
}

TEST_F(RuntimeTest, TimeoutCancelsTheInnerOperationAndKeepsItsQueueIntact) {
    auto [tx, rx] = mpsc::channel<int>(4);
    std::atomic<int> inner_guards{0};
    auto inner = [](mpsc::Receiver<int>& r, std::atomic<int>& g) -> Task<std::optional<int>> {
        ScopeGuard guard([&] { ++g; });
        co_return co_await r.recv();
    };
    auto h = rt.spawn([](auto wait_once, mpsc::Receiver<int> r,
                         std::atomic<int>& g) -> Task<std::pair<bool, std::optional<int>>> {
        auto first = co_await timeout(20ms, wait_once(r, g));
        bool elapsed = !first.has_value();
        auto second = co_await timeout(2s, wait_once(r, g));
        co_return std::pair{elapsed, second.value_or(std::nullopt)};
    }(inner, std::move(rx), inner_guards));
    ASSERT_TRUE(
        wait_until([&] { return inner_guards.load() == 1; }));  // the first wait was cancelled
    ASSERT_TRUE(tx.try_send(9).has_value());
    auto [elapsed, value] = run(h.join()).value();
    EXPECT_TRUE(elapsed);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(inner_guards, 2);
}

TEST_F(RuntimeTest, TimeoutAnswersInTimeResultsAndPropagatesPanics) {
    auto h = rt.spawn([]() -> Task<int> {
        auto r = co_await timeout(1s, []() -> Task<int> {
            co_await sleep(1ms);
            co_return 3;
        }());
        auto v = co_await timeout(1s, []() -> Task<void> { co_return; }());
        co_return v ? r.value() : -1;
    }());
    EXPECT_EQ(run(h.join()).value(), 3);

    auto p = rt.spawn([]() -> Task<int> {
        auto r = co_await timeout(1s, []() -> Task<int> {
            co_await sleep(0ms);
            throw std::runtime_error("inner");
        }());
        co_return r.value_or(0);
    }());
    auto r = run(p.join());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail, "inner");
}

TEST(RuntimeLifecycle, ShutdownAbortsParkedTasksAndLaterSpawnsEndAtOnce) {
    std::atomic<int> guards{0};
    JoinHandle<void> parked, sleeping;
    auto [tx, rx] = mpsc::channel<int>(1);
    {
        Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
        parked = rt.spawn([](mpsc::Receiver<int> r, std::atomic<int>& g) -> Task<void> {
            ScopeGuard guard([&] { ++g; });
            co_await r.recv();
        }(std::move(rx), guards));
        std::atomic<bool> asleep{false};
        sleeping = rt.spawn([](std::atomic<int>& g, std::atomic<bool>& started) -> Task<void> {
            ScopeGuard guard([&] { ++g; });
            started = true;
            co_await sleep(1h);
        }(guards, asleep));
        // Both are parked (or about to be): each has made its guard.
        ASSERT_TRUE(wait_until([&] { return tx.receiver_waiting() && asleep.load(); }));
        rt.shutdown();
        EXPECT_EQ(guards, 2);
        EXPECT_TRUE(parked.is_finished());
        EXPECT_TRUE(sleeping.is_finished());
        auto late = rt.spawn([]() -> Task<int> { co_return 1; }());
        EXPECT_TRUE(late.is_finished());
    }
    EXPECT_TRUE(tx.is_closed());
}

TEST(RuntimeLifecycle, ARuntimeStoppedRightAfterSpawnsEndsEveryTaskWhetherDetachedOrNot) {
    auto token = std::make_shared<int>(0);  // every task frame holds a copy
    std::vector<JoinHandle<int>> kept;
    for (int round = 0; round < 50; ++round) {
        Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
        for (int i = 0; i < 100; ++i) {
            auto h = rt.spawn([](std::shared_ptr<int> t) -> Task<int> { co_return *t + 1; }(token));
            if (i % 3 == 0) {
                h.abort();
            }
            if (i % 10 == 0) {
                kept.push_back(std::move(h));
            }
        }
    }
    // Every frame is gone, whether it ran to its end or not, and every kept handle knows it ended.
    EXPECT_EQ(token.use_count(), 1);
    for (auto& h : kept) {
        EXPECT_TRUE(h.is_finished());
    }
}

// A shutdown that races spawns made on other threads (a task starting another as the application
// stops): a task aborted the moment it is listed must end as aborted or run, never take the
// process down (its cancellation arriving before the task's first step once threw out of the
// worker) nor be left unaborted. Spawns come from plain threads (the first step is queued) and
// from tasks on the workers (the first step may run inside spawn).
Task<void> parked(std::shared_ptr<int> /*held*/) {
    co_await sleep(std::chrono::hours(1));
}
Task<void> starter(Runtime& rt, std::shared_ptr<int> token) {
    (void)rt.spawn([](std::shared_ptr<int> /*held*/) -> Task<void> { co_return; }(token));
    (void)rt.spawn(parked(token));
    co_await parked(std::move(token));
}
TEST(RuntimeLifecycle, AShutdownRacingSpawnsOnOtherThreadsEndsEveryTask) {
    auto token = std::make_shared<int>(0);  // every task frame holds a copy
    for (int round = 0; round < 40; ++round) {
        // A task the shutdown failed to abort would hold it here until the test's time limit.
        Runtime rt(RuntimeOptions{
            .worker_threads = 2, .blocking_threads = 1, .shutdown_grace = std::chrono::hours(1)});
        std::atomic<bool> go{false};
        std::atomic<int> spawned{0};
        std::vector<std::thread> spawners;
        for (int t = 0; t < 2; ++t) {
            spawners.emplace_back([&] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < 100; ++i) {
                    (void)rt.spawn(i % 2 == 0 ? parked(token) : starter(rt, token));
                    ++spawned;
                }
            });
        }
        go = true;
        while (spawned.load() < 20 * (round % 10)) {  // from before the first to the last
            std::this_thread::yield();
        }
        rt.shutdown();
        for (auto& s : spawners) {
            s.join();
        }
    }
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace tovra::rt::testing
