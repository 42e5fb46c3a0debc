/*
 * Checks UpgradeMachine by giving it Events one at a time and comparing each returned Action
 * vector exactly, including order. Small helpers build incoming packets, expected sends and the
 * standard failure tails. reach() replays a fixed normal path for a 300-byte image until the
 * machine is in a chosen state for the nth time, so every table row starts from a state the
 * machine actually reached. Rows that end the run then call expect_inert to confirm the Finished
 * machine answers nothing. transfer() sends the machine's ReadChunk requests back as chunk events
 * to test how data requests are served.
 */
#include "tovra/dongle_dfu/machine.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

namespace tovra::dongle_dfu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Actions = std::vector<Action>;
using S = MachineState;

// Sync id given to every machine under test. sync_cfm echoes it by default, so a test gets a
// mismatch only by passing a different id.
constexpr std::uint32_t SYNC = 0x11223344;

// Wraps an opcode and payload as an incoming-packet event. Data defaults to empty for packets that
// carry none.
Event in(std::uint8_t opcode, Bytes data = {}) {
    return Event::packet_in(VmuPacket{opcode, std::move(data)});
}
// Expected-side twin of in(): the Send action the machine should return for the same opcode and
// payload.
Action send(std::uint8_t opcode, Bytes data = {}) {
    return Action::send(VmuPacket{opcode, std::move(data)});
}
// Builds a six-byte SYNC_CFM payload: the resume point, the id big-endian, then a trailing zero.
// For example, sync_cfm(3) gives {3, 0x11, 0x22, 0x33, 0x44, 0}. The "short sync" row drops the
// final byte to get a malformed five-byte payload.
Bytes sync_cfm(std::uint8_t resume, std::uint32_t id = SYNC) {
    return {resume,
            static_cast<std::uint8_t>(id >> 24),
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            0x00};
}
// Packs two 32-bit values big-endian, back to back, into eight bytes. For example, be32x2(1000, 0)
// gives {0, 0, 0x03, 0xE8, 0, 0, 0, 0}.
Bytes be32x2(std::uint32_t a, std::uint32_t b) {
    Bytes out;
    for (std::uint32_t v : {a, b}) {
        for (int s = 24; s >= 0; s -= 8) {
            out.push_back(static_cast<std::uint8_t>(v >> s));
        }
    }
    return out;
}
// DATA_BYTES_REQ event with the count first and the skip second, which is the order the
// data-request table relies on.
Event dbr(std::uint32_t count, std::uint32_t skip) {
    return in(op::DATA_BYTES_REQ, be32x2(count, skip));
}
// Deterministic byte pattern (i*7+3, wrapped to 8 bits) that differs between neighbouring offsets.
// A chunk read from the wrong offset therefore shows up in the byte comparison.
Bytes image_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return b;
}
// The last flag is set exactly when the slice ends at the image end, as the machine expects on its
// final read. The caller must keep offset+len within the image.
Event chunk(const Bytes& image, std::uint32_t offset, std::uint32_t len) {
    return Event::chunk(offset + len == image.size(), offset,
                        Bytes(image.begin() + offset, image.begin() + offset + len));
}
// Expected tail of any failure: ABORT_REQ first when the device must be told, then close, then
// fail with the reason. The comparison is exact, so this order is part of the contract being
// tested.
Actions failing(FailReason r, bool abort) {
    Actions out;
    if (abort) {
        out.push_back(send(op::ABORT_REQ));
    }
    out.push_back(Action::close());
    out.push_back(Action::fail(std::move(r)));
    return out;
}
// Failure tail preceded by the ERROR_WARN_RES that answers the device's error indication with the
// same code.
Actions errorwarn(std::uint16_t code, FailReason r, bool abort) {
    Actions out{Action::send(messages::errorwarn_res(code))};
    auto rest = failing(std::move(r), abort);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}
FailReason proto(const char* t) {
    return FailReason::protocol(t);
}

// Its size must match the 300 given to UpgradeMachine in reach(), because normal_path feeds slices
// of this image.
const Bytes small_image = image_of(300);

