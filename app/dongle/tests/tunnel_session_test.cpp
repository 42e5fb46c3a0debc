/*
 * Unit tests for the tunnel Session: its initial state, the bounded inbound channel, ending, and
 * how TX acceptance news updates either the host window or, while a stream run has parents in
 * flight, the run's ledger. Fixture builds a Session over a fresh inbound channel and subscribes
 * to its progress counter. bumps() reports how many increments the watch saw since the previous
 * call, so each test can check that an operation notifies exactly once. window_with builds whole
 * HostTx values for comparison. The last test has a coroutine on a runtime wait for an end that
 * another thread triggers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dongle/tunnel/session.hpp"
#include "tovra/runtime/runtime.hpp"

namespace {

namespace rt = tovra::rt;
namespace stream2 = tovra::dongle_protocol::stream2;
using tovra::dongle_protocol::tunnel2_payload::TxAccepted;
using namespace tovra_app_lib::dongle::tunnel;
using namespace std::chrono_literals;

// t0 sits an hour after the clock's zero, so a deadline a millisecond before t0, used below, is
// still a valid later time.
const Identity ident{.boot_pair = 0x1122334455667788ULL, .ticket = 0x0A0B0C0D};
const Clock::time_point t0 = Clock::time_point{} + 1h;

struct Fixture {
    Fixture() {
        // The fixture keeps the receiver so the channel stays open and tests can read what the
        // session delivered.
        auto [tx, rx] = inbound_channel();
        inbound = std::move(rx);
        session = std::make_shared<Session>(ident, std::move(tx));
        // bumps() assumes the counter starts at 0, matching seen's initial value.
        progress = session->subscribe();
    }
    // How many bumps since the last look.
    std::uint64_t bumps() {
        // borrow_and_update marks the value as seen, so has_changed later reports only newer
        // bumps; e.g. 3 at the last look and 4 now gives 1.
        const auto now = progress.borrow_and_update();
        const auto d = now - seen;
        seen = now;
        return d;
    }
    // Only valid on a session whose window has been set or opened.
    HostTx window() { return **session->tx.lock(); }
    void set_window(HostTx w) { *session->tx.lock() = w; }

    rt::mpsc::Receiver<Inbound> inbound;
    std::shared_ptr<Session> session;
    rt::watch::Receiver<std::uint64_t> progress;
    std::uint64_t seen = 0;
};

HostTx window_with(std::optional<HostTx::Pending> in_flight, std::uint32_t grant_end,
                   std::uint32_t revision, bool drained) {
    HostTx w;
    w.identity = ident;
    w.in_flight = in_flight;
    // next is the same 20 in every built window, so expected windows differ only in the fields
    // passed in.
    w.next = 20;
    w.grant_end = grant_end;
    w.revision = revision;
    w.drained = drained;
    return w;
}

TEST(TunnelSession, StartsWithNoWindowAnOpenSinkAndLinkUpOpensTheWindow) {
    Fixture f;
    EXPECT_FALSE(f.session->is_ended());
    EXPECT_FALSE(f.session->tx.lock()->has_value());
    EXPECT_FALSE(f.session->batch.lock()->has_value());
    EXPECT_FALSE(f.session->in_flight());
    {
        auto sink = f.session->sink.lock();
        ASSERT_TRUE(sink->has_value());
        // The receive side waits for fragment 1 first.
        EXPECT_EQ((*sink)->rx.expected, 1U);
    }

    // Opens the window with grant end 300: next becomes 1, nothing is in flight, and the counter
    // is bumped once.
    f.session->open_tx(300);
    EXPECT_EQ(f.bumps(), 1U);
    HostTx expected;
    expected.identity = ident;
    expected.next = 1;
    expected.grant_end = 300;
    EXPECT_EQ(f.window(), expected);
}

TEST(TunnelSession, InboundChannelHoldsExactly1598Fragments) {
    auto [tx, rx] = inbound_channel();
    // Filling exactly to capacity succeeds for every send; the next try_send must fail as full.
    for (std::size_t i = 0; i < INBOUND_CAPACITY; ++i) {
        ASSERT_TRUE(tx.try_send(Inbound{static_cast<std::uint8_t>(i)}).has_value()) << i;
    }
    auto over = tx.try_send(Inbound{1});
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().is_full());
    EXPECT_EQ(INBOUND_CAPACITY, 1598U);
}

TEST(TunnelSession, EndDropsTheSinkClosesInboundAndBumpsOnlyOnce) {
    Fixture f;
    {
        auto sink = f.session->sink.lock();
        ASSERT_TRUE((*sink)->sender.try_send(Inbound{7, 8}).has_value());
    }
    // Ending drops the sink, so nothing new can be sent to inbound, and bumps once.
    f.session->end();
    EXPECT_TRUE(f.session->is_ended());
    EXPECT_EQ(f.bumps(), 1U);
    EXPECT_FALSE(f.session->sink.lock()->has_value());
    // What was queued before the end is still delivered, then the channel reports its end.
    EXPECT_EQ(f.inbound.try_recv(), Inbound({7, 8}));
    EXPECT_EQ(f.inbound.try_recv().error(), rt::mpsc::TryRecvError::Disconnected);

    // A second end is a no-op: no bump and no change seen.
    f.session->end();
    EXPECT_EQ(f.bumps(), 0U);
    EXPECT_FALSE(f.progress.has_changed());
}

TEST(TunnelSession, RacingEndsBumpOnce) {
    Fixture f;
    std::vector<std::thread> threads;
    // Eight threads each end and bump; exactly one end takes effect, so the counter rises by 9 in
    // total.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            f.session->end();
            f.session->bump();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(f.bumps(), 9U);  // one end and eight plain bumps
}

TEST(TunnelSession, OnAcceptedHonoursRevisionAndRetiresTheMessageInFlight) {
    struct Case {
        const char* name;
        std::uint32_t accepted, grant_end, revision;
        bool drained;
        HostTx after;
    };
    // Stored: message 5..9 in flight, grant 40, revision 7, not drained.
    const HostTx before = window_with(HostTx::Pending{5, 9}, 40, 7, false);
    // Revision rule traced: 6 below the stored 7 leaves everything alone; the same 7 takes grant
    // 50 and drained but, with 6 short of the last counter 9, keeps 5..9 in flight; 8 with
    // accepted 9 retires it; 9 with accepted 12 retires it too and takes grant 30 although it is
    // below 40.
    const Case cases[] = {
        {"lower revision changes nothing", 9, 99, 6, true, before},
        {"same revision, part accepted", 6, 50, 7, true,
         window_with(HostTx::Pending{5, 9}, 50, 7, true)},
        {"last counter reached", 9, 50, 8, false, window_with(std::nullopt, 50, 8, false)},
        {"beyond the last counter, lower grant taken", 12, 30, 9, false,
         window_with(std::nullopt, 30, 9, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.set_window(before);
        f.session->on_accepted(c.accepted, c.grant_end, c.drained, c.revision);
        EXPECT_EQ(f.window(), c.after);
        // Every call bumps once, even when a stale revision changes nothing.
        EXPECT_EQ(f.bumps(), 1U);
        EXPECT_EQ(f.session->in_flight(), c.after.in_flight.has_value());
    }

    // With no window, news is dropped, no window is created, and the counter is still bumped.
    Fixture none;
    none.session->on_accepted(1, 2, true, 3);
    EXPECT_FALSE(none.session->tx.lock()->has_value());
    EXPECT_EQ(none.bumps(), 1U);
}

TEST(TunnelSession, TxAcceptedOnAPlainSessionTakesDrainedFromStatusFour) {
    struct Case {
        std::uint8_t status;
        std::uint32_t revision;
        bool drained;
    };
    // Drained becomes status == 4 only when the revision is not below the stored 3: (4,3) drains,
    // (0,3) and (5,4) do not, and revision 2 is ignored, keeping grant 10.
    const Case cases[] = {{4, 3, true}, {0, 3, false}, {5, 4, false}, {4, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << int(c.status) << " rev " << c.revision);
        Fixture f;
        f.set_window(window_with(std::nullopt, 10, 3, false));
        f.session->on_tx_accepted(TxAccepted{.first = 1,
                                             .accepted = 1,
                                             .length = 3,
                                             .grant_end = 12,
                                             .status = c.status,
                                             .revision = c.revision},
                                  t0);
        EXPECT_EQ(f.window().drained, c.drained);
        // Grant 12 is taken only from news at revision 3 or newer.
        EXPECT_EQ(f.window().grant_end, c.revision >= 3 ? 12U : 10U);
        EXPECT_EQ(f.bumps(), 1U);
    }

    // A drained window is cleared again by newer news with another status.
    Fixture f;
    f.set_window(window_with(std::nullopt, 10, 3, true));
    // Same revision 3 with status 1 clears drained.
    f.session->on_tx_accepted(
        TxAccepted{.accepted = 1, .grant_end = 10, .status = 1, .revision = 3}, t0);
    EXPECT_FALSE(f.window().drained);
}

TEST(TunnelSession, TxAcceptedOnAStreamWithoutParentsKeepsGrantAndDrained) {
    Fixture f;
    f.set_window(window_with(HostTx::Pending{5, 9}, 40, 7, false));
    *f.session->batch.lock() = StreamState{};
    f.session->on_tx_accepted(
        TxAccepted{
            .first = 5, .accepted = 9, .length = 200, .grant_end = 99, .status = 4, .revision = 8},
        t0);
    EXPECT_EQ(f.window(), window_with(std::nullopt, 40, 8, false));
    EXPECT_EQ(f.bumps(), 1U);

    // A stale revision leaves even the message in flight alone.
    f.set_window(window_with(HostTx::Pending{10, 11}, 40, 8, false));
    // Revision 7 is below the stored 8; the call is still a single bump.
    f.session->on_tx_accepted(TxAccepted{.first = 10, .accepted = 11, .revision = 7}, t0);
    EXPECT_TRUE(f.session->in_flight());
    EXPECT_EQ(f.bumps(), 1U);
}

// A run with two parents in flight: 50 bytes at counters 1..2 and 41 bytes at counter 3.
void start_run(Session& s, Clock::duration first_deadline) {
    // The asserts below pin the counter layout the receipt cases depend on: the first parent ends
    // at counter 2 and the second starts at 3.
    stream2::StreamLedger ledger(0xABCD, 3, 1, 60, 1, 100, 4);
    ledger.begin_grant(10);
    const auto p1 = ledger.queue(50, 30);
    const auto p2 = ledger.queue(41, 30);
    ASSERT_TRUE(p1 && p2);
    ASSERT_EQ(p1->last, 2U);
    ASSERT_EQ(p2->first, 3U);
    StreamState state;
    state.run.emplace(std::move(ledger), t0);
    state.run->begun = true;
    // One deadline per parent; the first parent's deadline comes from each case.
    state.run->deadlines = {{1, t0 + first_deadline}, {2, t0 + 10s}};
    *s.batch.lock() = std::move(state);
}

TEST(TunnelSession, ReceiptsWhileParentsAreInFlightGoToTheLedgerNotTheSender) {
    struct Case {
        const char* name;
        TxAccepted event;
        Clock::duration first_deadline;
        std::uint64_t bumps;
        bool ended;
        std::uint32_t last_receipted;
        std::size_t deadlines_left;
    };
    // A receipt matching the oldest parent (1..2, 50 bytes) advances the ledger to 1 and drops its
    // deadline; older news is ignored without a bump; a length of 49 or a deadline already past at
    // t0+1s ends the session instead.
    const Case cases[] = {
        {"receipt of the oldest parent",
         {.first = 1, .accepted = 2, .length = 50},
         5s,
         1,
         false,
         1,
         1},
        {"news older than the oldest parent",
         {.first = 0, .accepted = 0, .length = 50},
         5s,
         0,
         false,
         0,
         2},
        {"receipt that does not match the oldest parent",
         {.first = 1, .accepted = 2, .length = 49},
         5s,
         1,
         true,
         0,
         2},
        {"receipt after the parent's deadline",
         {.first = 1, .accepted = 2, .length = 50},
         -1ms,
         1,
         true,
         0,
         2},
    };
    const HostTx window = window_with(HostTx::Pending{3, 3}, 40, 7, false);
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.set_window(window);
        start_run(*f.session, c.first_deadline);
        // News that would change every field of the window if it were applied to it.
        c.event.grant_end = 999;
        c.event.status = 4;
        c.event.revision = 50;
        f.session->on_tx_accepted(c.event, t0 + 1s);

        // In every case the window is untouched, since the news went to the ledger.
        EXPECT_EQ(f.window(), window);
        EXPECT_EQ(f.bumps(), c.bumps);
        EXPECT_EQ(f.session->is_ended(), c.ended);
        auto state = f.session->batch.lock();
        const auto& run = *(*state)->run;
        EXPECT_EQ(run.ledger.last_receipted(), c.last_receipted);
        EXPECT_EQ(run.deadlines.size(), c.deadlines_left);
        // last_progress moves to the event time only when a receipt was taken.
        EXPECT_EQ(run.last_progress, c.last_receipted ? t0 + 1s : t0);
    }
}

TEST(TunnelSession, BatchFailureEndsTheSessionWithTheStreamText) {
    Fixture f;
    // The returned text joins the prefix, the context and the detail with colons, and the session
    // is ended with one bump.
    EXPECT_EQ(fail_batch(*f.session, "batch state", "BATCH_FAILED (state 4)"),
              "dongle stream: batch state: BATCH_FAILED (state 4)");
    EXPECT_TRUE(f.session->is_ended());
    EXPECT_EQ(f.bumps(), 1U);
}

// A task on the runtime that waits for the end, re-checking on every change, wakes when another
// thread ends the session.
TEST(TunnelSession, AWaiterOnTheRuntimeSeesTheEndFromAnotherThread) {
    rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 1}};
    Fixture f;
    auto rx = f.session->subscribe();
    // The coroutine takes the session and receiver by value, so it owns them. Because is_ended is
    // rechecked after every change, bumps the watch merges cannot hide the end. If changed()
    // reports false, the waiter returns false.
    auto waiter = runtime.spawn([](std::shared_ptr<Session> s,
                                   rt::watch::Receiver<std::uint64_t> changes) -> rt::Task<bool> {
        while (!s->is_ended()) {
            if (!(co_await changes.changed())) {
                co_return false;
            }
        }
        co_return true;
    }(f.session, std::move(rx)));
    // Fifty plain bumps precede the end, so the waiter mostly wakes to find the session still
    // running.
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) {
            f.session->bump();
        }
        f.session->end();
    });
    // The test thread blocks here until the waiter finishes; the other thread is joined only
    // afterwards.
    auto done = runtime.block_on(waiter.join());
    other.join();
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(*done);
}

}  // namespace
