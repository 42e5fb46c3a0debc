/*
 * Drives an UpgradeMachine through whole upgrade runs and checks the exact list of actions each
 * handle call returns, along with the VMU packet codec, the message builders and the
 * confirmation-kind names the machine relies on. The helpers build two kinds of input. headset
 * turns a VMU opcode and its data into a headset notification (vendor 0x001D, command 0x0C80), and
 * reply builds an empty start-sequence reply. start_at replays the start sequence so a test can
 * begin from a chosen resume point. Most cases use a fresh machine; a few continue one run on the
 * same machine, as across a reboot or through retries.
 */
#include "tovra/protocol/upgrade.hpp"

#include <gtest/gtest.h>

namespace tovra::protocol::vmu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Acts = std::vector<Action>;

// A headset VMU packet as it arrives in the upgrade notification.
UpgradeEvent headset(std::uint8_t op, Bytes data = {}) {
    // The VMU packet is encoded as opcode, then a two-byte big-endian length, then the data, and
    // that encoding is the whole notification payload.
    return UpgradeEvent::Packet{
        GaiaPacket{VmuPacket{op, std::move(data)}.encode(), 0x001D, 0x0C80}};
}
// An empty payload carrying only the command id is enough for the start sequence; ids with the
// 0x0080 bit set are taken the same way, as StartSequenceReplies shows.
UpgradeEvent reply(std::uint16_t command_id) {
    return UpgradeEvent::Packet{GaiaPacket{{}, 0x001D, command_id}};
}
Action vmu(std::uint8_t op, Bytes data = {}) {
    return Action::SendVmu{VmuPacket{op, std::move(data)}};
}
Action fail(UpgradeFailure f) {
    return Action::Fail{f};
}

// Six bytes, with resume point 0 first and protocol version 6 last; a shorter SYNC_CFM or version
// 7 ends the run.
const Bytes kSyncCfmResume0 = {0, 0, 0, 0, 0, 6};
// A first byte of 0 means the start was accepted; 1 ends the run, and 9 is retried on a timer.
const Bytes kStartOk = {0, 0, 0};

// Runs the start sequence up to the SYNC_CFM with the given resume point and the START_CFM.
void start_at(UpgradeMachine& m, std::uint8_t resume_point) {
    // Replies the machine is not awaiting are dropped, so 0x0107 must come before 0x0D00. Resume
    // point 0 leaves the machine Transferring, 1 Validating, 3 AwaitingConfirm and 5 Committing,
    // and points 2 to 4 leave a question pending.
    m.handle(UpgradeEvent::Start{});
    m.handle(reply(0x0107));
    m.handle(reply(0x0D00));
    m.handle(headset(opcode::SYNC_CFM, {resume_point, 0, 0, 0, 0, 6}));
    m.handle(headset(opcode::START_CFM, kStartOk));
}