// The normal path of a 300-byte image, one event at a time.
std::vector<Event> normal_path() {
    // Passes Syncing and Starting twice: once before the reboot and once after reopened(). That is
    // why reach() takes an nth argument. The 300 bytes arrive as 249 + 51, the chunk sizes the
    // machine asks for. The second SYNC_CFM reports resume point 3.
    return {Event::start(),
            Event::connect_status({ConnectStatus::Kind::Success}),
            in(op::SYNC_CFM, sync_cfm(0)),
            in(op::START_CFM, {0, 0, 0}),
            dbr(1000, 0),
            chunk(small_image, 0, 249),
            chunk(small_image, 249, 51),
            Event::last_data_sent(),
            in(op::IS_VALIDATION_DONE_CFM, {0x00, 0x64}),
            Event::delay_elapsed(),
            in(op::TRANSFER_COMPLETE_IND),
            Event::reopened(),
            Event::connect_status({ConnectStatus::Kind::Success}),
            in(op::SYNC_CFM, sync_cfm(3)),
            in(op::START_CFM, {0, 0, 0}),
            in(op::COMMIT_REQ),
            in(op::COMPLETE_IND)};
}

// A machine of the 300-byte image in `target`, reached for the nth time along the normal path.
UpgradeMachine reach(S target, int nth = 1) {
    // The image size must equal small_image.size(), because the chunk events below are cut from
    // that image.
    UpgradeMachine m(SYNC, 300);
    if (target == S::Idle) {
        return m;
    }
    // Aborting is not on the normal path. It is reached by aborting from the first Syncing, which
    // AbortInEveryState shows sends ABORT_REQ and enters Aborting.
    if (target == S::Aborting) {
        m = reach(S::Syncing);
        m.handle(Event::abort());
        return m;
    }
    // The state is checked after each event is handled, so the machine is returned just after the
    // event that entered target. With nth=2, Syncing means the sync after the reboot.
    int seen = 0;
    for (auto& e : normal_path()) {
        m.handle(e);
        if (m.state() == target && ++seen == nth) {
            return m;
        }
    }
    // Marks the test failed but still returns the machine. The callers' ASSERT_EQ on state then
    // stops that row.
    ADD_FAILURE() << "state not reached";
    return m;
}

// Precondition: Finished. The machine must ignore the whole normal path plus aborts, reopens and
// stray packets. The ASSERT returns early from this void helper if the state is wrong.
void expect_inert(UpgradeMachine& m) {
    ASSERT_EQ(m.state(), S::Finished);
    for (auto& e : normal_path()) {
        EXPECT_TRUE(m.handle(e).empty());
    }
    for (auto e :
         {Event::abort(), Event::reopened(), in(op::ABORT_CFM), in(op::ERROR_WARN_IND, {0, 1})}) {
        EXPECT_TRUE(m.handle(e).empty());
    }
}

