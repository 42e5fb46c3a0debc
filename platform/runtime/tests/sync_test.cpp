/*
 * Exercises the runtime's sync primitives (AsyncMutex, Notify, Semaphore, CancellationToken) and
 * biased select over channels and deadlines. Each test spawns tasks on the fixture's runtime and
 * polls a waiter count with wait_until until a task is parked. It then acts from the test thread
 * and collects results through run or block_on. The race tests feed values from plain threads
 * while a consumer task selects, and check the sum to show that no value was dropped or doubled.
 */
#include <atomic>
#include <thread>

#include "test_support.hpp"

namespace tovra::rt::testing {
namespace {

TEST_F(RuntimeTest, TryLockFailsWhileATaskHoldsTheMutexAndSucceedsAfter) {
    AsyncMutex<int> m(0);
    Notify release;
    auto [locked_tx, locked_rx] = oneshot::channel<bool>();
    // The holder writes 1 under the lock and reports through the oneshot that it holds it. It then
    // parks on the Notify and writes 2 only after release.
    auto holder =
        rt.spawn([](AsyncMutex<int>& mx, Notify& rel, oneshot::Sender<bool> locked) -> Task<void> {
            auto g = co_await mx.lock();
            *g = 1;
            (void)std::move(locked).send(true);
            co_await rel.notified();
            *g = 2;
        }(m, release, std::move(locked_tx)));
    // Blocking here guarantees the lock is taken before try_lock runs, so try_lock cannot win the
    // lock first.
    ASSERT_TRUE(locked_rx.blocking_recv().has_value());
    EXPECT_FALSE(m.try_lock().has_value());  // from this (GTK-like) thread, without waiting
    release.notify_one();
    ASSERT_TRUE(run(holder.join()).has_value());
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    // A value of 2 shows the guard stayed held across the suspension, and that the second write
    // landed before unlock.
    EXPECT_EQ(**g, 2);
}

TEST_F(RuntimeTest, MutexHandsTheLockOverInArrivalOrderAndSurvivesAbortedWaiters) {
    AsyncMutex<std::vector<int>> m;
    // The test thread keeps the lock, so every waiter has to queue.
    auto held = m.try_lock();
    ASSERT_TRUE(held.has_value());
    auto waiter = [](AsyncMutex<std::vector<int>>& mx, int id) -> Task<void> {
        auto g = co_await mx.lock();
        g->push_back(id);
    };
    std::vector<JoinHandle<void>> hs;
    for (int id = 1; id <= 3; ++id) {
        // Each waiter must be counted before the next is spawned, so queue order is 1, 2, 3.
        hs.push_back(rt.spawn(waiter(m, id)));
        // queued before the next one
        ASSERT_TRUE(wait_until([&] { return m.waiting() == static_cast<std::size_t>(id); }));
    }
    hs[1].abort();  // a waiter that gives up must not swallow the hand-over
    // Waiting until the aborted waiter finishes makes sure it has left the queue before unlock
    // hands the lock on.
    ASSERT_TRUE(wait_until([&] { return hs[1].is_finished(); }));
    held->unlock();
    for (auto& h : hs) {
        (void)rt.block_on(h.join());
    }
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    // Waiter 2 never pushes, and 1 and 3 get the lock in arrival order. If the aborted slot had
    // kept the hand-over, waiter 3 would never run and the joins would hang.
    EXPECT_EQ(**g, (std::vector<int>{1, 3}));
}

TEST_F(RuntimeTest, NotifyStoresOnePermitNotTwo) {
    Notify n;
    n.notify_one();
    n.notify_one();
    // Both notifications arrive with no waiter and leave one stored permit. The first wait takes
    // it at once, and the second gives up after 30ms, giving (true, false).
    auto h = rt.spawn([](Notify& nt) -> Task<std::pair<bool, bool>> {
        auto first = co_await timeout(1s, nt.notified());
        auto second = co_await timeout(30ms, nt.notified());
        co_return std::pair{first.has_value(), second.has_value()};
    }(n));
    EXPECT_EQ(run(h.join()).value(), std::pair(true, false));

    // A notification with a waiter wakes it and leaves no permit behind.
    auto waiting = rt.spawn([](Notify& nt) -> Task<void> { co_await nt.notified(); }(n));
    // The task must be parked first, so the notification goes to the waiter rather than to a
    // permit.
    ASSERT_TRUE(wait_until([&] { return n.waiting() == 1; }));
    n.notify_one();
    EXPECT_TRUE(run(waiting.join()).has_value());
    auto after = rt.spawn([](Notify& nt) -> Task<bool> {
        auto r = co_await timeout(30ms, nt.notified());
        co_return r.has_value();
    }(n));
    EXPECT_FALSE(run(after.join()).value());
}

// Two permits, both taken by the test thread, so the spawned task has to wait.
TEST_F(RuntimeTest, SemaphorePermitsAreReturnedWhenDropped) {
    Semaphore sem(2);
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sem.try_acquire().has_value());
    auto waiter = rt.spawn([](Semaphore& s) -> Task<std::size_t> {
        // p is held until the coroutine returns. Permit a went straight to this task and b is
        // still out, so the count read here is 0. Once p drops, it becomes 1.
        auto p = co_await s.acquire();
        co_return s.available_permits();
    }(sem));
    ASSERT_TRUE(wait_until([&] { return sem.waiting() == 1; }));
    EXPECT_FALSE(waiter.is_finished());
    a->release();
    EXPECT_EQ(run(waiter.join()).value(), 0u);  // handed straight to the waiter
    EXPECT_EQ(sem.available_permits(), 1u);     // and returned when its permit went away
}

TEST_F(RuntimeTest, CancellingATokenWakesWaitersAndCancelsChildrenOnly) {
    CancellationToken parent;
    auto child = parent.child_token();
    auto grandchild = child.child_token();
    auto sibling = parent.child_token();
    // Cancelling a child affects neither its parent nor its siblings.
    sibling.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    // The awaitable keeps what it waits on: the token copy that made it is gone before it runs.
    Task<void> wait_on_copy = CancellationToken(grandchild).cancelled();
    auto waiting = rt.spawn(std::move(wait_on_copy));
    // The waiter registered through the copy is counted on grandchild, so copies share one
    // cancellation state.
    ASSERT_TRUE(wait_until([&] { return grandchild.waiting() == 1; }));
    EXPECT_FALSE(waiting.is_finished());
    // Cancellation passes from parent through child down to grandchild.
    parent.cancel();
    EXPECT_TRUE(run(waiting.join()).has_value());
    EXPECT_TRUE(child.is_cancelled());
    // A child made from an already cancelled token starts out cancelled.
    EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST_F(RuntimeTest, BiasedSelectPrefersTheEarlierReadySourceAndLosersKeepTheirValues) {
    auto [atx, arx] = mpsc::channel<int>(4);
    auto [btx, brx] = mpsc::channel<int>(4);
    ASSERT_TRUE(atx.try_send(1).has_value());
    ASSERT_TRUE(btx.try_send(2).has_value());
    auto h = rt.spawn(
        [](mpsc::Receiver<int> a, mpsc::Receiver<int> b) -> Task<std::vector<std::size_t>> {
            std::vector<std::size_t> order;
            // The empty optional takes index 0 and never fires, so b is 1, a is 2 and the deadline
            // is 3.
            std::optional<mpsc::Receiver<int>::RecvSource> absent;
            for (int i = 0; i < 3; ++i) {
                // Both queues already hold a value, and biased order picks b. The next pass finds
                // a's kept value, and the third pass waits out the fresh 20ms deadline.
                auto ev = co_await select(biased, absent, b.recv_source(), a.recv_source(),
                                          Deadline{Clock::now() + 20ms});
                order.push_back(ev.index());
            }
            co_return order;
        }(std::move(arx), std::move(brx)));
    // b first (earlier in the list), then a (its value was kept), then the deadline.
    EXPECT_EQ(run(h.join()).value(), (std::vector<std::size_t>{1, 2, 3}));
}

TEST_F(RuntimeTest, SelectLosesNoValueWhenSourcesRace) {
    constexpr int per_queue = 3000;
    // A capacity of 2 makes the feeders block often, so sends race with the consumer's waits.
    auto [atx, arx] = mpsc::channel<int>(2);
    auto [btx, brx] = mpsc::channel<int>(2);
    auto consumer = rt.spawn([](mpsc::Receiver<int> a, mpsc::Receiver<int> b) -> Task<long> {
        long sum = 0;
        int ended = 0;
        while (ended < 2) {
            auto ev = co_await select(biased, a.recv_source(), b.recv_source(),
                                      Deadline{Clock::now() + 5s});
            // Index 2 means 5s went by with nothing ready. The throw turns into a panic that fails
            // run.
            if (ev.index() == 2) {
                throw std::runtime_error("stalled");
            }
            auto v = ev.index() == 0 ? std::get<0>(ev) : std::get<1>(ev);
            // An empty optional means that queue is closed and drained.
            if (!v) {
                ++ended;
                // An ended queue stays ready; drain the other one alone.
                mpsc::Receiver<int>& other = ev.index() == 0 ? b : a;
                for (;;) {
                    auto rest = co_await other.recv();
                    if (!rest) {
                        break;
                    }
                    sum += *rest;
                }
                // This counts the other queue, which has now been drained to its end too, so the
                // loop ends.
                ++ended;
            } else {
                sum += *v;
            }
        }
        co_return sum;
    }(std::move(arx), std::move(brx)));
    auto feed = [](mpsc::Sender<int> s) {
        for (int i = 1; i <= per_queue; ++i) {
            ASSERT_TRUE(s.blocking_send(i).has_value());
        }
    };
    std::thread ta(feed, std::move(atx));
    std::thread tb(feed, std::move(btx));
    ta.join();
    tb.join();
    // Each queue sends 1..3000, which sums to 4501500, so the two together give 9003000.
    EXPECT_EQ(run(consumer.join()).value(), 2L * per_queue * (per_queue + 1) / 2);
}

// Deadlines that fire while values arrive from another thread: a value the deadline beat stays
// in the queue for the next wait, and a timer that fires or is cancelled after its wait has
// ended (and its frame is gone) touches nothing of it.
TEST_F(RuntimeTest, TightDeadlinesRacingValuesLoseNoValue) {
    constexpr int values = 2000;
    // A capacity of 1 with 20µs deadlines makes deadline wake-ups race with value arrivals.
    auto [tx, rx] = mpsc::channel<int>(1);
    std::atomic<int> deadlines{0};
    auto consumer = rt.spawn([](mpsc::Receiver<int> r, std::atomic<int>& missed) -> Task<long> {
        long sum = 0;
        for (;;) {
            auto ev = co_await select(biased, r.recv_source(),
                                      Deadline{Clock::now() + std::chrono::microseconds(20)});
            // A deadline win only counts as missed. The value, if one has just arrived, stays
            // queued for the next select.
            if (ev.index() == 1) {
                ++missed;
                continue;
            }
            auto v = std::get<0>(ev);
            if (!v) {
                co_return sum;
            }
            sum += *v;
        }
    }(std::move(rx), deadlines));
    // Every few values the feeder lets a deadline pass, so both kinds of wake-up interleave.
    std::thread feed([s = std::move(tx), &deadlines]() mutable {
        for (int i = 1; i <= values; ++i) {
            ASSERT_TRUE(s.blocking_send(i).has_value());
            // Every 8th value, the feeder waits until at least one more deadline has fired before
            // sending again.
            if (i % 8 == 0) {
                const int seen = deadlines.load();
                ASSERT_TRUE(wait_until([&] { return deadlines.load() > seen; }));
            }
        }
    });
    feed.join();
    // Values 1..2000 sum to 2001000, so any lost or doubled value shows here.
    EXPECT_EQ(run(consumer.join()), static_cast<long>(values) * (values + 1) / 2);
}

// An aborted wait on several sources leaves none of them registered: each still serves the
// next waiter, and a value sent after the abort is kept for it.
TEST_F(RuntimeTest, AnAbortedSelectLeavesEverySourceAsItWas) {
    auto [qtx, qrx] = mpsc::channel<int>(1);
    auto [wtx, wrx] = watch::channel<int>(0);
    auto [btx, brx] = broadcast::channel<int>(4);
    Notify notify;
    CancellationToken token;
    AsyncMutex<int> mutex;
    // The lock is held so that lock_source has to register as a waiter.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    auto waiting =
        rt.spawn([](mpsc::Receiver<int>& q, watch::Receiver<int>& w, broadcast::Receiver<int>& b,
                    Notify& n, CancellationToken& t, AsyncMutex<int>& m) -> Task<void> {
            (void)co_await select(biased, q.recv_source(), w.changed_source(), b.recv_source(),
                                  n.notified_source(), t.cancelled_source(), m.lock_source(),
                                  Deadline{Clock::now() + 1h});
        }(qrx, wrx, brx, notify, token, mutex));
    // The watch receiver is not part of this condition. The other five sources each report the one
    // registered waiter.
    ASSERT_TRUE(wait_until([&] {
        return qtx.receiver_waiting() && btx.waiting_receivers() == 1 && notify.waiting() == 1 &&
               token.waiting() == 1 && mutex.waiting() == 1;
    }));
    waiting.abort();
    // block_on's result wraps the join result, and its error must be an abort, not a panic.
    EXPECT_TRUE(rt.block_on(waiting.join()).value().error().is_aborted());
    EXPECT_FALSE(qtx.receiver_waiting());
    EXPECT_EQ(btx.waiting_receivers(), 0u);
    EXPECT_EQ(notify.waiting(), 0u);
    EXPECT_EQ(token.waiting(), 0u);
    EXPECT_EQ(mutex.waiting(), 0u);

    // Nothing sent now goes to the aborted wait.
    ASSERT_TRUE(qtx.try_send(1).has_value());
    // This watch change must stay pending for the later changed() call, since no aborted wait
    // consumes it.
    wtx.send(2);
    ASSERT_TRUE(btx.send(3).has_value());
    notify.notify_one();
    // Unlocking with no waiters queued leaves the lock free for the later lock() call.
    held->unlock();
    auto after =
        rt.spawn([](mpsc::Receiver<int>& q, watch::Receiver<int>& w, broadcast::Receiver<int>& b,
                    Notify& n, AsyncMutex<int>& m) -> Task<std::vector<int>> {
            std::vector<int> got;
            auto value = co_await q.recv();
            // -1 marks a value that went missing. The expected list is 1 through 5 in order.
            got.push_back(value.value_or(-1));
            auto changed = co_await w.changed();
            got.push_back(changed.has_value() ? w.borrow() : -1);
            auto sent = co_await b.recv();
            got.push_back(sent.value_or(-1));
            // notify_one found no waiter, so a stored permit must complete this wait well within
            // 5s.
            auto notified = co_await timeout(5s, n.notified());
            got.push_back(notified.has_value() ? 4 : -1);
            auto guard = co_await timeout(5s, m.lock());
            got.push_back(guard.has_value() ? 5 : -1);
            co_return got;
        }(qrx, wrx, brx, notify, mutex));
    EXPECT_EQ(run(after.join()), (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace tovra::rt::testing
