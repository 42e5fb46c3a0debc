/*
 * Tests the runtime's channels from tasks and plain threads: bounded and unbounded mpsc queues
 * with their full, closed and disconnected cases, oneshot, watch with its seen-value rule, and
 * broadcast with lag reporting. Most cases spawn a task on the fixture's runtime, wait with
 * wait_until until it is parked on the channel, act from the test thread, then collect the task's
 * result with run. The last two cases check scheduling: a woken task resumes on its own strand,
 * and a task whose waits are all ready still lets another task on its single worker run.
 */
#include <atomic>
#include <numeric>
#include <thread>

#include "test_support.hpp"

namespace tovra::rt::testing {
namespace {

TEST_F(RuntimeTest, BoundedQueueOf64MakesThe65thSendWaitAndTrySendFail) {
    auto [tx, rx] = mpsc::channel<int>(64);
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(tx.try_send(i).has_value());
    }
    // The 65th value finds all 64 slots taken: try_send fails with is_full and hands the value,
    // 64, back in the error.
    auto full = tx.try_send(64);
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().value, 64);

    auto sender = rt.spawn([](mpsc::Sender<int> s) -> Task<bool> {
        auto r = co_await s.send(64);
        co_return r.has_value();
    }(tx));
    // The spawned send is parked waiting for room rather than failed.
    ASSERT_TRUE(wait_until([&] { return tx.waiting_senders() == 1; }));
    EXPECT_FALSE(sender.is_finished());  // waits for room

    std::vector<int> got;
    // Taking one value frees a slot, which lets the parked send of 64 complete; the queue then
    // yields 0 through 64 in order, 65 values.
    got.push_back(rx.try_recv().value());
    EXPECT_TRUE(run(sender.join()).value());
    while (auto v = rx.try_recv()) {
        got.push_back(*v);
    }
    std::vector<int> want(65);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
    // tx is still alive, so an emptied queue reports Empty, not Disconnected.
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);
}

TEST_F(RuntimeTest, ClosingWakesAWaitingReceiverAfterTheBufferedValues) {
    // Close from another thread while the receiver waits.
    auto [tx, rx] = mpsc::channel<int>(4);
    // Shared so the test thread can close the receiver the task is waiting on.
    auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
    auto waiting = rt.spawn([](std::shared_ptr<mpsc::Receiver<int>> r) -> Task<std::optional<int>> {
        auto v = co_await r->recv();
        co_return v;
    }(shared_rx));
    ASSERT_TRUE(wait_until([&] { return shared_rx->receiver_waiting(); }));
    // Closing from the receiver's side wakes the waiting recv with nullopt and makes later sends
    // fail as closed.
    shared_rx->close();
    EXPECT_EQ(run(waiting.join()).value(), std::nullopt);
    EXPECT_TRUE(tx.try_send(1).error().is_closed());

    // Buffered values come before the end.
    auto [tx2, rx2] = mpsc::channel<int>(4);
    ASSERT_TRUE(tx2.try_send(1).has_value());
    ASSERT_TRUE(tx2.try_send(2).has_value());
    // Closing refuses new values but keeps the two already buffered for recv to hand out before it
    // ends.
    rx2.close();
    EXPECT_FALSE(tx2.try_send(3).has_value());
    auto drained = rt.spawn([](mpsc::Receiver<int> r) -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await r.recv()) {
            out.push_back(*v);
        }
        co_return out;
    }(std::move(rx2)));
    EXPECT_EQ(run(drained.join()).value(), (std::vector<int>{1, 2}));
}