// A 600-byte image is read as 249, 249 and 102 bytes, and progress reports the running end offset
// out of 600. The two-byte validation delay is big-endian: 0x000A = 10 is raised to 50, and 0x01F4
// = 500 is kept. AlreadyConnected is accepted like Success. After the reboot, resume point 3 makes
// START_CFM answer IN_PROGRESS_RES instead of restarting the data phase.
TEST(UpgradeMachine, FullRunThroughTheRebootWithResumePoint3) {
    const Bytes image = image_of(600);
    UpgradeMachine m(SYNC, 600);
    const auto ok = Event::connect_status({ConnectStatus::Kind::Success});
    const auto again = Event::connect_status({ConnectStatus::Kind::AlreadyConnected, 2});
    // Builds the expected DATA send for one image slice with its last flag.
    const auto data = [&](bool last, std::uint32_t off, std::uint32_t len) {
        return Action::send(
            messages::data(last, Bytes(image.begin() + off, image.begin() + off + len)));
    };
    const std::vector<std::pair<Event, Actions>> steps = {
        {Event::start(), {Action::phase_of(UpgradePhase::Connecting), Action::connect()}},
        {ok, {Action::send(messages::sync_req(SYNC))}},
        {in(op::SYNC_CFM, sync_cfm(0)), {send(op::START_REQ)}},
        {in(op::START_CFM, {0, 0, 0}),
         {send(op::START_DATA_REQ), Action::phase_of(UpgradePhase::Transferring)}},
        {dbr(1000, 0), {Action::read_chunk(0, 249)}},
        {chunk(image, 0, 249),
         {data(false, 0, 249), Action::progress(249, 600), Action::read_chunk(249, 249)}},
        {chunk(image, 249, 249),
         {data(false, 249, 249), Action::progress(498, 600), Action::read_chunk(498, 102)}},
        {chunk(image, 498, 102), {data(true, 498, 102), Action::progress(600, 600)}},
        {Event::last_data_sent(),
         {Action::phase_of(UpgradePhase::Validating), send(op::IS_VALIDATION_DONE_REQ)}},
        {in(op::IS_VALIDATION_DONE_CFM, {0x00, 0x0A}), {Action::delay(50)}},
        {Event::delay_elapsed(), {send(op::IS_VALIDATION_DONE_REQ)}},
        {in(op::IS_VALIDATION_DONE_CFM, {0x01, 0xF4}), {Action::delay(500)}},
        {Event::delay_elapsed(), {send(op::IS_VALIDATION_DONE_REQ)}},
        {in(op::TRANSFER_COMPLETE_IND),
         {send(op::TRANSFER_COMPLETE_RES, {0}), Action::phase_of(UpgradePhase::Rebooting),
          Action::await_reboot()}},
        {Event::reopened(), {Action::connect()}},
        {again, {Action::send(messages::sync_req(SYNC))}},
        {in(op::SYNC_CFM, sync_cfm(3)), {send(op::START_REQ)}},
        {in(op::START_CFM, {0, 0, 0}), {send(op::IN_PROGRESS_RES, {0})}},
        {in(op::COMMIT_REQ),
         {send(op::COMMIT_CFM, {0}), Action::phase_of(UpgradePhase::Committing)}},
        {in(op::COMPLETE_IND), {Action::close(), Action::done()}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Labels any mismatch with the index of the step that produced it.
        SCOPED_TRACE(i);
        EXPECT_EQ(m.handle(steps[i].first), steps[i].second);
    }
    // The resume point is kept from the most recent SYNC_CFM, here the post-reboot one.
    EXPECT_EQ(m.resume_point(), 3);
    expect_inert(m);
}

// Each row reaches a state, feeds one event and expects the complete action list, after which the
// machine must be inert. The abort flag shows when ABORT_REQ precedes the close. It is absent in
// Idle and Connecting, for ABORT_CFM while Rebooting, and for every Committing row. Resume points
// 4, 5 and 7 are unsupported, while 6 means reverted_after_reboot. Two-byte error codes are
// big-endian, so {0x12, 0x34} gives 0x1234. COMMIT_OUTCOME 1 and 2 succeed, 0 fails, and 3 or
// empty is malformed.
TEST(UpgradeMachine, FailureRowsWithAndWithoutAbort) {
    const auto unexpected = proto("unexpected_opcode");
    const struct {
        const char* name;
        S state;
        int nth;
        Event event;
        Actions expected;
    } rows[] = {
        {"idle packet", S::Idle, 1, in(op::SYNC_CFM, sync_cfm(0)), failing(unexpected, false)},
        {"connect refused", S::Connecting, 1,
         Event::connect_status({ConnectStatus::Kind::Unknown, 7}),
         failing(FailReason::connect_failed({ConnectStatus::Kind::Unknown, 7}), false)},
        {"connect error", S::Connecting, 1,
         Event::connect_status({ConnectStatus::Kind::UnexpectedError, 1}),
         failing(FailReason::connect_failed({ConnectStatus::Kind::UnexpectedError, 1}), false)},
        {"connecting packet", S::Connecting, 1, in(op::START_CFM, {0, 0, 0}),
         failing(unexpected, false)},
        {"connecting error ind", S::Connecting, 1, in(op::ERROR_WARN_IND, {0, 5}),
         failing(unexpected, false)},
        {"short sync", S::Syncing, 1, in(op::SYNC_CFM, {0, 0x11, 0x22, 0x33, 0x44}),
         failing(proto("malformed_packet"), true)},
        {"sync id mismatch", S::Syncing, 1, in(op::SYNC_CFM, sync_cfm(0, SYNC + 1)),
         failing(proto("sync_id_mismatch"), true)},
        {"resume 4", S::Syncing, 1, in(op::SYNC_CFM, sync_cfm(4)),
         failing(proto("unsupported_resume_point"), true)},
        {"resume 5", S::Syncing, 1, in(op::SYNC_CFM, sync_cfm(5)),
         failing(proto("unsupported_resume_point"), true)},
        {"resume 7", S::Syncing, 1, in(op::SYNC_CFM, sync_cfm(7)),
         failing(proto("unsupported_resume_point"), true)},
        {"resume 6", S::Syncing, 1, in(op::SYNC_CFM, sync_cfm(6)),
         failing(FailReason::reverted_after_reboot(), true)},
        {"syncing other", S::Syncing, 1, dbr(1, 0), failing(unexpected, true)},
        {"sync id different", S::Syncing, 1, in(op::ERROR_WARN_IND, {0x00, 0x81}),
         errorwarn(0x81, proto("sync_id_different"), true)},
        {"short error ind", S::Syncing, 1, in(op::ERROR_WARN_IND, {0x81}),
         failing(proto("malformed_packet"), true)},
        {"short start", S::Starting, 1, in(op::START_CFM, {0, 0}),
         failing(proto("malformed_packet"), true)},
        {"start refused", S::Starting, 1, in(op::START_CFM, {5, 0, 0}),
         failing(FailReason::device_error(5), true)},
        {"short request", S::AwaitingRequest, 1, in(op::DATA_BYTES_REQ, {0, 0, 0, 1, 0, 0, 0}),
         failing(proto("malformed_packet"), true)},
        {"abort cfm while transferring", S::AwaitingRequest, 1, in(op::ABORT_CFM),
         failing(unexpected, true)},
        {"error while sending", S::Sending, 1, in(op::ERROR_WARN_IND, {0x00, 0x42}),
         errorwarn(0x42, FailReason::device_error(0x42), true)},
        {"chunk mismatch", S::Sending, 1, Event::chunk(false, 1, Bytes(249)),
         failing(proto("file_chunk_mismatch"), true)},
        {"last flag wrong", S::Sending, 1, Event::chunk(true, 0, Bytes(249)),
         failing(proto("file_chunk_mismatch"), true)},
        {"last sent packet", S::LastSent, 1, in(op::COMMIT_REQ), failing(unexpected, true)},
        {"short validation", S::Validating, 1, in(op::IS_VALIDATION_DONE_CFM, {1}),
         failing(proto("malformed_packet"), true)},
        {"validation wait packet", S::ValidationWait, 1, in(op::TRANSFER_COMPLETE_IND),
         failing(unexpected, true)},
        {"rebooting abort cfm", S::Rebooting, 1, in(op::ABORT_CFM), failing(unexpected, false)},
        {"rebooting error ind", S::Rebooting, 1, in(op::ERROR_WARN_IND, {0x12, 0x34}),
         errorwarn(0x1234, FailReason::device_error(0x1234), true)},
        {"resume 0 after reboot", S::Syncing, 2, in(op::SYNC_CFM, sync_cfm(0)),
         failing(proto("unexpected_resume_after_reboot"), true)},
        {"resume 1 after reboot", S::Syncing, 2, in(op::SYNC_CFM, sync_cfm(1)),
         failing(proto("unexpected_resume_after_reboot"), true)},
        {"post reboot other", S::PostReboot, 1, in(op::START_CFM, {0, 0, 0}),
         failing(unexpected, true)},
        {"commit failed", S::Committing, 1, in(op::COMMIT_OUTCOME, {0}),
         failing(proto("commit_failed"), false)},
        {"commit outcome empty", S::Committing, 1, in(op::COMMIT_OUTCOME),
         failing(proto("malformed_packet"), false)},
        {"commit outcome 3", S::Committing, 1, in(op::COMMIT_OUTCOME, {3}),
         failing(proto("malformed_packet"), false)},
        {"committing error ind", S::Committing, 1, in(op::ERROR_WARN_IND, {0, 9}),
         errorwarn(9, FailReason::device_error(9), false)},
        {"committing abort cfm", S::Committing, 1, in(op::ABORT_CFM), failing(unexpected, false)},
        {"commit outcome 1",
         S::Committing,
         1,
         in(op::COMMIT_OUTCOME, {1}),
         {Action::close(), Action::done()}},
        {"commit outcome 2",
         S::Committing,
         1,
         in(op::COMMIT_OUTCOME, {2}),
         {Action::close(), Action::done()}},
        {"abort confirmed", S::Aborting, 1, in(op::ABORT_CFM),
         failing(FailReason::user_aborted(), false)},
    };
    // Each row gets a freshly replayed machine, so rows cannot affect each other. Even the
    // successful commit rows must end inert, since done is terminal too.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An nth of 2 selects the post-reboot Syncing, where resume points 0 and 1 are rejected as
        // unexpected.
        auto m = reach(row.state, row.nth);
        ASSERT_EQ(m.state(), row.state);
        EXPECT_EQ(m.handle(row.event), row.expected);
        expect_inert(m);
    }
}

