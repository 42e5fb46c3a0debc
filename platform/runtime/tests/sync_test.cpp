#include <atomic>
#include <thread>

#include "test_support.hpp"

namespace tovra::rt::testing {
namespace {

TEST_F(RuntimeTest, TryLockFailsWhileATaskHoldsTheMutexAndSucceedsAfter) {
    AsyncMutex<int> m(0);
    Notify release;
    auto [locked_tx, locked_rx] = oneshot::channel<bool>();
    auto holder =
        rt.spawn([](AsyncMutex<int>& mx, Notify& rel, oneshot::Sender<bool> locked) -> Task<void> {
            auto g = co_await mx.lock();
            *g = 1;
            (void)std::move(locked).send(true);
            co_await rel.notified();
            *g = 2;
        }(m, release, std::move(locked_tx)));
    ASSERT_TRUE(locked_rx.blocking_recv().has_value());
    EXPECT_FALSE(m.try_lock().has_value());  // from this (GTK-like) thread, without waiting
    release.notify_one();
    ASSERT_TRUE(run(holder.join()).has_value());
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(**g, 2);
}

TEST_F(RuntimeTest, MutexHandsTheLockOverInArrivalOrderAndSurvivesAbortedWaiters) {
    AsyncMutex<std::vector<int>> m;
    auto held = m.try_lock();
    ASSERT_TRUE(held.has_value());
    auto waiter = [](AsyncMutex<std::vector<int>>& mx, int id) -> Task<void> {
        auto g = co_await mx.lock();
        g->push_back(id);
    };
    std::vector<JoinHandle<void>> hs;
    for (int id = 1; id <= 3; ++id) {
        hs.push_back(rt.spawn(waiter(m, id)));
        // queued before the next one
        ASSERT_TRUE(wait_until([&] { return m.waiting() == static_cast<std::size_t>(id); }));
    }
    hs[1].abort();  // a waiter that gives up must not swallow the hand-over
    ASSERT_TRUE(wait_until([&] { return hs[1].is_finished(); }));
    held->unlock();
    for (auto& h : hs) {
        (void)rt.block_on(h.join());
    }
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(**g, (std::vector<int>{1, 3}));
}

TEST_F(RuntimeTest, NotifyStoresOnePermitNotTwo) {
    Notify n;
    n.notify_one();
    n.notify_one();
    auto h = rt.spawn([](Notify& nt) -> Task<std::pair<bool, bool>> {
        auto first = co_await timeout(1s, nt.notified());
        auto second = co_await timeout(30ms, nt.notified());
        co_return std::pair{first.has_value(), second.has_value()};
    }(n));
    EXPECT_EQ(run(h.join()).value(), std::pair(true, false));

    // A notification with a waiter wakes it and leaves no permit behind.
    auto waiting = rt.spawn([](Notify& nt) -> Task<void> { co_await nt.notified(); }(n));
    ASSERT_TRUE(wait_until([&] { return n.waiting() == 1; }));
    n.notify_one();
    EXPECT_TRUE(run(waiting.join()).has_value());
    auto after = rt.spawn([](Notify& nt) -> Task<bool> {
        auto r = co_await timeout(30ms, nt.notified());
        co_return r.has_value();
    }(n));
    EXPECT_FALSE(run(after.join()).value());
}

TEST_F(RuntimeTest, SemaphorePermitsAreReturnedWhenDropped) {
    Semaphore sem(2);
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sem.try_acquire().has_value());
    auto waiter = rt.spawn([](Semaphore& s) -> Task<std::size_t> {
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
    sibling.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    // The awaitable keeps what it waits on: the token copy that made it is gone before it runs.
    Task<void> wait_on_copy = CancellationToken(grandchild).cancelled();
    auto waiting = rt.spawn(std::move(wait_on_copy));
    ASSERT_TRUE(wait_until([&] { return grandchild.waiting() == 1; }));
    EXPECT_FALSE(waiting.is_finished());
    parent.cancel();
    EXPECT_TRUE(run(waiting.join()).has_value());
    EXPECT_TRUE(child.is_cancelled());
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
            std::optional<mpsc::Receiver<int>::RecvSource> absent;
            for (int i = 0; i < 3; ++i) {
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
    auto [atx, arx] = mpsc::channel<int>(2);
    auto [btx, brx] = mpsc::channel<int>(2);
    auto consumer = rt.spawn([](mpsc::Receiver<int> a, mpsc::Receiver<int> b) -> Task<long> {
        long sum = 0;
        int ended = 0;
        while (ended < 2) {
            auto ev = co_await select(biased, a.recv_source(), b.recv_source(),
                                      Deadline{Clock::now() + 5s});
            if (ev.index() == 2) {
                throw std::runtime_error("stalled");
            }
            auto v = ev.index() == 0 ? std::get<0>(ev) : std::get<1>(ev);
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
    EXPECT_EQ(run(consumer.join()).value(), 2L * per_queue * (per_queue + 1) / 2);
}

}  // namespace
}  // namespace tovra::rt::testing