TEST(VmuPacket, DecodeAndExtract) {
    // Opcode 3, length 0x0008 and eight data bytes; after dropping one byte the decoder asks for 3
    // + 8 = 11 bytes and reports 10.
    Bytes eight = {3, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    auto p = VmuPacket::decode(eight);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->opcode, 3);
    EXPECT_EQ(p->data.size(), 8U);
    eight.pop_back();
    EXPECT_EQ(VmuPacket::decode(eight).error(), Error::too_short(11, 10));
    // Two bytes fall short of the three-byte header.
    EXPECT_EQ(VmuPacket::decode(Bytes{3, 0}).error(), Error::too_short(3, 2));

    // The payload starts with 0x12, which marks a VMU_PACKET event, and the VMU packet follows;
    // here opcode 0x14 with length 6 decodes as SYNC_CFM.
    auto legacy =
        extract_from_event(GaiaPacket{{0x12, 0x14, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, 0x000A, 0x4003});
    ASSERT_TRUE(legacy);
    EXPECT_EQ(*legacy, (VmuPacket{opcode::SYNC_CFM, {1, 2, 3, 4, 5, 6}}));
    // Command 0xC003 is also accepted, even with another vendor id.
    EXPECT_TRUE(extract_from_event(GaiaPacket{{0x12, 0x12, 0x00, 0x00}, 0x1234, 0xC003}));
    EXPECT_EQ(extract_from_event(GaiaPacket{{0x13, 0}, 0x001D, 0x4003}).error().message(),
              "malformed message: not a VMU_PACKET event");
    // An empty payload lacks even the event byte; command 0x0C81 is rejected although its payload
    // starts with 0x12.
    EXPECT_EQ(extract_from_event(GaiaPacket{{}, 0x001D, 0x4003}).error(), Error::too_short(1, 0));
    EXPECT_EQ(extract_from_event(GaiaPacket{{0x12, 0, 0}, 0x001D, 0x0C81}).error().message(),
              "malformed message: not a VMU upgrade-data notification");
}

TEST(VmuPacket, BuildersAndWrapping) {
    // The sync request carries the id least-significant byte first, while the warning response
    // code is big-endian.
    EXPECT_EQ(messages::sync_req(0x11223344).data, (Bytes{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(messages::error_warn_res(0x0081).data, (Bytes{0x00, 0x81}));
    EXPECT_EQ(messages::commit_cfm(0), (VmuPacket{0x10, {0}}));
    const auto g = wrap_control(messages::sync_req(0x11223344));
    // Wrapping places the encoded VMU packet (opcode 0x13, length 4, data) in a vendor 0x001D,
    // command 0x0C02 packet.
    EXPECT_EQ(g, (GaiaPacket{{0x13, 0x00, 0x04, 0x44, 0x33, 0x22, 0x11}, 0x001D, 0x0C02}));
    EXPECT_EQ(wrap_control(messages::start_req()).payload, (Bytes{0x01, 0x00, 0x00}));
    EXPECT_EQ(to_string(ConfirmKind::WarningFileDifferent), "warning_file_different");
    // Names are snake_case and the lookup is exact, so the capitalised name yields no kind.
    EXPECT_EQ(confirm_kind_from("battery_low"), ConfirmKind::BatteryLow);
    EXPECT_EQ(confirm_kind_from("Commit"), std::nullopt);
}

TEST(UpgradeMachine, FullRunAcrossReboot) {
    // The id 0x11223344 goes into the sync request, and 4 is the largest chunk read at once.
    UpgradeMachine m(0x11223344, 4);
    m.set_total_len(10);
    const Bytes image = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    auto bytes = [&](std::uint32_t at, std::uint32_t n) {
        return Bytes(image.begin() + at, image.begin() + at + n);
    };

    // The start packet has payload {6} and command 0x0007. Its reply 0x0107 leads to command
    // 0x0C00, and that packet's reply 0x0D00 leads to the sync request.
    EXPECT_EQ(m.handle(UpgradeEvent::Start{}),
              (Acts{Action::Send{GaiaPacket{{6}, 0x001D, 0x0007}}}));
    EXPECT_EQ(m.state(), UpgradeState::Syncing);
    EXPECT_EQ(m.handle(reply(0x0107)), (Acts{Action::Send{GaiaPacket{{}, 0x001D, 0x0C00}}}));
    EXPECT_EQ(m.handle(reply(0x0D00)), (Acts{vmu(0x13, {0x44, 0x33, 0x22, 0x11})}));
    // Resume point 0 with version 6 is answered with START_REQ (opcode 0x01), and an accepting
    // START_CFM is answered with opcode 0x15.
    EXPECT_EQ(m.handle(headset(opcode::SYNC_CFM, kSyncCfmResume0)), (Acts{vmu(0x01)}));
    EXPECT_EQ(m.handle(headset(opcode::START_CFM, kStartOk)), (Acts{vmu(0x15)}));
    EXPECT_EQ(m.state(), UpgradeState::Transferring);

    // First request: 6 bytes from the start, read in chunks of at most 4.
    EXPECT_EQ(m.handle(headset(opcode::DATA_BYTES_REQ, {0, 0, 0, 6, 0, 0, 0, 0})),
              (Acts{Action::DataRequested{0, 6}, Action::ReadChunk{0, 4}}));
    // Each chunk goes out as opcode 0x04, with a leading last-chunk flag byte and then the data.
    // The next ReadChunk covers what the request still lacks: here 6 − 4 = 2 bytes from offset 4.
    EXPECT_EQ(
        m.handle(UpgradeEvent::Chunk{false, bytes(0, 4)}),
        (Acts{vmu(0x04, {0, 10, 11, 12, 13}), Action::Progress{4, 10}, Action::ReadChunk{4, 2}}));
    // The request is now met, so no further read is asked for.
    EXPECT_EQ(m.handle(UpgradeEvent::Chunk{false, bytes(4, 2)}),
              (Acts{vmu(0x04, {0, 14, 15}), Action::Progress{6, 10}}));
    // Second request skips 2 bytes from where the transfer stands.
    EXPECT_EQ(m.handle(headset(opcode::DATA_BYTES_REQ, {0, 0, 0, 2, 0, 0, 0, 2})),
              (Acts{Action::DataRequested{8, 2}, Action::ReadChunk{8, 2}}));
    // Progress counts bytes sent, so it reads 4 + 2 + 2 = 8 of 10; the skipped bytes at offsets 6
    // and 7 were never sent. Sending the chunk flagged last moves the resume point to 1.
    EXPECT_EQ(m.handle(UpgradeEvent::Chunk{true, bytes(8, 2)}),
              (Acts{vmu(0x04, {1, 18, 19}), Action::Progress{8, 10}}));
    EXPECT_EQ(m.resume_point(), 1);

    // DataDelivered after the last chunk asks, with opcode 0x16, whether validation is done, and
    // the state turns to Validating.
    EXPECT_EQ(m.handle(UpgradeEvent::DataDelivered{}), (Acts{vmu(0x16)}));
    EXPECT_EQ(m.state(), UpgradeState::Validating);
    // The reply data 0x01F4 is a big-endian 500 ms wait, which becomes timer 1. When the timer
    // fires the question is asked again, and a reply with no data gets it asked again at once.
    EXPECT_EQ(m.handle(headset(opcode::IS_VALIDATION_DONE_CFM, {0x01, 0xF4})),
              (Acts{Action::StartTimer{1, 500}}));
    EXPECT_EQ(m.handle(UpgradeEvent::Timer{1}), (Acts{vmu(0x16)}));
    EXPECT_EQ(m.handle(headset(opcode::IS_VALIDATION_DONE_CFM)), (Acts{vmu(0x16)}));
    // TRANSFER_COMPLETE_IND needs the user's consent; accepting sends opcode 0x0C with data 0.
    EXPECT_EQ(m.handle(headset(opcode::TRANSFER_COMPLETE_IND)),
              (Acts{Action::AskConfirm{ConfirmKind::TransferComplete}}));
    EXPECT_EQ(m.state(), UpgradeState::AwaitingConfirm);
    EXPECT_EQ(m.handle(UpgradeEvent::Confirm{ConfirmKind::TransferComplete, true}),
              (Acts{vmu(0x0C, {0})}));

    // The headset reboots; the run starts again and resumes at point 3.
    EXPECT_EQ(m.handle(UpgradeEvent::Start{}),
              (Acts{Action::Send{GaiaPacket{{6}, 0x001D, 0x0007}}}));
    m.handle(reply(0x0107));
    m.handle(reply(0x0D00));
    // Resume point 3 skips the transfer: after START_CFM the machine asks about the upgrade in
    // progress instead of requesting data.
    EXPECT_EQ(m.handle(headset(opcode::SYNC_CFM, {3, 0, 0, 0, 0, 6})), (Acts{vmu(0x01)}));
    EXPECT_EQ(m.handle(headset(opcode::START_CFM, kStartOk)),
              (Acts{Action::AskConfirm{ConfirmKind::InProgress}}));
    EXPECT_EQ(m.handle(UpgradeEvent::Confirm{ConfirmKind::InProgress, true}),
              (Acts{vmu(0x0E, {0})}));
    EXPECT_EQ(m.handle(headset(opcode::COMMIT_REQ)),
              (Acts{Action::AskConfirm{ConfirmKind::Commit}}));
    EXPECT_EQ(m.handle(UpgradeEvent::Confirm{ConfirmKind::Commit, true}), (Acts{vmu(0x10, {0})}));
    EXPECT_EQ(m.state(), UpgradeState::Committing);
    // COMPLETE_IND reports completion and then sends the empty command 0x0C01 packet.
    EXPECT_EQ(m.handle(headset(opcode::COMPLETE_IND)),
              (Acts{Action::Complete{}, Action::Send{GaiaPacket{{}, 0x001D, 0x0C01}}}));
    EXPECT_EQ(m.state(), UpgradeState::Done);

    // Done ignores everything but a new start.
    EXPECT_TRUE(m.handle(headset(opcode::COMMIT_REQ)).empty());
    EXPECT_TRUE(m.handle(UpgradeEvent::Chunk{true, {1}}).empty());
    EXPECT_TRUE(m.handle(UpgradeEvent::UserAbort{}).empty());
    // A new Start from Done sends the start packet again.
    EXPECT_EQ(m.handle(UpgradeEvent::Start{}).size(), 1U);
}

TEST(UpgradeMachine, StartSequenceReplies) {
    // A max chunk of 0 is raised to 1 both in the constructor and in set_max_chunk, so each read
    // covers at least one byte.
    UpgradeMachine m(1, 0);
    EXPECT_EQ(m.max_chunk(), 1U);
    m.set_max_chunk(0);
    EXPECT_EQ(m.max_chunk(), 1U);
    m.handle(UpgradeEvent::Start{});
    EXPECT_TRUE(m.handle(reply(0x0D00)).empty());  // not awaited yet
    // 0x0187 counts as the 0x0107 reply; once it is handled, a repeat is no longer awaited and is
    // dropped.
    EXPECT_EQ(m.handle(reply(0x0187)), (Acts{Action::Send{GaiaPacket{{}, 0x001D, 0x0C00}}}));
    EXPECT_TRUE(m.handle(reply(0x0187)).empty());
    // 0x0D80 counts as 0x0D00, and the id 1 is sent as {1, 0, 0, 0}. With the start sequence over,
    // nothing is awaited.
    EXPECT_EQ(m.handle(reply(0x0D80)), (Acts{vmu(0x13, {1, 0, 0, 0})}));
    EXPECT_EQ(m.awaiting(), std::nullopt);
    // A command-type packet of the same number, or another vendor, is not a start reply.
    EXPECT_EQ(m.handle(UpgradeEvent::Packet{GaiaPacket{{}, 0x000A, 0x0107}}),
              (Acts{fail(UpgradeFailure::protocol("not a VMU event"))}));
}

TEST(UpgradeMachine, DataRequestsAndChunks) {
    // Each case starts at offset pre_offset and sends one DATA_BYTES_REQ holding a big-endian
    // count and skip. It then checks the actions and the offset right after that request.
    struct Case {
        std::uint32_t total, max_chunk, pre_offset, count, skip;
        Acts expected;
        std::uint32_t offset_after;
    };
    // A count of 0 means the rest of the image, and a count past the end is cut to it (1000
    // becomes 600). A skip that would pass the end, such as 600 or 0xFFFFFFFF from offset 100, is
    // dropped. A skip of 499 from offset 100 reaches 599 and leaves 1 byte. At offset 600 a
    // request does nothing.
    const Case cases[] = {
        {600, 251, 0, 0, 0, {Action::DataRequested{0, 600}, Action::ReadChunk{0, 251}}, 0},
        {600, 1000, 0, 1000, 0, {Action::DataRequested{0, 600}, Action::ReadChunk{0, 600}}, 0},
        {600, 100, 100, 50, 600, {Action::DataRequested{100, 50}, Action::ReadChunk{100, 50}}, 100},
        {600,
         100,
         100,
         0,
         0xFFFFFFFF,
         {Action::DataRequested{100, 500}, Action::ReadChunk{100, 100}},
         100},
        {600, 100, 100, 10, 499, {Action::DataRequested{599, 1}, Action::ReadChunk{599, 1}}, 599},
        {600, 100, 600, 10, 0, {}, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count << " skip " << c.skip);
        UpgradeMachine m(1, c.max_chunk);
        m.set_total_len(c.total);
        start_at(m, 0);
        // A zero request followed by one chunk of pre_offset bytes moves the offset by that
        // chunk's length; with a max chunk of 100, a 600-byte chunk still brings it to 600.
        if (c.pre_offset) {
            m.handle(headset(opcode::DATA_BYTES_REQ, {0, 0, 0, 0, 0, 0, 0, 0}));
            m.handle(UpgradeEvent::Chunk{false, Bytes(c.pre_offset)});
        }
        // Four big-endian bytes, the order DATA_BYTES_REQ uses for count and skip.
        auto be = [](std::uint32_t v) {
            return Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                         std::uint8_t(v)};
        };
        Bytes req = be(c.count);
        for (auto b : be(c.skip)) req.push_back(b);
        EXPECT_EQ(m.handle(headset(opcode::DATA_BYTES_REQ, req)), c.expected);
        EXPECT_EQ(m.offset(), c.offset_after);
    }

    UpgradeMachine m(1, 251);
    m.set_total_len(600);
    start_at(m, 0);
    // A count of 0x0258 = 600 with chunks of at most 251 gives reads of 251, 251 and 600 − 502 =
    // 98.
    m.handle(headset(opcode::DATA_BYTES_REQ, {0, 0, 2, 0x58, 0, 0, 0, 0}));
    EXPECT_EQ(m.handle(UpgradeEvent::Chunk{false, Bytes(251)}).back(),
              Action(Action::ReadChunk{251, 251}));
    EXPECT_EQ(m.handle(UpgradeEvent::Chunk{false, Bytes(251)}).back(),
              Action(Action::ReadChunk{502, 98}));
    EXPECT_EQ(m.handle(UpgradeEvent::Chunk{false, Bytes(98)}).back(),
              Action(Action::Progress{600, 600}));
    EXPECT_TRUE(m.handle(UpgradeEvent::DataDelivered{}).empty());  // no last chunk yet
    EXPECT_EQ(m.state(), UpgradeState::Transferring);
}

TEST(UpgradeMachine, BusyStartRetriedFiveTimes) {
    UpgradeMachine m(1, 10);
    start_at(m, 0);  // not busy: leaves the retry count at 0
    m.handle(UpgradeEvent::Start{});
    m.handle(reply(0x0107));
    m.handle(reply(0x0D00));
    m.handle(headset(opcode::SYNC_CFM, kSyncCfmResume0));
    // Status 9 in START_CFM waits 2000 ms on timer 0 and then resends START_REQ. Five such rounds
    // are allowed, and the sixth such answer fails the run as board not ready.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(m.handle(headset(opcode::START_CFM, {9, 0, 0})),
                  (Acts{Action::StartTimer{0, 2000}}));
        EXPECT_EQ(m.handle(UpgradeEvent::Timer{0}), (Acts{vmu(0x01)}));
    }
    EXPECT_EQ(m.handle(headset(opcode::START_CFM, {9, 0, 0})),
              (Acts{fail(UpgradeFailure::board_not_ready())}));
    EXPECT_EQ(m.state(), UpgradeState::Done);
}

TEST(UpgradeMachine, HeadsetMessagesThatEndTheRun) {
    // Each case sends one headset packet right after Start, while the start replies are still
    // outstanding, and expects that packet alone to end the run.
    struct Case {
        const char* what;
        std::uint8_t op;
        Bytes data;
        UpgradeFailure failure;
    };
    // SYNC_CFM needs 6 bytes and version 6, and START_CFM needs 3 bytes and status 0.
    // DATA_BYTES_REQ needs 8 bytes and ERROR_WARN_IND needs 2. START_REQ from the headset is
    // unexpected, and ABORT_CFM with no abort requested counts as a user abort.
    const Case cases[] = {
        {"sync confirm too short",
         opcode::SYNC_CFM,
         {0, 0, 0, 0, 0},
         UpgradeFailure::wrong_data_parameter()},
        {"protocol version 7",
         opcode::SYNC_CFM,
         {0, 0, 0, 0, 0, 7},
         UpgradeFailure::unsupported_protocol_version(7)},
        {"start refused", opcode::START_CFM, {1, 0, 0}, UpgradeFailure::wrong_data_parameter()},
        {"start confirm too short",
         opcode::START_CFM,
         {0, 0},
         UpgradeFailure::wrong_data_parameter()},
        {"data request too short",
         opcode::DATA_BYTES_REQ,
         {0, 0, 0, 1, 0, 0, 0},
         UpgradeFailure::wrong_data_parameter()},
        {"warning too short", opcode::ERROR_WARN_IND, {0}, UpgradeFailure::wrong_data_parameter()},
        {"unexpected opcode", opcode::START_REQ, {}, UpgradeFailure::protocol("unexpected opcode")},
        {"abort confirm unasked", opcode::ABORT_CFM, {}, UpgradeFailure::user_aborted()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpgradeMachine m(1, 10);
        m.handle(UpgradeEvent::Start{});
        EXPECT_EQ(m.handle(headset(c.op, c.data)), (Acts{fail(c.failure)}));
        EXPECT_EQ(m.state(), UpgradeState::Done);
    }
    UpgradeMachine m(1, 10);
    m.handle(UpgradeEvent::Start{});
    // A warning is acknowledged with opcode 0x1F echoing its code; code 0x42 then fails the run as
    // a device error.
    EXPECT_EQ(m.handle(headset(opcode::ERROR_WARN_IND, {0x00, 0x42})),
              (Acts{vmu(0x1F, {0x00, 0x42}), fail(UpgradeFailure::device_error(0x42))}));
    // Resume point 9 reads as 0; protocol version 6 is accepted.
    m.handle(UpgradeEvent::Start{});
    EXPECT_EQ(m.handle(headset(opcode::SYNC_CFM, {9, 0, 0, 0, 0, 6})), (Acts{vmu(0x01)}));
    EXPECT_EQ(m.resume_point(), 0);
}

TEST(UpgradeMachine, BusyWarningRestartsAtMostThreeTimes) {
    UpgradeMachine m(1, 10);
    start_at(m, 0);
    // Code 0x23 sends the acknowledgement and an abort request (0x07), and ABORT_CFM then sends
    // the start packet again; other headset messages are dropped meanwhile. The fourth 0x23 fails
    // the run as a device error instead.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.handle(headset(opcode::ERROR_WARN_IND, {0x00, 0x23})),
                  (Acts{vmu(0x1F, {0x00, 0x23}), vmu(0x07)}));
        EXPECT_EQ(m.state(), UpgradeState::Aborting);
        EXPECT_TRUE(m.handle(headset(opcode::TRANSFER_COMPLETE_IND)).empty());
        EXPECT_EQ(m.handle(headset(opcode::ABORT_CFM)),
                  (Acts{Action::Send{GaiaPacket{{6}, 0x001D, 0x0007}}}));
        EXPECT_EQ(m.state(), UpgradeState::Syncing);
    }
    EXPECT_EQ(m.handle(headset(opcode::ERROR_WARN_IND, {0x00, 0x23})),
              (Acts{vmu(0x1F, {0x00, 0x23}), fail(UpgradeFailure::device_error(0x23))}));
}