// These events must produce no actions and leave the state unchanged. A one-byte ERROR_WARN_IND is
// ignored while Aborting, although in Syncing it fails as malformed.
TEST(UpgradeMachine, PacketsThatChangeNothing) {
    const struct {
        S state;
        Event event;
    } rows[] = {
        {S::Connecting, in(op::ABORT_CFM)},
        {S::Connecting, Event::reopened()},  // a first connect is not repeated
        {S::Syncing, in(op::ABORT_CFM)},
        {S::Starting, in(op::ABORT_CFM)},
        {S::Aborting, in(op::DATA_BYTES_REQ, be32x2(10, 0))},
        {S::Aborting, in(op::ERROR_WARN_IND, {1})},
        {S::Validating, Event::delay_elapsed()},
        {S::AwaitingRequest, Event::last_data_sent()},
    };
    for (const auto& row : rows) {
        auto m = reach(row.state);
        EXPECT_TRUE(m.handle(row.event).empty());
        EXPECT_EQ(m.state(), row.state);
    }
    // An error indication while aborting is answered and the wait for ABORT_CFM goes on.
    auto m = reach(S::Aborting);
    EXPECT_EQ(m.handle(in(op::ERROR_WARN_IND, {0x00, 0x33})),
              Actions{Action::send(messages::errorwarn_res(0x33))});
    EXPECT_EQ(m.state(), S::Aborting);
}