TEST_F(RuntimeTest, TheLastStrongSenderEndsTheQueueAndWeakSendersDoNotKeepItOpen) {
    auto [tx, rx] = mpsc::channel<int>(4);
    auto weak = tx.downgrade();
    {
        // Upgrade succeeds because tx, a strong sender, is still alive; the upgraded sender goes
        // at the end of this block without closing the queue.
        auto upgraded = weak.upgrade();
        ASSERT_TRUE(upgraded.has_value());
        ASSERT_TRUE(upgraded->try_send(5).has_value());
    }
    auto receiver = rt.spawn([](mpsc::Receiver<int> r) -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await r.recv()) {
            out.push_back(*v);
        }
        co_return out;
    }(std::move(rx)));
    ASSERT_TRUE(wait_until([&] { return tx.receiver_waiting(); }));
    EXPECT_FALSE(receiver.is_finished());
    { auto gone = std::move(tx); }
    // Dropping the last strong sender ends the recv loop after the buffered 5 even though weak
    // still exists, and afterwards upgrade fails.
    EXPECT_EQ(run(receiver.join()).value(), (std::vector<int>{5}));
    EXPECT_FALSE(weak.upgrade().has_value());
}

TEST_F(RuntimeTest, ADroppedReceiverFailsSendsAndHandsTheValueBack) {
    auto [tx, rx] = mpsc::channel<std::string>(1);
    // The single slot is now full, so the send below parks.
    ASSERT_TRUE(tx.try_send("queued").has_value());
    auto blocked = rt.spawn([](mpsc::Sender<std::string> s) -> Task<std::string> {
        auto r = co_await s.send("waiting");
        co_return r ? std::string() : r.error().value;
    }(tx));
    ASSERT_TRUE(wait_until([&] { return tx.waiting_senders() == 1; }));
    { auto gone = std::move(rx); }
    // Dropping the receiver fails the parked send, and the error carries the unsent string back.
    EXPECT_EQ(run(blocked.join()).value(), "waiting");
    EXPECT_TRUE(tx.is_closed());

    auto [utx, urx] = mpsc::unbounded_channel<int>();
    { auto gone = std::move(urx); }
    // An unbounded send to a dropped receiver fails at once and returns the value.
    EXPECT_EQ(utx.send(3).error().value, 3);
}

TEST_F(RuntimeTest, QueuesCarryEveryValueBetweenPlainThreadsAndTasks) {
    constexpr int per_producer = 2000;
    // Plain threads produce into a small bounded queue; a task consumes.
    auto [tx, rx] = mpsc::channel<int>(8);
    auto consumer = rt.spawn([](mpsc::Receiver<int> r) -> Task<long> {
        long sum = 0;
        while (auto v = co_await r.recv()) {
            sum += *v;
        }
        co_return sum;
    }(std::move(rx)));
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        // Each thread captures its own copy of tx; the queue ends only once both copies and tx
        // itself are gone. ASSERT_TRUE here returns only from the thread's lambda.
        producers.emplace_back([s = tx] mutable {
            for (int i = 1; i <= per_producer; ++i) {
                ASSERT_TRUE(s.blocking_send(i).has_value());
            }
        });
    }
    { auto gone = std::move(tx); }
    for (auto& t : producers) {
        t.join();
    }
    // Each producer sends 1 to 2000, summing to 2000 * 2001 / 2 = 2001000; two of them give
    // 4002000.
    const long want = 2L * per_producer * (per_producer + 1) / 2;
    EXPECT_EQ(run(consumer.join()).value(), want);

    // Two tasks (on two worker threads) produce at once; a plain thread consumes; the unbounded
    // queue is fed from a plain thread too.
    auto [tx2, rx2] = mpsc::channel<int>(8);
    auto [utx, urx] = mpsc::unbounded_channel<int>();
    long plain_sum = 0, unbounded_sum = 0;
    // plain_sum is written only by this thread and read only after it is joined.
    std::thread consumer2([&plain_sum, r = std::move(rx2)] mutable {
        while (auto v = r.blocking_recv()) {
            plain_sum += *v;
        }
    });
    // The sender lives in the thread's callable, destroyed when the thread ends, so after the join
    // the drained queue reports Disconnected.
    std::thread feeder([s = std::move(utx)] mutable {
        for (int i = 1; i <= per_producer; ++i) {
            ASSERT_TRUE(s.send(i).has_value());
        }
    });
    auto producer = [](mpsc::Sender<int> s, int n) -> Task<void> {
        for (int i = 1; i <= n; ++i) {
            auto r = co_await s.send(i);
            if (!r) {
                throw std::runtime_error("send failed");
            }
        }
    };
    // Each task holds its own copy of tx2; consumer2's loop ends once both tasks have ended and
    // tx2 is dropped.
    auto a = rt.spawn(producer(tx2, per_producer));
    auto b = rt.spawn(producer(tx2, per_producer));
    { auto gone = std::move(tx2); }
    EXPECT_TRUE(run(a.join()).has_value());
    EXPECT_TRUE(run(b.join()).has_value());
    consumer2.join();
    feeder.join();
    while (auto v = urx.try_recv()) {
        unbounded_sum += *v;
    }
    EXPECT_EQ(urx.try_recv().error(), mpsc::TryRecvError::Disconnected);
    EXPECT_EQ(plain_sum, want);
    // A single feeder sent 1 to 2000, half of want.
    EXPECT_EQ(unbounded_sum, want / 2);
}

