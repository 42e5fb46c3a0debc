/*
 * Tests io::Link, the async wrapper around the dongle's HID link, against a DfuResponder. The
 * cases cover opening, reads cut into slices, and a read that outlives a cancelled wait and keeps
 * its report for the next caller. They also cover take and call waiting behind a read in flight,
 * the cap on discarding stale reports, close and loss handling, and exceptions thrown by HID
 * calls. Each test runs one coroutine on the fixture's runtime through block_on, then inspects
 * what it saw along with the responder's log.
 */
#include "tovra/dongle_dfu/io.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tovra/testing/dfu_responder.hpp"

namespace tovra::dongle_dfu {
namespace {

using namespace std::chrono_literals;
using testing::DfuLogEntry;
using testing::DfuResponder;
using Bytes = std::vector<std::uint8_t>;

Report numbered(std::uint8_t n) {
    // Each report carries a distinct byte n, so a test can tell which injected report came out.
    return DfuResponder::report_of(VmuPacket{op::ABORT_CFM, {n}});
}

int inputs(const DfuResponder& d) {
    // Counts the input reports the dongle handed to the host.
    int n = 0;
    for (const auto& e : d.log()) {
        n += e.what == DfuLogEntry::What::Input;
    }
    return n;
}

class LinkTest : public ::testing::Test {
  protected:
    // Every link uses the responder's default id.
    io::Link make(io::LinkTimings t = {}) {
        return io::Link(runtime, dongle, testing::DfuScript{}.id, t);
    }

    template <class T>
    T run(rt::Task<T> task) {
        return runtime.block_on(std::move(task)).value();
    }

    rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 4}};
    std::shared_ptr<DfuResponder> dongle = std::make_shared<DfuResponder>();
};

TEST_F(LinkTest, NextReportOnALinkNeverOpenedDoesNotComplete) {
    auto link = make();
    dongle->inject(numbered(1));
    auto r = run([](io::Link& l) -> rt::Task<bool> {
        // The link was never opened, so the wait runs out at 100ms and the dongle never sees a
        // read.
        auto got = co_await rt::timeout(100ms, l.next_report());
        co_return got.has_value();
    }(link));
    EXPECT_FALSE(r);
    EXPECT_EQ(inputs(*dongle), 0);
}

TEST_F(LinkTest, AReportThatArrivesWhileTheWaitWasCancelledComesOutOnce) {
    // The 300ms slice outlasts the 30ms wait, so the read that wait starts keeps running after the
    // wait gives up.
    auto link = make({.read_slice = 300ms});
    struct Seen {
        bool first_elapsed = false;
        bool busy_after = false;
        std::optional<io::Link::ReadResult> second;
        bool third_elapsed = false;
    };
    auto seen = run([](io::Link& l, DfuResponder& d) -> rt::Task<Seen> {
        Seen s;
        EXPECT_TRUE((co_await l.open()).has_value());
        auto first = co_await rt::timeout(30ms, l.next_report());
        s.first_elapsed = !first.has_value();
        s.busy_after = l.is_busy();
        // The read the cancelled wait started is still running and receives this.
        d.inject(numbered(7));
        auto second = co_await l.next_report();
        s.second = std::move(second);
        // A further wait finds nothing, so the report is not handed out twice.
        auto third = co_await rt::timeout(120ms, l.next_report());
        s.third_elapsed = !third.has_value();
        co_return s;
    }(link, *dongle));
    EXPECT_TRUE(seen.first_elapsed);
    EXPECT_TRUE(seen.busy_after);
    ASSERT_TRUE(seen.second && seen.second->has_value());
    EXPECT_EQ(**seen.second, numbered(7));
    EXPECT_TRUE(seen.third_elapsed);
    // One input in all: the cancelled wait and the next wait shared a single read.
    EXPECT_EQ(inputs(*dongle), 1);
}

TEST_F(LinkTest, ReadsGoOnInSlicesUntilAReportComes) {
    // 10ms slices with 1ms pauses against a report due at 120ms, so many empty slices pass before
    // it comes.
    auto link = make({.read_slice = 10ms, .read_pause = 1ms});
    dongle->inject(numbered(3), 120ms);
    auto got = run([](io::Link& l) -> rt::Task<io::Link::ReadResult> {
        EXPECT_TRUE((co_await l.open()).has_value());
        co_return co_await l.next_report();
    }(link));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, numbered(3));
}

TEST_F(LinkTest, TakeWaitsForTheReadInFlightAndKeepsItsReport) {
    auto link = make({.read_slice = 400ms});
    struct Seen {
        bool got_link = false;
        bool empty_after = false;
        bool stashed = false;
        io::Link::ReadResult stash_out;
    };
    auto seen = run([](io::Link& l, DfuResponder& d) -> rt::Task<Seen> {
        Seen s;
        (void)co_await l.open();
        (void)co_await rt::timeout(20ms, l.next_report());
        d.inject(numbered(9), 40ms);
        // take runs while a 400ms read is in flight and waits for it. The report arriving at 40ms
        // is kept in the stash rather than dropped.
        auto taken = co_await l.take();
        s.got_link = taken != nullptr;
        s.empty_after = l.is_empty();
        s.stashed = l.has_stash();
        // With no link held only the stash can answer.
        s.stash_out = co_await l.next_report();
        co_return s;
    }(link, *dongle));
    EXPECT_TRUE(seen.got_link);
    EXPECT_TRUE(seen.empty_after);
    EXPECT_TRUE(seen.stashed);
    ASSERT_TRUE(seen.stash_out.has_value());
    EXPECT_EQ(*seen.stash_out, numbered(9));
}

