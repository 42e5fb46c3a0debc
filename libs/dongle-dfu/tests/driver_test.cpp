/*
 * Drives whole upgrades against a scripted DfuResponder and checks what reached the dongle: the
 * image bytes, the host's opcode sequence, the connect and disconnect commands, and the phases and
 * progress a RecordingSink saw. Each test builds a DfuScript or DfuRule that says how the fake
 * dongle behaves, runs upgrade, then reads the responder's log. Several tests loop over a table of
 * cases under SCOPED_TRACE so a failure names its case. The last test hands Driver::run a Scripted
 * protocol to reach a state the full update machine gets into only through races.
 */
#include "driver_support.hpp"

namespace tovra::dongle_dfu::test {
namespace {

// The sizes of the DATA packets' image bytes the dongle received, in order.
std::vector<std::uint32_t> data_sizes(const DfuResponder& dongle) {
    std::vector<std::uint32_t> out;
    for (const auto& e : dongle.log()) {
        // Only successful Data entries whose opcode byte is DATA count. bytes[1] is the report's
        // length byte, so a report with length byte 253 yields 249 image bytes.
        if (e.what == DfuLogEntry::What::Data && e.ok && e.bytes[2] == op::DATA) {
            out.push_back(e.bytes[1] - 4u);  // opcode, length, flag
        }
    }
    return out;
}

// Looks only at the newest Command entry, so an earlier disconnect does not count. A log with no
// command at all gives false.
bool last_command_is_disconnect(const DfuResponder& dongle) {
    auto log = dongle.log();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->what == DfuLogEntry::What::Command) {
            return it->bytes[2] == CMD_DISCONNECT;
        }
    }
    return false;
}

TEST_F(DriverTest, AnImageArrivesByteExactAcrossTheReboot) {
    const struct {
        const char* name;
        DfuScript script;
    } cases[] = {
        {"plain", DfuScript{.validation_delays = {10, 60}}},
        {"back once too early, uneven requests",
         DfuScript{.requests = {{1000, 0}, {77, 0}, {60000, 0}},
                   .request_size = 3000,
                   .back_once_early = true}},
    };
    // The first case makes the dongle need two extra validation polls. The second combines an
    // early return after the reboot with an uneven request pattern, and neither may change the
    // bytes that arrive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dongle = std::make_shared<DfuResponder>(c.script);
        // 102523 bytes, which is not a multiple of 1024.
        auto image = image_of(100 * 1024 + 123);
        auto sink = std::make_shared<RecordingSink>();
        auto r = upgrade(dongle, image, sink);
        ASSERT_TRUE(r.has_value()) << r.error().debug();

        EXPECT_TRUE(dongle->image() == *image);
        // One reboot, between Validating and Committing in the phase list checked next.
        EXPECT_EQ(dongle->reboots(), 1);
        // The sync id the dongle last saw must be the one derived from this image; frame_test ties
        // that id to the SHA-256 digest prefix.
        EXPECT_EQ(dongle->last_sync_id(), sync_id_for(*image));
        EXPECT_EQ(sink->phases(), (std::vector{UpgradePhase::Connecting, UpgradePhase::Transferring,
                                               UpgradePhase::Validating, UpgradePhase::Rebooting,
                                               UpgradePhase::Committing}));
        // One progress report per DATA packet, with the offset just past its bytes.
        std::vector<std::uint32_t> expected;
        // Running sum of the DATA sizes. For example, packets of 249 and 249 bytes give expected
        // progress values of 249 and 498.
        std::uint32_t sent = 0;
        for (auto n : data_sizes(*dongle)) {
            EXPECT_LE(n, MAX_CHUNK);
            sent += n;
            expected.push_back(sent);
        }
        EXPECT_EQ(sink->progress(), expected);
        EXPECT_EQ(sink->total(), image->size());
        EXPECT_EQ(sent, image->size());

        const auto ops = dongle->opcodes_from_host();
        ASSERT_GE(ops.size(), 4u);
        // The run opens with the sync, start and start-data requests. Its last five opcodes show
        // the resume after the reboot and the commit.
        EXPECT_EQ((std::vector<std::uint8_t>(ops.begin(), ops.begin() + 3)),
                  (std::vector<std::uint8_t>{op::SYNC_REQ, op::START_REQ, op::START_DATA_REQ}));
        EXPECT_EQ((std::vector<std::uint8_t>(ops.end() - 5, ops.end())),
                  (std::vector<std::uint8_t>{op::TRANSFER_COMPLETE_RES, op::SYNC_REQ, op::START_REQ,
                                             op::IN_PROGRESS_RES, op::COMMIT_CFM}));
        // One poll more than the scripted delays: the plain case gives 1 + 2 = 3 polls, the second
        // case 1 + 0 = 1.
        EXPECT_EQ(count(ops, op::IS_VALIDATION_DONE_REQ),
                  1 + static_cast<int>(c.script.validation_delays.size()));
        EXPECT_EQ(count(ops, op::ABORT_REQ), 0);
        // Two connects, one before the reboot and one after it.
        EXPECT_EQ(dongle->commands(CMD_CONNECT), 2);
        EXPECT_TRUE(last_command_is_disconnect(*dongle));
    }
}