TEST(UpgradeMachine, Confirmations) {
    // Battery low: proceeding syncs again, declining aborts.
    UpgradeMachine m(0x01020304, 10);
    start_at(m, 0);
    // Code 0x21 asks about low battery; a confirmation of another kind is ignored and leaves the
    // question pending.
    EXPECT_EQ(m.handle(headset(opcode::ERROR_WARN_IND, {0x00, 0x21})),
              (Acts{vmu(0x1F, {0x00, 0x21}), Action::AskConfirm{ConfirmKind::BatteryLow}}));
    EXPECT_TRUE(m.handle(UpgradeEvent::Confirm{ConfirmKind::Commit, true}).empty());
    EXPECT_EQ(m.pending(), ConfirmKind::BatteryLow);
    // Proceeding resends the sync request, with id 0x01020304 least-significant byte first; a
    // second answer finds nothing pending.
    EXPECT_EQ(m.handle(UpgradeEvent::Confirm{ConfirmKind::BatteryLow, true}),
              (Acts{vmu(0x13, {4, 3, 2, 1})}));
    EXPECT_TRUE(m.handle(UpgradeEvent::Confirm{ConfirmKind::BatteryLow, true}).empty());

    // A different file: declining fails at once without an abort request.
    UpgradeMachine d(1, 10);
    start_at(d, 0);
    // Code 0x81 raises the WarningFileDifferent question.
    d.handle(headset(opcode::ERROR_WARN_IND, {0x00, 0x81}));
    EXPECT_EQ(d.handle(UpgradeEvent::Confirm{ConfirmKind::WarningFileDifferent, false}),
              (Acts{fail(UpgradeFailure::user_aborted())}));

    // Accepting it aborts and starts over on the abort confirmation.
    UpgradeMachine a(1, 10);
    start_at(a, 0);
    a.handle(headset(opcode::ERROR_WARN_IND, {0x00, 0x81}));
    EXPECT_EQ(a.handle(UpgradeEvent::Confirm{ConfirmKind::WarningFileDifferent, true}),
              (Acts{vmu(0x07)}));
    // The single action is the start packet that begins a new sync.
    EXPECT_EQ(a.handle(headset(opcode::ABORT_CFM)).size(), 1U);
    EXPECT_EQ(a.state(), UpgradeState::Syncing);

    // Declining the question at each resume point aborts.
    for (std::uint8_t point : {2, 3, 4}) {
        UpgradeMachine r(1, 10);
        start_at(r, point);
        const auto kind = *r.pending();
        EXPECT_EQ(r.handle(UpgradeEvent::Confirm{kind, false}), (Acts{vmu(0x07)}));
        EXPECT_EQ(r.handle(headset(opcode::ABORT_CFM)),
                  (Acts{fail(UpgradeFailure::user_aborted())}));
    }
}