TEST_F(RuntimeTest, OneshotReportsADroppedSenderAndFailsSendToADroppedReceiver) {
    auto [tx, rx] = oneshot::channel<std::string>();
    auto waiter =
        rt.spawn([](oneshot::Receiver<std::string> r) -> Task<oneshot::Result<std::string>> {
            auto v = co_await r.recv();
            co_return v;
        }(std::move(rx)));
    // send is called on an rvalue: a oneshot sender sends at most once.
    EXPECT_TRUE(std::move(tx).send("ack").has_value());
    EXPECT_EQ(run(waiter.join()).value().value(), "ack");

    auto [tx2, rx2] = oneshot::channel<int>();
    EXPECT_EQ(rx2.try_recv().error(), oneshot::TryRecvError::Empty);
    { auto gone = std::move(tx2); }
    // With the sender gone and nothing sent, blocking_recv returns an error instead of waiting.
    EXPECT_FALSE(rx2.blocking_recv().has_value());

    auto [tx3, rx3] = oneshot::channel<int>();
    EXPECT_FALSE(tx3.is_closed());
    { auto gone = std::move(rx3); }
    EXPECT_TRUE(tx3.is_closed());
    // A send to a dropped receiver fails and gives the value, 4, back.
    EXPECT_EQ(std::move(tx3).send(4).error(), 4);
}

TEST_F(RuntimeTest, WatchChangedFiresOncePerUnseenValueAndBorrowDoesNotMarkSeen) {
    auto [tx, rx] = watch::channel<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    EXPECT_EQ(rx.borrow(), 1);
    EXPECT_TRUE(rx.has_changed());  // borrow did not mark it seen

    // The task gets a copy of rx with its own seen state and takes the only sender, which goes
    // when the task ends.
    auto h = rt.spawn([](watch::Receiver<int> r, watch::Sender<int> s) -> Task<std::vector<int>> {
        std::vector<int> out;
        auto first = co_await r.changed();  // 1 is unseen: at once
        out.push_back(first ? r.borrow() : -1);
        s.send(2);
        s.send(3);  // two sends before the next changed(): it fires once
        auto second = co_await r.changed();
        out.push_back(second ? r.borrow() : -1);
        // Nothing follows 3, so changed() stays pending until timeout gives up after 20ms.
        auto third = co_await timeout(20ms, r.changed());
        out.push_back(third ? 1 : 0);  // nothing new: times out
        r.borrow_and_update();
        co_return out;
    }(rx, std::move(tx)));
    EXPECT_EQ(run(h.join()).value(), (std::vector<int>{1, 3, 0}));

    // The receiver kept here has seen nothing since 0; the sender is gone now.
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), 3);
    EXPECT_FALSE(rx.has_changed());
    // The only sender went with the finished task.
    EXPECT_TRUE(rx.is_closed());
    auto closed = rt.spawn([](watch::Receiver<int> r) -> Task<bool> {
        auto c = co_await r.changed();
        co_return c.has_value();
    }(rx));
    // With the sender gone and nothing unseen, changed() fails at once instead of waiting.
    EXPECT_FALSE(run(closed.join()).value());
}