TEST_F(LinkTest, ACallDuringAReadRunsAfterItAndTheReportComesFirst) {
    auto link = make({.read_slice = 400ms});
    auto reports = run([](io::Link& l, DfuResponder& d) -> rt::Task<std::vector<Report>> {
        (void)co_await l.open();
        (void)co_await rt::timeout(20ms, l.next_report());
        d.inject(numbered(4), 30ms);
        // The connect call queues behind the running read, so the injected report comes out first
        // and the connect answer second.
        auto sent =
            co_await l.call([](UpgradeLink& u) { return u.send_command(connect_command()); });
        EXPECT_TRUE(sent.has_value());
        std::vector<Report> out;
        for (int i = 0; i < 2; ++i) {
            auto r = co_await l.next_report();
            out.push_back(r ? *r : Report{});
        }
        co_return out;
    }(link, *dongle));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], numbered(4));
    EXPECT_EQ(reports[1], (Report{0x06, 0x01, 0x00}));  // the connect answer
}

TEST_F(LinkTest, DiscardStaleStopsAfter32Reports) {
    auto link = make();
    auto next = run([](io::Link& l, DfuResponder& d) -> rt::Task<io::Link::ReadResult> {
        (void)co_await l.open();
        // 40 reports are queued and discard_stale drops only the first 32, so the next read yields
        // number 33.
        for (std::uint8_t i = 1; i <= 40; ++i) {
            d.inject(numbered(i));
        }
        EXPECT_TRUE((co_await l.discard_stale()).has_value());
        co_return co_await l.next_report();
    }(link, *dongle));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, numbered(33));
}

TEST_F(LinkTest, CloseSendsTheDisconnectCommandEvenWhenTheDongleIsGone) {
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        dongle = std::make_shared<DfuResponder>();
        auto link = make();
        run([](io::Link& l, DfuResponder& d, bool p) -> rt::Task<int> {
            (void)co_await l.open();
            d.set_present(p);
            co_await l.close();
            co_return 0;
        }(link, *dongle, present));
        EXPECT_TRUE(link.is_empty());
        // With the dongle gone, the commands(..., true) count is still 1 while the plain count is
        // 0, so close issues the disconnect either way.
        EXPECT_EQ(dongle->commands(CMD_DISCONNECT, true), 1);
        EXPECT_EQ(dongle->commands(CMD_DISCONNECT), present ? 1 : 0);
    }
}

TEST_F(LinkTest, WithoutALinkCallsAreDisconnectedAndOpenWorksAfterALoss) {
    auto link = make();
    struct Seen {
        std::expected<void, LinkError> before_open;
        std::expected<void, LinkError> open_missing;
        io::Link::ReadResult lost;
        std::expected<void, LinkError> reopened;
        std::expected<void, LinkError> after;
    };
    auto seen = run([](io::Link& l, DfuResponder& d) -> rt::Task<Seen> {
        Seen s;
        auto connect = [](UpgradeLink& u) { return u.send_command(connect_command()); };
        // Before any open, a call fails as disconnected instead of reaching the dongle.
        s.before_open = co_await l.call(connect);
        d.set_present(false);
        s.open_missing = co_await l.open();
        d.set_present(true);
        (void)co_await l.open();
        d.set_present(false);
        // When the dongle vanishes under an open link, the read fails as disconnected.
        s.lost = co_await l.next_report();
        // release drops the dead link so the following open can succeed.
        co_await l.release();
        d.set_present(true);
        s.reopened = co_await l.open();
        s.after = co_await l.call(connect);
        co_return s;
    }(link, *dongle));
    EXPECT_EQ(seen.before_open.error(), LinkError::disconnected());
    EXPECT_EQ(seen.open_missing.error(), LinkError::not_found());
    EXPECT_EQ(seen.lost.error(), LinkError::disconnected());
    EXPECT_TRUE(seen.reopened.has_value());
    EXPECT_TRUE(seen.after.has_value());
    // Only the last connect reached the dongle.
    EXPECT_EQ(dongle->commands(CMD_CONNECT), 1);
}

TEST_F(LinkTest, AnHidCallThatThrowsLosesTheLinkAsTaskFailed) {
    auto link = make();
    struct Seen {
        std::expected<void, LinkError> call;
        bool empty_after_call = false;
        io::Link::ReadResult read;
        bool empty_after_read = false;
    };
    auto seen = run([](io::Link& l, DfuResponder& d) -> rt::Task<Seen> {
        Seen s;
        (void)co_await l.open();
        // An exception inside a call comes back as task_failed, and the link is dropped.
        s.call = co_await l.call([](UpgradeLink&) -> std::expected<void, LinkError> {
            throw std::runtime_error("HID fault");
        });
        s.empty_after_call = l.is_empty();
        (void)co_await l.open();
        // A throw from the dongle's receive during a read ends the same way.
        d.throw_on_next_recv();
        s.read = co_await l.next_report();
        s.empty_after_read = l.is_empty();
        co_return s;
    }(link, *dongle));
    EXPECT_EQ(seen.call.error(), io::task_failed());
    EXPECT_EQ(seen.call.error().debug(), "Io(\"HID call panicked\")");
    EXPECT_TRUE(seen.empty_after_call);
    EXPECT_EQ(seen.read.error(), io::task_failed());
    EXPECT_TRUE(seen.empty_after_read);
}

}  // namespace
}  // namespace tovra::dongle_dfu