TEST_F(DriverTest, SilenceEndsTheRunWithATimeoutAndStillDisconnects) {
    const struct {
        const char* name;
        DfuRule rule;
    } cases[] = {
        {"dongle stops asking for data", DfuRule::silence(op::DATA, 30)},
        {"no connect answer", DfuRule::silence(DfuRule::CONNECT)},
        {"no sync answer", DfuRule::silence(op::SYNC_REQ)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dongle = std::make_shared<DfuResponder>(DfuScript{.rules = {c.rule}});
        auto r = upgrade(dongle, image_of(20000), std::make_shared<NoSink>(), {}, fast());
        ASSERT_FALSE(r.has_value());
        // A silent dongle ends the run with the link timeout, not an abort. No ABORT_REQ is sent,
        // yet the link is still closed with exactly one disconnect.
        EXPECT_EQ(r.error(), FailReason::link_failure(LinkError::timeout()));
        EXPECT_EQ(count(dongle->opcodes_from_host(), op::ABORT_REQ), 0);
        EXPECT_EQ(dongle->commands(CMD_DISCONNECT), 1);
        EXPECT_TRUE(last_command_is_disconnect(*dongle));
    }
}

TEST_F(DriverTest, CancelDuringTheTransferSendsAbortAndEndsUserAborted) {
    for (bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed);
        auto dongle = std::make_shared<DfuResponder>(DfuScript{.answer_abort = confirmed});
        auto sink = std::make_shared<RecordingSink>();
        rt::CancellationToken cancel;
        // Runs on each progress report. Once 10000 bytes have gone it cancels, well short of the
        // 60000-byte image, so the cancellation lands mid-transfer.
        sink->on_progress = [cancel](std::uint32_t sent) {
            if (sent >= 10000) {
                cancel.cancel();
            }
        };
        auto r = upgrade(dongle, image_of(60000), sink, cancel);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), FailReason::user_aborted());
        const auto ops = dongle->opcodes_from_host();
        // Exactly one ABORT_REQ whether or not the dongle confirms it, and the dongle never ends
        // up holding the full image.
        EXPECT_EQ(count(ops, op::ABORT_REQ), 1);
        EXPECT_LT(dongle->image().size(), 60000u);
        EXPECT_EQ(dongle->commands(CMD_DISCONNECT), 1);
        bool got_cfm = false;
        // Scans every Input the dongle produced for an ABORT_CFM, which must appear only when
        // answer_abort was set.
        for (const auto& e : dongle->log()) {
            got_cfm =
                got_cfm || (e.what == DfuLogEntry::What::Input && e.bytes[2] == op::ABORT_CFM);
        }
        EXPECT_EQ(got_cfm, confirmed);
    }
}

TEST_F(DriverTest, CancelDuringTheRebootEndsAtOnceWithoutAbortReq) {
    auto dongle = std::make_shared<DfuResponder>(DfuScript{.reboot_gone = 60s});
    auto sink = std::make_shared<RecordingSink>();
    rt::CancellationToken cancel;
    sink->on_phase = [cancel](UpgradePhase p) {
        if (p == UpgradePhase::Rebooting) {
            cancel.cancel();
        }
    };
    auto timings = patient();
    // The dongle stays away for 60s and the reboot deadline is also 60s, so only the cancellation
    // can end the run quickly.
    timings.reboot = 60s;
    const auto started = std::chrono::steady_clock::now();
    auto r = upgrade(dongle, image_of(3000), sink, cancel, timings);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FailReason::user_aborted());
    // Not the reboot deadline's doing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // Cancelling while the dongle is away sends no ABORT_REQ.
    EXPECT_EQ(count(dongle->opcodes_from_host(), op::ABORT_REQ), 0);
}