TEST(UpgradeMachine, UserAbortInEveryState) {
    // Each setup reaches one state. A user abort must then send opcode 0x07, clear any pending
    // question and act only on ABORT_CFM.
    struct Case {
        const char* what;
        void (*setup)(UpgradeMachine&);
        UpgradeState state;
    };
    // Resume points 1, 3 and 5 lead straight to Validating, AwaitingConfirm and Committing.
    const Case cases[] = {
        {"idle", [](UpgradeMachine&) {}, UpgradeState::Idle},
        {"syncing", [](UpgradeMachine& m) { m.handle(UpgradeEvent::Start{}); },
         UpgradeState::Syncing},
        {"transferring", [](UpgradeMachine& m) { start_at(m, 0); }, UpgradeState::Transferring},
        {"validating", [](UpgradeMachine& m) { start_at(m, 1); }, UpgradeState::Validating},
        {"awaiting confirm", [](UpgradeMachine& m) { start_at(m, 3); },
         UpgradeState::AwaitingConfirm},
        {"committing", [](UpgradeMachine& m) { start_at(m, 5); }, UpgradeState::Committing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpgradeMachine m(1, 10);
        m.set_total_len(100);
        c.setup(m);
        ASSERT_EQ(m.state(), c.state);
        EXPECT_EQ(m.handle(UpgradeEvent::UserAbort{}), (Acts{vmu(0x07)}));
        EXPECT_EQ(m.state(), UpgradeState::Aborting);
        EXPECT_EQ(m.pending(), std::nullopt);
        // While aborting, everything but the abort confirmation is dropped.
        EXPECT_TRUE(m.handle(UpgradeEvent::Chunk{false, {1}}).empty());
        EXPECT_TRUE(m.handle(UpgradeEvent::Timer{0}).empty());
        EXPECT_TRUE(m.handle(UpgradeEvent::UserAbort{}).empty());
        EXPECT_TRUE(m.handle(reply(0x0107)).empty());
        EXPECT_EQ(m.handle(headset(opcode::ABORT_CFM)),
                  (Acts{fail(UpgradeFailure::user_aborted())}));
        EXPECT_EQ(m.state(), UpgradeState::Done);
    }

    // A user abort while a restart is planned cancels the restart.
    UpgradeMachine m(1, 10);
    start_at(m, 0);
    // The 0x23 warning has already sent an abort request, so the user abort sends nothing more; it
    // only turns the outcome of ABORT_CFM into a user-aborted failure.
    m.handle(headset(opcode::ERROR_WARN_IND, {0x00, 0x23}));
    EXPECT_TRUE(m.handle(UpgradeEvent::UserAbort{}).empty());
    EXPECT_EQ(m.handle(headset(opcode::ABORT_CFM)), (Acts{fail(UpgradeFailure::user_aborted())}));
    // A packet that is not a VMU event fails even while aborting.
    UpgradeMachine n(1, 10);
    n.handle(UpgradeEvent::UserAbort{});
    EXPECT_EQ(n.handle(UpgradeEvent::Packet{GaiaPacket{{}, 0x001D, 0x0A80}}),
              (Acts{fail(UpgradeFailure::protocol("not a VMU event"))}));
}

}  // namespace
}  // namespace tovra::protocol::vmu