// Abort ends at once without ABORT_REQ in Idle, in both Connecting visits (nth 2 is the reconnect
// after reboot) and while Rebooting. In the states that exchange packets with the device, it sends
// ABORT_REQ and waits in Aborting. Committing, Aborting and Finished ignore it.
TEST(UpgradeMachine, AbortInEveryState) {
    const Actions ended = failing(FailReason::user_aborted(), false);
    const Actions asks{send(op::ABORT_REQ)};
    const struct {
        S state;
        int nth;
        Actions expected;
        S after;
    } rows[] = {
        {S::Idle, 1, ended, S::Finished},       {S::Connecting, 1, ended, S::Finished},
        {S::Connecting, 2, ended, S::Finished}, {S::Syncing, 1, asks, S::Aborting},
        {S::Starting, 1, asks, S::Aborting},    {S::AwaitingRequest, 1, asks, S::Aborting},
        {S::Sending, 1, asks, S::Aborting},     {S::LastSent, 1, asks, S::Aborting},
        {S::Validating, 1, asks, S::Aborting},  {S::ValidationWait, 1, asks, S::Aborting},
        {S::Rebooting, 1, ended, S::Finished},  {S::PostReboot, 1, asks, S::Aborting},
        {S::Committing, 1, {}, S::Committing},  {S::Aborting, 1, {}, S::Aborting},
        {S::Finished, 1, {}, S::Finished},
    };
    for (const auto& row : rows) {
        // Labels failures with the state's underlying enum value.
        SCOPED_TRACE(static_cast<int>(row.state));
        auto m = reach(row.state, row.nth);
        EXPECT_EQ(m.handle(Event::abort()), row.expected);
        EXPECT_EQ(m.state(), row.after);
    }
}