TEST_F(DriverTest, ADongleNotBackByTheRebootDeadlineIsReverted) {
    auto dongle = std::make_shared<DfuResponder>(DfuScript{.reboot_gone = 60s});
    auto timings = patient();
    // A 300ms deadline against a dongle that is gone for 60s. The driver gives up with the
    // reverted outcome, again without an ABORT_REQ.
    timings.reboot = 300ms;
    auto r = upgrade(dongle, image_of(3000), std::make_shared<NoSink>(), {}, timings);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FailReason::reverted_after_reboot());
    EXPECT_EQ(count(dongle->opcodes_from_host(), op::ABORT_REQ), 0);
}

TEST_F(DriverTest, SyncIdDifferentIsRetriedOnceAfterThePause) {
    for (int times : {1, 2}) {
        SCOPED_TRACE(times);
        // With times 1, the first run meets the mismatch, answers it, pauses, and the retry
        // succeeds with a connect before and after its reboot: 3 connects in all. With times 2,
        // both runs meet the mismatch, giving 2 connects and a failed run.
        auto dongle = std::make_shared<DfuResponder>(DfuScript{.sync_id_different = times});
        auto image = image_of(5000);
        auto r = upgrade(dongle, image);
        const auto ops = dongle->opcodes_from_host();
        EXPECT_EQ(dongle->commands(CMD_CONNECT),
                  times == 1 ? 3 : 2);  // two runs, the first reboots
        // One ERROR_WARN_RES per mismatch. The retry happens only once, so a second mismatch ends
        // the run.
        EXPECT_EQ(count(ops, op::ERROR_WARN_RES), times);
        if (times == 1) {
            ASSERT_TRUE(r.has_value()) << r.error().debug();
            EXPECT_TRUE(dongle->image() == *image);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), FailReason::protocol("sync_id_different"));
        }
    }
}

TEST_F(DriverTest, NothingTouchesTheDongleForAnEmptyImageOrAnEarlyCancel) {
    auto dongle = std::make_shared<DfuResponder>();
    // An empty image is refused before any I/O.
    auto empty = upgrade(dongle, std::make_shared<const Bytes>());
    EXPECT_EQ(empty.error(), FailReason::protocol("empty_image"));
    rt::CancellationToken cancel;
    cancel.cancel();
    // A token cancelled before the call also ends the run at once.
    auto cancelled = upgrade(dongle, image_of(100), std::make_shared<NoSink>(), cancel);
    EXPECT_EQ(cancelled.error(), FailReason::user_aborted());
    // Neither call left any trace on the responder, not even an open.
    EXPECT_TRUE(dongle->log().empty());
}

