/*
 * Tests the runtime's blocking pool through spawn_blocking: each long job waits in a Gate, so a
 * test can check how many jobs are inside at once and how many pool threads the process has,
 * counted by the pool's thread name. The cases cover a short job getting a thread of its own
 * beside many held ones, a cap of two queueing a third job for the next freed thread, idle threads
 * ending after the idle time, and shutdown that aborts the waiting tasks yet still joins each job
 * already running.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "tovra/test_support/threads.hpp"

namespace tovra::rt::testing {
namespace {

// Counts every thread in the process that carries the pool's name, not only this runtime's.
int pool_threads() {
    return tovra::test_support::threads_of_process(detail::BlockingPool::thread_name);
}

// Blocking jobs that hold their thread until opened, the way a stalled transfer does.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};

    void pass() {
        // Raises most_inside to now unless it is already at least now; a failed
        // compare_exchange_weak reloads most, so the loop also stops once another thread has
        // stored a larger count. E.g. inside reaching 3 with most at 2 stores 3.
        const int now = ++inside;
        int most = most_inside.load();
        while (now > most && !most_inside.compare_exchange_weak(most, now)) {
        }
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return open; });
        --inside;
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

Task<void> hold(Runtime& rt, Gate& gate) {
    co_await rt.spawn_blocking([&gate] { gate.pass(); });
}

Task<int> short_job(Runtime& rt) {
    co_return co_await rt.spawn_blocking([] { return 7; });
}

TEST(BlockingPool, AShortJobNeverWaitsBehindLongOnes) {
    for (int held : {4, 16, 64}) {
        SCOPED_TRACE(held);
        Gate gate;
        Runtime rt(RuntimeOptions{.worker_threads = 2});      // the pool as the application has it
        // Declared after rt, so it opens the gate before rt's destructor joins the pool; an ASSERT
        // that returns early would otherwise leave jobs blocked and that join waiting forever.
        ScopeGuard open_at_end([&gate] { gate.release(); });  // a failed check ends no held job
        std::vector<JoinHandle<void>> long_ones;
        for (int i = 0; i < held; ++i) {
            long_ones.push_back(rt.spawn(hold(rt, gate)));
        }
        ASSERT_TRUE(wait_until([&] { return gate.inside.load() == held; }));
        // Answered while every long job still holds its thread.
        auto quick = rt.spawn(short_job(rt));
        // Finishing while every held job is still inside shows the short job got a thread of its
        // own instead of queueing behind them.
        ASSERT_TRUE(wait_until([&] { return quick.is_finished(); }));
        EXPECT_EQ(gate.inside.load(), held);
        EXPECT_EQ(rt.block_on(quick.join()).value().value(), 7);
        gate.release();
        for (auto& h : long_ones) {
            EXPECT_TRUE(rt.block_on(h.join()).value().has_value());
        }
    }
}

TEST(BlockingPool, BeyondTheCapJobsQueueForTheNextFreeThread) {
    Gate first, second;
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    ScopeGuard open_at_end([&] {
        first.release();
        second.release();
    });
    auto a = rt.spawn(hold(rt, first));
    auto b = rt.spawn(hold(rt, second));
    ASSERT_TRUE(wait_until([&] { return first.inside + second.inside == 2; }));
    Gate third;
    third.release();
    auto c = rt.spawn(hold(rt, third));
    first.release();  // the queued job takes the thread the first one leaves
    ASSERT_TRUE(wait_until([&] { return c.is_finished() && a.is_finished(); }));
    EXPECT_EQ(second.inside.load(), 1);
    // Still two pool threads: the queued job ran on the freed thread and no third one was started.
    EXPECT_EQ(pool_threads(), 2);
    second.release();
    EXPECT_TRUE(rt.block_on(b.join()).value().has_value());
}

TEST(BlockingPool, IdleThreadsEndAndTheNextJobStartsAFreshOne) {
    const int before = pool_threads();
    Gate gate;
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_idle = 20ms});
    ScopeGuard open_at_end([&gate] { gate.release(); });
    std::vector<JoinHandle<void>> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(rt.spawn(hold(rt, gate)));
    }
    ASSERT_TRUE(wait_until([&] { return gate.inside.load() == 16; }));
    EXPECT_EQ(pool_threads(), before + 16);
    gate.release();
    for (auto& h : held) {
        EXPECT_TRUE(rt.block_on(h.join()).value().has_value());
    }
    // After the 20ms idle time each of the 16 threads ends on its own, so the next job has to
    // start a new one.
    EXPECT_TRUE(wait_until([&] { return pool_threads() == before; }));
    EXPECT_EQ(rt.block_on(short_job(rt)).value(), 7);
}

TEST(BlockingPool, ShutdownWaitsForRunningJobsAndLeavesNoThreadBehind) {
    const int before = pool_threads();
    std::atomic<int> finished{0};
    std::atomic<int> unwound{0};
    Gate gate;
    Runtime rt(RuntimeOptions{.worker_threads = 2, .shutdown_grace = 10ms});
    for (int i = 0; i < 8; ++i) {
        (void)rt.spawn(
            [](Runtime& r, Gate& g, std::atomic<int>& done, std::atomic<int>& gone) -> Task<void> {
                ScopeGuard guard([&gone] { ++gone; });
                co_await r.spawn_blocking([&g, &done] {
                    g.pass();
                    ++done;
                });
            }(rt, gate, finished, unwound));
    }
    ASSERT_TRUE(wait_until([&] { return gate.inside.load() == 8; }));
    std::thread opener([&] {
        // Opened only once shutdown has aborted every task waiting on a job.
        (void)wait_until([&] { return unwound.load() == 8; });
        gate.release();
    });
    // Aborts the 8 tasks, waits at most the 10ms grace for them, then joins the pool, which waits
    // for the gate the opener releases; so all 8 jobs have finished when it returns.
    rt.shutdown();
    opener.join();
    EXPECT_EQ(unwound.load(), 8);
    EXPECT_EQ(finished.load(), 8);
    EXPECT_EQ(pool_threads(), before);
}

}  // namespace
}  // namespace tovra::rt::testing