// The armed delay is the two-byte big-endian request raised to at least 50. For example, 49 gives
// 50, 51 stays 51, and 65535 is kept unchanged.
TEST(UpgradeMachine, ValidationDelaysAreRaisedTo50ms) {
    for (auto [asked, armed] :
         {std::pair{0, 50}, {10, 50}, {49, 50}, {50, 50}, {51, 51}, {500, 500}, {65535, 65535}}) {
        auto m = reach(S::Validating);
        EXPECT_EQ(m.handle(in(op::IS_VALIDATION_DONE_CFM, {static_cast<std::uint8_t>(asked >> 8),
                                                           static_cast<std::uint8_t>(asked)})),
                  Actions{Action::delay(static_cast<std::uint32_t>(armed))});
    }
}

// With resume point 1 or 2, START_CFM skips the data phase and goes straight to validation.
TEST(UpgradeMachine, ResumePointsOneAndTwoSkipTheTransfer) {
    for (std::uint8_t r : {1, 2}) {
        auto m = reach(S::Syncing);
        EXPECT_EQ(m.handle(in(op::SYNC_CFM, sync_cfm(r))), Actions{send(op::START_REQ)});
        EXPECT_EQ(m.handle(in(op::START_CFM, {0, 0, 0})),
                  (Actions{Action::phase_of(UpgradePhase::Validating),
                           send(op::IS_VALIDATION_DONE_REQ)}));
        EXPECT_EQ(m.state(), S::Validating);
    }
}

// After the reboot, a SYNC_CFM still reporting resume point 2 counts a reboot retry and replays
// validation up to TRANSFER_COMPLETE_IND. The third such sync fails with reboot_not_happening and
// sends no ABORT_REQ. A default ConnectStatus is accepted here like Success.
TEST(UpgradeMachine, RebootRetriesEndInRebootNotHappening) {
    auto m = reach(S::Rebooting);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(m.handle(Event::reopened()), Actions{Action::connect()});
        ASSERT_EQ(m.handle(Event::connect_status({})),
                  Actions{Action::send(messages::sync_req(SYNC))});
        auto a = m.handle(in(op::SYNC_CFM, sync_cfm(2)));
        if (attempt == 3) {
            EXPECT_EQ(a, failing(proto("reboot_not_happening"), false));
            break;
        }
        ASSERT_EQ(a, Actions{send(op::START_REQ)});
        EXPECT_EQ(m.reboot_retries(), attempt);
        ASSERT_EQ(m.handle(in(op::START_CFM, {0, 0, 0})),
                  (Actions{Action::phase_of(UpgradePhase::Validating),
                           send(op::IS_VALIDATION_DONE_REQ)}));
        // Only the final action is checked: the machine must again wait for a reboot.
        ASSERT_EQ(m.handle(in(op::TRANSFER_COMPLETE_IND)).back(), Action::await_reboot());
    }
    expect_inert(m);
}

// Feeds every chunk the machine asks for; answers the DATA packets sent and the failure, if any.
struct Transfer {
    std::vector<VmuPacket> sent;
    std::vector<std::uint32_t> progress;
    std::optional<Actions> failure;
};