TEST_F(RuntimeTest, WatchWakesAWaitingReceiverOnSendAndOnSenderDrop) {
    auto [tx, rx] = watch::channel<std::string>("handshaking");
    auto [ack_tx, ack_rx] = mpsc::unbounded_channel<std::string>();
    auto h = rt.spawn(
        [](watch::Receiver<std::string> r, mpsc::UnboundedSender<std::string> ack) -> Task<int> {
            int woken = 0;
            while (co_await r.changed()) {
                ++woken;
                (void)ack.send(r.borrow_and_update());
            }
            co_return woken;
        }(rx, std::move(ack_tx)));
    tx.send("ready");
    // Waiting for each ack before the next send keeps the two sends from merging into one change,
    // so the loop counts two wakes.
    EXPECT_EQ(ack_rx.blocking_recv(), "ready");
    tx.send("closed");
    EXPECT_EQ(ack_rx.blocking_recv(), "closed");
    { auto gone = std::move(tx); }
    // Dropping the only sender ends the changed() loop even though rx is still held here.
    EXPECT_EQ(run(h.join()).value(), 2);
}

TEST_F(RuntimeTest, BroadcastOf256ReportsALagOfExactlyTheMissedValues) {
    constexpr int missed = 10;
    // slow is the receiver made with the channel; keeping_up reads each value right after it is
    // sent, so only slow falls behind.
    auto [tx, slow] = broadcast::channel<int>(256);
    auto keeping_up = tx.subscribe();
    std::vector<int> fast_seen;
    for (int i = 0; i < 256 + missed; ++i) {
        // send reports how many receivers it reached, here both.
        ASSERT_EQ(tx.send(i).value(), 2u);
        fast_seen.push_back(keeping_up.try_recv().value());
    }
    EXPECT_EQ(fast_seen.size(), 256u + missed);
    EXPECT_EQ(fast_seen.back(), 255 + missed);

    // 266 sends into 256 slots overwrote the 10 oldest values slow had not read, so its first
    // try_recv reports that lag instead of a value.
    auto lag = slow.try_recv();
    ASSERT_FALSE(lag.has_value());
    EXPECT_TRUE(lag.error().is_lagged());
    EXPECT_EQ(lag.error().missed, static_cast<std::uint64_t>(missed));
    // It continues with the oldest value still kept, then every later one.
    for (int i = missed; i < 256 + missed; ++i) {
        ASSERT_EQ(slow.try_recv().value(), i);
    }
    EXPECT_TRUE(slow.try_recv().error().is_empty());
}

