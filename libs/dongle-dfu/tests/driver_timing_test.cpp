// The two runs on the real tick and pause, and the order of wake-ups that are ready together.
#include "driver_support.hpp"

namespace tovra::dongle_dfu::test {
namespace {

TEST_F(DriverTest, TheRealOneSecondTickFindsTheDongleAfterItsReboot) {
    // The dongle is away for 300ms. With the default reopen_tick in place of the test one, a later
    // tick must still find it so the run can finish.
    auto dongle = std::make_shared<DfuResponder>(DfuScript{.reboot_gone = 300ms});
    auto timings = patient();
    // Copying only this field from a default Timings keeps the rest of patient()'s values.
    timings.reopen_tick = Timings{}.reopen_tick;
    auto image = image_of(4000);
    auto r = upgrade(dongle, image, std::make_shared<NoSink>(), {}, timings);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_TRUE(dongle->image() == *image);
    EXPECT_EQ(dongle->reboots(), 1);
}

TEST_F(DriverTest, TheRealThreeSecondPauseComesBeforeTheRetry) {
    // One sync id mismatch forces exactly one retry after the pause.
    auto dongle = std::make_shared<DfuResponder>(DfuScript{.sync_id_different = 1});
    auto timings = patient();
    timings.retry_pause = Timings{}.retry_pause;
    auto image = image_of(4000);
    const auto started = std::chrono::steady_clock::now();
    auto r = upgrade(dongle, image, std::make_shared<NoSink>(), {}, timings);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    // The whole run took at least the default retry pause, so the retry waited it out.
    EXPECT_GE(std::chrono::steady_clock::now() - started, Timings{}.retry_pause);
    EXPECT_TRUE(dongle->image() == *image);
}

TEST_F(DriverTest, CancellingDuringThePauseEndsUserAborted) {
    auto dongle = std::make_shared<DfuResponder>(DfuScript{.sync_id_different = 1});
    auto timings = patient();
    // A 60s pause ensures the run is still pausing when cancel fires.
    timings.retry_pause = 60s;
    rt::CancellationToken cancel;
    auto run = runtime.spawn(run_upgrade(runtime, dongle, DfuScript{}.id, image_of(100),
                                         std::make_shared<NoSink>(), cancel, timings));
    // The first run ends with the disconnect before the pause. Once that is the newest log entry,
    // the cancellation falls inside the pause.
    ASSERT_TRUE(dongle->wait_log([](const auto& log) {
        return !log.empty() && log.back().what == DfuLogEntry::What::Command &&
               log.back().bytes[2] == CMD_DISCONNECT;
    }));
    cancel.cancel();
    auto r = runtime.block_on(run.join()).value().value();
    EXPECT_EQ(r.error(), FailReason::user_aborted());
    // No second connect, so the retry never started.
    EXPECT_EQ(dongle->commands(CMD_CONNECT), 1);
}

class Recorder final : public Protocol {
  public:
    // Records every event and answers none, so the pump results reflect only the driver's own
    // wake-ups.
    std::vector<Action> handle(Event e) override {
        events.push_back(std::move(e));
        return {};
    }
    std::vector<Event> events;
};

// Cancellation, the silence deadline and a report are all ready when the turn starts: the
// cancellation is taken first, then the deadline, and the report is still there afterwards.
TEST_F(DriverTest, WakeUpsReadyTogetherAreTakenInPriorityOrderAndTheReportIsKept) {
    auto dongle = std::make_shared<DfuResponder>();
    const auto report = DfuResponder::report_of(VmuPacket{op::ABORT_CFM, {}});
    struct Seen {
        DriveResult first, second, third, fourth, fifth;
        bool stash_after_deadline = false;
        std::vector<Event> events;
    };
    auto seen =
        runtime
            .block_on(
                [](rt::Runtime& rt, std::shared_ptr<DfuResponder> d, Report rep) -> rt::Task<Seen> {
                    Seen s;
                    auto timings = fast();
                    // A 100ms silence and a 150ms sleep put the deadline in the past before the
                    // first pump.
                    timings.silence = 100ms;
                    rt::CancellationToken cancel;
                    Driver driver(rt, io::Link(rt, d, DfuScript{}.id, timings.link), nullptr,
                                  nullptr, cancel, timings);
                    Recorder rec;
                    (void)co_await driver.link().open();
                    // The report is put back on the link, so it waits in the stash rather than
                    // coming from a read.
                    driver.link().put_back(rep);
                    cancel.cancel();
                    co_await rt::sleep(150ms);             // the silence deadline has passed
                    s.first = co_await driver.pump(rec);   // cancellation: Event::Abort is queued
                    s.second = co_await driver.pump(rec);  // hands it over, then the deadline wins
                    // The deadline turn leaves the stashed report in place.
                    s.stash_after_deadline = driver.link().has_stash();
                    // Called before the third turn, which then yields the stashed report instead
                    // of another timeout.
                    driver.heard_from_device();
                    s.third = co_await driver.pump(rec);   // now the report
                    s.fourth = co_await driver.pump(rec);  // hands it over; nothing more comes
                    s.events = rec.events;
                    co_await driver.link().close();
                    co_return s;
                }(runtime, dongle, report))
            .value();

    ASSERT_TRUE(seen.first.has_value());
    ASSERT_FALSE(seen.second.has_value());
    EXPECT_EQ(seen.second.error(), FailReason::link_failure(LinkError::timeout()));
    EXPECT_TRUE(seen.stash_after_deadline);
    ASSERT_TRUE(seen.third.has_value());
    // The fourth turn times out again because nothing else is queued.
    ASSERT_FALSE(seen.fourth.has_value());
    EXPECT_EQ(seen.fourth.error(), FailReason::link_failure(LinkError::timeout()));
    // Exactly two events, Abort then the packet; the deadline turns added none.
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0].kind, Event::Kind::Abort);
    EXPECT_EQ(seen.events[1], Event::packet_in(VmuPacket{op::ABORT_CFM, {}}));
}