Transfer transfer(UpgradeMachine& m, const Bytes& image,
                  std::vector<std::pair<std::uint32_t, std::uint32_t>> requests) {
    Transfer t;
    for (auto [count, skip] : requests) {
        std::vector<Event> todo{dbr(count, skip)};
        while (!todo.empty()) {
            auto e = std::move(todo.back());
            todo.pop_back();
            auto actions = m.handle(e);
            for (auto& a : actions) {
                if (a.kind == Action::Kind::Fail) {
                    t.failure = actions;
                    return t;
                }
                if (a.kind == Action::Kind::Send && a.packet.opcode == op::DATA) {
                    t.sent.push_back(a.packet);
                }
                if (a.kind == Action::Kind::Progress) {
                    EXPECT_EQ(a.length, image.size());
                    t.progress.push_back(a.offset);
                }
                if (a.kind == Action::Kind::ReadChunk) {
                    todo.push_back(chunk(image, a.offset, a.length));
                }
            }
        }
    }
    return t;
}

// The skip is counted from where the previous request ended. For "skips inside the image", 100
// bytes end at 100, skipping 200 reaches 300, and 300 bytes are read as 249 + 51. Skipping 100
// then reaches 700, and a count of 5000 is clipped to the image end as 249 + 51. Landing exactly
// on the end ("skip to the end", 100+500=600) is rejected, as are a 32-bit overflowing skip and a
// count of zero.
TEST(UpgradeMachine, DataRequestsInsideOutsideAndPastTheImage) {
    const struct {
        const char* name;
        std::size_t size;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;  // offset, length
        const char* failure;                                          // with ABORT_REQ
    } rows[] = {
        {"request beyond the image", 600, {{1000, 0}}, {{0, 249}, {249, 249}, {498, 102}}, nullptr},
        {"skips inside the image",
         1000,
         {{100, 0}, {300, 200}, {5000, 100}},
         {{0, 100}, {300, 249}, {549, 51}, {700, 249}, {949, 51}},
         nullptr},
        {"exact fit", 498, {{249, 0}, {249, 0}}, {{0, 249}, {249, 249}}, nullptr},
        {"skip past the end", 600, {{100, 0}, {10, 501}}, {{0, 100}}, "data_request_out_of_range"},
        {"skip to the end", 600, {{100, 0}, {10, 500}}, {{0, 100}}, "data_request_out_of_range"},
        {"skip past 32 bits",
         600,
         {{100, 0}, {10, 0xFFFFFFF0}},
         {{0, 100}},
         "data_request_out_of_range"},
        {"count zero", 600, {{0, 0}}, {}, "data_request_out_of_range"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes image = image_of(row.size);
        UpgradeMachine m(SYNC, static_cast<std::uint32_t>(row.size));
        // Walks to the data phase by hand rather than with reach(), because reach() is tied to the
        // 300-byte image and these rows vary the size.
        m.handle(Event::start());
        m.handle(Event::connect_status({}));
        m.handle(in(op::SYNC_CFM, sync_cfm(0)));
        m.handle(in(op::START_CFM, {0, 0, 0}));
        auto t = transfer(m, image, row.requests);
        ASSERT_EQ(t.sent.size(), row.chunks.size());
        for (std::size_t i = 0; i < t.sent.size(); ++i) {
            const auto [off, len] = row.chunks[i];
            // A DATA payload is the last-flag byte followed by the slice. In failure rows, no sent
            // packet carries the last flag.
            const bool last = !row.failure && i + 1 == t.sent.size();
            Bytes expect{static_cast<std::uint8_t>(last ? 1 : 0)};
            expect.insert(expect.end(), image.begin() + off, image.begin() + off + len);
            EXPECT_EQ(t.sent[i].data, expect) << i;
            EXPECT_LE(t.sent[i].data.size(), MAX_CHUNK + 1);
            // Progress is the end offset reached, not the number of bytes sent. For example, after
            // skipping 200 and reading 300, it reports 549 and then 600.
            EXPECT_EQ(t.progress[i], off + len);
        }
        if (row.failure) {
            ASSERT_TRUE(t.failure.has_value());
            EXPECT_EQ(*t.failure, failing(proto(row.failure), true));
            expect_inert(m);
        } else {
            EXPECT_FALSE(t.failure.has_value());
            EXPECT_EQ(m.state(), S::LastSent);
        }
    }
}

}  // namespace
}  // namespace tovra::dongle_dfu