TEST_F(DriverTest, DeviceErrorsAndMalformedReportsEndTheRun) {
    // An ERROR_WARN_IND report whose payload carries 0x42, which the first case expects back as
    // device_error(0x42).
    const auto error_ind = DfuResponder::report_of(VmuPacket{op::ERROR_WARN_IND, {0x00, 0x42}});
    const struct {
        const char* name;
        DfuScript script;
        FailReason reason;
        int abort_reqs;
    } cases[] = {
        {"error indication during the transfer",
         DfuScript{.rules = {DfuRule::replace(op::DATA, {error_ind}, 3)}},
         FailReason::device_error(0x42), 1},
        {"malformed report",
         DfuScript{.rules = {DfuRule::replace(op::START_REQ, {{0x06, 0x05, 0x02, 0, 1, 0, 0}})}},
         FailReason::protocol("malformed_packet"), 0},
        {"connect refused", DfuScript{.connect_status = 7},
         FailReason::connect_failed({ConnectStatus::Kind::Unknown, 7}), 0},
        {"commit failed", DfuScript{.commit_outcome = 0}, FailReason::protocol("commit_failed"), 0},
        {"resume point 6 after the reboot", DfuScript{.resume_points = {0, 6}},
         FailReason::reverted_after_reboot(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The malformed case answers START_REQ with a report whose length byte 5 disagrees with
        // the packet's own length field 1. This is the same shape frame_test's parser rejects.
        auto dongle = std::make_shared<DfuResponder>(c.script);
        auto r = upgrade(dongle, image_of(8000));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.reason);
        // Only the error during the transfer and the bad resume point after the reboot send an
        // ABORT_REQ; the other failures end without one.
        EXPECT_EQ(count(dongle->opcodes_from_host(), op::ABORT_REQ), c.abort_reqs);
        // Every failure still ends with a disconnect as the last command.
        EXPECT_TRUE(last_command_is_disconnect(*dongle));
    }
}

// A protocol given by a function, to drive the driver into states the update machine reaches
// only through races.
class Scripted final : public Protocol {
  public:
    // f_ chooses the actions for each event.
    explicit Scripted(std::function<std::vector<Action>(const Event&)> f) : f_(std::move(f)) {}
    // Stores the event first and passes f_ the stored copy, so events keeps every event in arrival
    // order for the test to inspect.
    std::vector<Action> handle(Event e) override {
        events.push_back(e);
        return f_(events.back());
    }
    std::vector<Event> events;

  private:
    std::function<std::vector<Action>(const Event&)> f_;
};

TEST_F(DriverTest, ACollectionThatReappearsBeforeItWasLostIsDroppedAgain) {
    auto dongle = std::make_shared<DfuResponder>();
    // Connect, then drop the link and announce the reboot: the driver awaits the loss without a
    // link.
    Scripted protocol([](const Event& e) -> std::vector<Action> {
        switch (e.kind) {
            case Event::Kind::Start:
                return {Action::connect()};
            case Event::Kind::ConnectStatus:
                return {Action::close(), Action::await_reboot()};
            case Event::Kind::Reopened:
                // The first Reopened closes the link and finishes the run. The test then checks
                // that exactly one Reopened arrived.
                return {Action::close(), Action::done()};
            default:
                return {};
        }
    });
    auto opens = [](const std::vector<DfuLogEntry>& log) {
        // Counts successful opens only.
        int ok = 0;
        for (const auto& e : log) {
            ok += e.what == DfuLogEntry::What::Open && e.ok;
        }
        return ok;
    };
    auto run = runtime.spawn(
        [](rt::Runtime& rt, std::shared_ptr<DfuResponder> d, Scripted& p) -> rt::Task<DriveResult> {
            Driver driver(rt, io::Link(rt, d, DfuScript{}.id, fast().link), nullptr, nullptr, {},
                          fast());
            // Start is queued before run, so the protocol's first event is Start.
            driver.push(Event::start());
            co_return co_await driver.run(p);
        }(runtime, dongle, protocol));

    // While it is still there, each tick's open is given up at once.
    ASSERT_TRUE(dongle->wait_log([&](const auto& log) { return opens(log) >= 4; }));
    // Those opens were not taken as the dongle's return, so there is no second connect.
    EXPECT_EQ(dongle->commands(CMD_CONNECT), 1);
    // Removing the dongle lets an open fail, which is the loss the driver waits for.
    dongle->set_present(false);
    ASSERT_TRUE(dongle->wait_log([&](const auto& log) {
        return !log.empty() && log.back().what == DfuLogEntry::What::Open && !log.back().ok;
    }));
    // The dongle is back after the loss, so the next successful open can now count as Reopened.
    dongle->set_present(true);
    auto r = runtime.block_on(run.join()).value().value();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->kind, Outcome::Kind::Done);
    // Only one Reopened event, despite the many successful opens before the loss.
    EXPECT_EQ(count(
                  [&] {
                      std::vector<std::uint8_t> kinds;
                      for (auto& e : protocol.events) {
                          kinds.push_back(static_cast<std::uint8_t>(e.kind));
                      }
                      return kinds;
                  }(),
                  static_cast<std::uint8_t>(Event::Kind::Reopened)),
              1);
    // Reopened led straight to close and done, so no connect followed the reboot.
    EXPECT_EQ(dongle->commands(CMD_CONNECT), 1);
}

}  // namespace
}  // namespace tovra::dongle_dfu::test