// A report that arrives while the deadline wins the wait is not lost: the next turn gets it.
TEST_F(DriverTest, AReportReadWhileTheDeadlineWonComesOutOfTheNextTurn) {
    auto dongle = std::make_shared<DfuResponder>();
    struct Seen {
        DriveResult first, second;
        std::vector<Event> events;
    };
    auto seen =
        runtime
            .block_on([](rt::Runtime& rt, std::shared_ptr<DfuResponder> d) -> rt::Task<Seen> {
                Seen s;
                auto timings = fast();
                // A 1s silence against a 10s read slice. The read the first turn starts is still
                // running when its deadline fires, and the report injected at 2.5s arrives in that
                // read.
                timings.silence = 1s;
                timings.link.read_slice = std::chrono::seconds(10);
                Driver driver(rt, io::Link(rt, d, DfuScript{}.id, timings.link), nullptr, nullptr,
                              {}, timings);
                Recorder rec;
                (void)co_await driver.link().open();
                // Due after the first turn's deadline, while the read that turn starts is still
                // running.
                d->inject(DfuResponder::report_of(VmuPacket{op::COMPLETE_IND, {}}), 2500ms);
                s.first = co_await driver.pump(rec);
                const auto give_up = rt::Clock::now() + 30s;
                // Waits up to 30s for that read to finish, so its report is held before the next
                // turn.
                while (!driver.link().read_finished() && rt::Clock::now() < give_up) {
                    co_await rt::sleep(5ms);
                }
                // Without this, the second turn would face the expired deadline instead of the
                // held report.
                driver.heard_from_device();
                s.second = co_await driver.pump(rec);
                (void)co_await driver.pump(rec);
                s.events = rec.events;
                co_await driver.link().close();
                co_return s;
            }(runtime, dongle))
            .value();
    ASSERT_FALSE(seen.first.has_value());
    EXPECT_EQ(seen.first.error(), FailReason::link_failure(LinkError::timeout()));
    ASSERT_TRUE(seen.second.has_value());
    // A single event: the report came out exactly once.
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0], Event::packet_in(VmuPacket{op::COMPLETE_IND, {}}));
}

}  // namespace
}  // namespace tovra::dongle_dfu::test