TEST_F(RuntimeTest, BroadcastWakesWaitingReceiversAndEndsWhenSendersAreGone) {
    auto [tx, first_rx] = broadcast::channel<int>(4);
    { auto dropped = std::move(first_rx); }
    EXPECT_EQ(tx.send(0).error().value, 0);  // nobody listens
    auto collect = [](broadcast::Receiver<int> r) -> Task<std::vector<int>> {
        std::vector<int> out;
        for (;;) {
            auto v = co_await r.recv();
            if (!v) {
                co_return out;
            }
            out.push_back(*v);
        }
    };
    // Receivers subscribed now see only values sent after they subscribe.
    auto a = rt.spawn(collect(tx.subscribe()));
    auto b = rt.spawn(collect(tx.subscribe()));
    for (int i = 1; i <= 3; ++i) {
        // Each value goes to receivers that are waiting for it, not into a buffer they read later.
        ASSERT_TRUE(wait_until([&] { return tx.waiting_receivers() == 2; }));
        ASSERT_TRUE(tx.send(i).has_value());
    }
    { auto gone = std::move(tx); }
    // Dropping the only sender lets each collect loop end after 1, 2, 3.
    EXPECT_EQ(run(a.join()).value(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(run(b.join()).value(), (std::vector<int>{1, 2, 3}));
}

// Whoever wakes it (a plain thread, another task, or nobody because the value was already
// there), a waiting task goes on on its own strand.
TEST_F(RuntimeTest, AWaitingTaskGoesOnOnItsOwnStrandWhoeverWakesIt) {
    constexpr int per_producer = 2000;
    // A single slot makes most recv calls wait, so resumes come from both senders as well as from
    // values already queued.
    auto [tx, rx] = mpsc::channel<int>(1);
    auto consumer = rt.spawn([](mpsc::Receiver<int> r) -> Task<std::pair<int, int>> {
        auto ex = co_await asio::this_coro::executor;
        // Null if the executor is not a strand of the io_context, which leaves on_strand below
        // received and fails the check.
        const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        int received = 0, on_strand = 0;
        while (auto v = co_await r.recv()) {
            ++received;
            if (strand != nullptr && strand->running_in_this_thread()) {
                ++on_strand;
            }
        }
        co_return std::pair{received, on_strand};
    }(std::move(rx)));
    std::thread plain([s = tx, n = per_producer] mutable {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(s.blocking_send(i).has_value());
        }
    });
    auto producer = rt.spawn([](mpsc::Sender<int> s, int n) -> Task<bool> {
        for (int i = 0; i < n; ++i) {
            auto r = co_await s.send(i);
            if (!r) {
                co_return false;
            }
        }
        co_return true;
    }(tx, per_producer));
    { auto gone = std::move(tx); }
    plain.join();
    EXPECT_TRUE(run(producer.join()).value());
    auto [received, on_strand] = run(consumer.join()).value();
    // 2000 values from the plain thread plus 2000 from the producer task.
    EXPECT_EQ(received, 2 * per_producer);
    EXPECT_EQ(on_strand, received);
}

// A task whose waits are all ready at once still gives the other tasks of its worker a turn.
TEST(RuntimeScheduling, ATaskOnAnAlwaysReadyQueueLetsTheOtherTasksOfItsWorkerRun) {
    // One worker, so the drainer and the other task share a thread and the other can run only when
    // the drainer gives it up.
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    constexpr int n = 10000;
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    // All 10000 values are queued before the drainer starts, so none of its recv calls ever has to
    // wait.
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(tx.send(i).has_value());
    }
    Notify go_drain, go_other;
    std::atomic<bool> other_ran{false};
    auto drainer = rt.spawn(
        [](mpsc::Receiver<int> r, int count, Notify& go, std::atomic<bool>& other) -> Task<int> {
            co_await go.notified();
            for (int i = 0; i < count; ++i) {
                (void)co_await r.recv();
                if (other.load()) {
                    co_return i;
                }
            }
            co_return -1;
        }(std::move(rx), n, go_drain, other_ran));
    auto other = rt.spawn([](Notify& go, std::atomic<bool>& ran) -> Task<void> {
        co_await go.notified();
        ran = true;
    }(go_other, other_ran));
    // Both tasks must be parked before the notifications, or the queue order below would not hold.
    ASSERT_TRUE(wait_until([&] { return go_drain.waiting() == 1 && go_other.waiting() == 1; }));
    // Woken by one task, both are queued on the single worker, the drainer first.
    ASSERT_TRUE(rt.block_on([](Notify& a, Notify& b) -> Task<void> {
                      a.notify_one();
                      b.notify_one();
                      co_return;
                  }(go_drain, go_other))
                    .has_value());
    // A non-negative index means other_ran turned true while values remained, so the run of ready
    // waits was broken by a trip through the executor; -1 means the drainer took all 10000 without
    // yielding.
    const int seen_at = rt.block_on(drainer.join()).value().value();
    EXPECT_GE(seen_at, 0) << "the drainer took every value before the other task ran";
    EXPECT_TRUE(rt.block_on(other.join()).value().has_value());
}

}  // namespace
}  // namespace tovra::rt::testing
