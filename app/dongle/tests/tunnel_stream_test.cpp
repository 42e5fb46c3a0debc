// The batched stream of an LE tunnel session against the simulator's STREAM_V2: the opt-in and
// its refusals, batches with parents in flight, recovery after silence, the rules that end the
// session, the cancel before an abort, the guard of an abandoned operation, and the lease stored
// over another.

#include <vector>

#include "dongle/tunnel/connector.hpp"
#include "dongle/tunnel_book.hpp"
#include "dongle/tunnel_stream/stream.hpp"
#include "tovra/headset_sim/headset.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/protocol/upgrade.hpp"
#include "tunnel_rig.hpp"

namespace tovra_app_lib::dongle::tunnel::testing {
namespace stream_tests {

namespace req = payload::request;
namespace hs = tovra::headset_sim;
namespace proto = tovra::protocol;
namespace vmu = tovra::protocol::vmu;
using Kind = TransportError::Kind;
using Bytes = std::vector<std::uint8_t>;

// Drives a TunnelConnector against TunnelRig's simulated dongle, which has a simulated headset
// attached, and then exercises the TunnelStream taken from the resulting TunnelTransport. The
// StreamTest constructor sets the dongle's core, target, link-up parameters and lease grants. Each
// test then calls open() with a sim::StreamSetup, enable() for the opt-in, begin() or send_batch()
// for a batch, and settle() to wait for receipts. It checks the simulator's stream_stats() and the
// captured log records afterwards. The order is fixed: open before enable, and enable before
// begin_batch. open() takes the upgrade lease itself unless told not to. StreamFault runs one
// parameterised body for each rule that ends the session.
const wire::Mac headset_mac{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};

// Builds a BR/EDR-encoded frame from a VMU control packet. command_id is overwritten after
// wrap_control, so a test can put upgrade bytes under another command, as the classify case with
// 0x0C03 does.
Bytes vmu_frame(std::uint8_t opcode, Bytes data, std::uint16_t command = vmu::UPGRADE_CONTROL) {
    auto packet = vmu::wrap_control(vmu::VmuPacket{opcode, std::move(data)});
    packet.command_id = command;
    return proto::encode_bredr(packet, false);
}

// An upgrade DATA frame carrying `image` bytes after its more-data flag.
Bytes data_frame(std::size_t image, bool last = false) {
    // The leading flag byte is 1 only when `last` is set. The image bytes follow as 0, 1, …, 199,
    // 0, 1, … so any length can be built.
    Bytes data{static_cast<std::uint8_t>(last ? 1 : 0)};
    for (std::size_t i = 0; i < image; ++i) data.push_back(static_cast<std::uint8_t>(i % 200));
    // Opcode 0x04 is the one classify reports as DataParent. The image count is the data length
    // minus the flag byte.
    return vmu_frame(0x04, std::move(data));
}

// DataParent needs opcode 0x04 under UPGRADE_CONTROL with at least the flag byte. data_frame(968)
// carries 969 data bytes and counts as 968. A 0x04 with no bytes at all, another upgrade opcode,
// another command id, or bytes that do not decode all give the default FrameClass.
TEST(StreamClassify, FramesByWhatTheyCarry) {
    const struct {
        const char* what;
        Bytes frame;
        FrameClass expected;
    } cases[] = {
        {"data", data_frame(968), {FrameClass::Kind::DataParent, 968}},
        {"data with the flag only", data_frame(0), {FrameClass::Kind::DataParent, 0}},
        {"data without data", vmu_frame(0x04, {}), {}},
        {"abort", vmu_frame(0x07, {}), {FrameClass::Kind::Abort, 0}},
        {"another upgrade message", vmu_frame(0x0B, {1, 2}), {}},
        {"another command with VMU bytes", vmu_frame(0x04, {0, 1, 2}, 0x0C03), {}},
        {"no frame", Bytes{0x01, 0x02, 0x03}, {}},
    };
    // SCOPED_TRACE labels any failure with the case's `what`, because every case shares one
    // EXPECT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(classify(c.frame), c.expected);
    }
}

class StreamTest : public TunnelRig {
  protected:
    StreamTest() {
        // The dongle offers the target with upgrade set. It has seven leases to grant, and the
        // headset sits behind it. The waits for the link-up and the transport's accept are long,
        // so only the checks under test decide the outcome.
        dongle.set_core({.caps = 0x003F, .open_ticket = 0x77});
        dongle.set_target({.offered = 1,
                           .identity_kind = 1,
                           .peer = headset_mac,
                           .route = 2,
                           .ready = 1,
                           .reason = 0,
                           .upgrade = 1,
                           .ticket = 0x55});
        dongle.set_link_up({.frame_limit = 1024, .grant_end = 64, .stream_param = 300});
        dongle.grant_leases(7);
        dongle.attach_device(headset);
        timings.link = quick();
        timings.link_up_wait = 10s;
        timings.transport.accept_wait = 10s;
    }

    // Opens the LE session and takes the upgrade lease on its link.
    void open(sim::StreamSetup setup = {}, bool lease = true) {
        // The stream setup must reach the simulator before connect(), so the session's first
        // exchanges already follow it. Each call replaces transport, inbound and stream, which
        // lets one test reopen in a loop.
        dongle.set_stream(std::move(setup));
        auto connector =
            std::make_shared<TunnelConnector>(runtime, sim_opener, peers, book, timings);
        auto link = run(connector->connect("dongle:" + id.to_string(), false));
        // An ASSERT inside this void helper returns only from open(). The calling test keeps
        // running with whatever transport and stream were assigned.
        ASSERT_TRUE(link.has_value()) << link.error().message();
        transport = std::dynamic_pointer_cast<TunnelTransport>(link->transport);
        inbound = std::move(link->inbound);
        stream = std::dynamic_pointer_cast<TunnelStream>(transport->stream());
        ASSERT_TRUE(stream);
        // With `lease` false no upgrade lease is held on the link, which
        // AnOptInNeedsThisLinksLease relies on to see the opt-in refused.
        if (lease) {
            auto taken = run(begin_lease(book->open_link(id)));
            ASSERT_TRUE(taken.has_value());
        }
    }
    // The default max_rx of 1000 is the one for which the first test expects 968 back.
    transport::Result<std::uint32_t> enable(std::uint32_t max_rx = 1000) {
        return run(stream->enable(max_rx));
    }
    transport::Result<> begin(std::uint32_t planned) { return run(stream->begin_batch(planned)); }
    transport::Result<> send(const Bytes& frame) { return run(transport->send(frame)); }
    transport::Result<> settle() { return run(stream->settle()); }
    // Sends `parents` parents of `each` image bytes in one batch.
    void send_batch(std::size_t parents, std::size_t each) {
        // The batch is planned as parents × each image bytes. send_batch(7, 968) plans 6776, the
        // `bytes` the "batch complete" record reports. Only the last frame carries flag 1.
        ASSERT_TRUE(begin(static_cast<std::uint32_t>(parents * each)).has_value());
        for (std::size_t i = 0; i < parents; ++i) {
            auto sent = send(data_frame(each, i + 1 == parents));
            ASSERT_TRUE(sent.has_value()) << sent.error().message();
        }
    }
    // The session ended with the batch's warning "{what}; closing the session" and `detail`.
    void expect_fault(std::string_view what, std::string_view detail) {
        // Waits for the session to end, then requires exactly one warning with the given text and
        // compares its `detail` field.
        ASSERT_TRUE(wait_until([&] { return stream->session()->is_ended(); }));
        const auto warned =
            log.matching("dongle stream: " + std::string(what) + "; closing the session");
        ASSERT_EQ(warned.size(), 1u) << what;
        EXPECT_EQ(warned[0].field("detail"), std::string(detail));
    }
    sim::StreamStats stats() const { return dongle.stream_stats(); }

    std::shared_ptr<hs::Device> headset = std::make_shared<hs::Device>(hs::Profile::hqz703());
    std::shared_ptr<SimOpener> sim_opener = std::make_shared<SimOpener>(opener);
    std::shared_ptr<FixedPeer> peers = std::make_shared<FixedPeer>();
    std::shared_ptr<TunnelBook> book = std::make_shared<TunnelBook>(runtime);
    ConnectorTimings timings;
    std::shared_ptr<TunnelTransport> transport;
    std::optional<transport::Inbound> inbound;
    std::shared_ptr<TunnelStream> stream;
};

// A begin_batch before any enable is refused with connect_failed. A second enable with the same
// max_rx answers the same 968 without a second opt-in reaching the simulator. Then two full
// batches each settle back to nothing unaccepted.
TEST_F(StreamTest, OptInOnceAndBatchesWithParentsInFlight) {
    sim::StreamSetup setup;
    setup.gather = 3;  // receipts in threes: parents are in flight together
    open(setup);
    EXPECT_EQ(run(stream->begin_batch(100)),
              std::unexpected(TransportError::connect_failed(
                  "dongle tunnel: STREAM_V2 needs a fresh MAX_RX on this link first")));
    EXPECT_EQ(enable(), 968u);
    EXPECT_EQ(enable(), 968u);
    EXPECT_EQ(stats().opt_ins, 1u);
    EXPECT_EQ(stream->unaccepted(), 0u);

    for (int batch = 0; batch < 2; ++batch) {
        send_batch(7, 968);
        // Each batch is settled before the next begins, so unaccepted is back at 0 between them
        // and the second batch starts clean.
        ASSERT_TRUE(settle().has_value());
        EXPECT_EQ(stream->unaccepted(), 0u);
    }
    // A plain frame after the batches goes on from the parents' fragment counters.
    ASSERT_TRUE(send(vmu_frame(0x0B, {1, 2})).has_value());

    const auto s = stats();
    // The streamed s.violations[0] is only evaluated when the expectation fails, which is when the
    // list is non-empty.
    EXPECT_TRUE(s.violations.empty()) << s.violations[0];
    EXPECT_EQ(s.batches_done, 2u);
    EXPECT_EQ(s.parents, 14u);
    EXPECT_GE(s.max_in_flight, 3u);
    // STATUS is the recovery request. The count stays 0 because receipts kept coming.
    EXPECT_EQ(s.statuses, 0u);  // news flowed: no recovery asked
    const auto completed = log.matching("dongle stream: batch complete");
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1].field("batch"), "2");
    // 6776 is 7 parents × 968 bytes for the second batch alone, so the byte count restarts with
    // each batch.
    EXPECT_EQ(completed[1].field("bytes"), "6776");
    EXPECT_EQ(completed[1].field("parents"), "7");
    EXPECT_GE(std::stoi(completed[1].field("max_in_flight").value_or("0")), 3);
    EXPECT_FALSE(stream->session()->is_ended());
}

// With receipts gathered in fours, three 500-byte parents stay unreceipted: 3 × 500 = 1500. The
// fourth completes the group, and settle leaves 0.
TEST_F(StreamTest, UnacceptedCountsWhatIsSentAndNotReceipted) {
    sim::StreamSetup setup;
    setup.gather = 4;
    open(setup);
    ASSERT_TRUE(enable().has_value());
    ASSERT_TRUE(begin(4 * 500).has_value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(data_frame(500)).has_value());
    EXPECT_EQ(stream->unaccepted(), 1500u);
    ASSERT_TRUE(send(data_frame(500, true)).has_value());
    ASSERT_TRUE(settle().has_value());
    EXPECT_EQ(stream->unaccepted(), 0u);
}

// The deadline limit is 15000 ms: 15001 is refused. A native PDU of 196 fits max_rx 200, while 197
// exceeds the 196 limit on that link. Native 252 is turned down by the dongle. Only the 197 case
// ends the session. The other refusals leave it open.
TEST_F(StreamTest, OptInRefusals) {
    struct Case {
        const char* what;
        std::uint16_t deadline_ms;
        std::uint16_t native;
        std::uint32_t max_rx;
        std::optional<TransportError> refused;  // none: accepted
        bool ends_session;
    };
    const Case cases[] = {
        {"deadline 15000", 15000, 250, 1000, std::nullopt, false},
        {"deadline 15001", 15001, 250, 1000,
         TransportError::refused("STREAM_V2 remote deadline 15001 ms",
                                 "dongle_upgrade_unsupported"),
         false},
        {"native 196 within max RX 200", 2000, 196, 200, std::nullopt, false},
        {"native 197 over max RX 200", 2000, 197, 200,
         TransportError::send_failed("dongle stream: native PDU over the link limits: 197 > 196"),
         true},
        {"native 252", 2000, 252, 1000,
         TransportError::refused("STREAM_V2 opt-in: STREAM_ENABLE_LIMITS",
                                 "dongle_upgrade_unsupported"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::StreamSetup setup;
        setup.deadline_ms = c.deadline_ms;
        setup.native = c.native;
        open(setup);
        // Every case reopens with its own setup. The disconnect that follows each case clears the
        // way for the next open.
        const auto answered = enable(c.max_rx);
        if (c.refused) {
            EXPECT_EQ(answered, std::unexpected(*c.refused));
        } else {
            EXPECT_TRUE(answered.has_value());
        }
        EXPECT_EQ(stream->session()->is_ended(), c.ends_session);
        (void)run(transport->disconnect());
    }
}

// Without this link's lease, enable is refused before anything is sent. It is still refused after
// the simulator stops checking leases and holds a lease for another holder. opt_ins stays 0, and
// the refusal does not end the session.
TEST_F(StreamTest, AnOptInNeedsThisLinksLease) {
    open({}, false);
    const auto no_lease =
        std::unexpected(TransportError::send_failed("dongle stream: no active upgrade lease"));
    EXPECT_EQ(enable(), no_lease);
    sim::StreamSetup setup;
    setup.check_lease = false;
    dongle.set_stream(setup);
    dongle.set_lease({.state = 2, .lease_id = 9, .holder = 0x1234});
    EXPECT_EQ(enable(), no_lease);
    EXPECT_EQ(stats().opt_ins, 0u);
    EXPECT_FALSE(stream->session()->is_ended());
}

TEST_F(StreamTest, ASilentDongleIsAskedForStatusOncePerSilence) {
    // With receipts, CAPACITY and BATCH_DONE all withheld, only the 200 ms silence triggers a
    // STATUS. Exactly one is sent for this one silence.
    timings.stream.silence = 200ms;
    sim::StreamSetup setup;
    setup.receipt = sim::Receipt::Withheld;
    setup.capacity = false;
    setup.done = false;
    open(setup);
    ASSERT_TRUE(enable().has_value());
    send_batch(2, 900);
    // Nothing comes; the STATUS after the silence finds both parents accepted.
    ASSERT_TRUE(settle().has_value());
    EXPECT_EQ(stats().statuses, 1u);
    EXPECT_EQ(log.matching("dongle stream: recovered from STATUS").size(), 1u);
    EXPECT_EQ(stream->unaccepted(), 0u);
}

// Each rule that finds the books inconsistent ends the session with its own texts.
struct FaultCase {
    const char* what;
    std::function<void(sim::StreamSetup&, sim::TunnelDongle&)> setup;
    std::string warning;
    std::string detail;
    bool settle = false;  // a waiter is what finds this one out
    // The receipt deadline shrunk to 100 ms (the dongle announces 0) and one parent sent, so no
    // other rule can see the late parent first.
    bool short_deadline = false;
};

class StreamFault : public StreamTest, public ::testing::WithParamInterface<FaultCase> {};

// Three 400-byte parents are sent, the third flagged last, or a single one for short_deadline
// cases. The send loop stops at the first refused frame, since a session ended mid-batch refuses
// further sends. Afterwards any send returns closed_err().
TEST_P(StreamFault, EndsTheSession) {
    const auto& c = GetParam();
    timings.stream.silence = 200ms;
    if (c.short_deadline) {
        // Shrinking the margin makes the 600 ms late receipt arrive after the parent's deadline.
        timings.stream.receipt_margin = 100ms;
    }
    sim::StreamSetup setup;
    c.setup(setup, dongle);
    open(setup);
    ASSERT_TRUE(enable().has_value());
    ASSERT_TRUE(begin(3 * 400).has_value());
    const int parents = c.short_deadline ? 1 : 3;
    for (int i = 0; i < parents; ++i) {
        if (!send(data_frame(400, i == 2))) break;
    }
    if (c.settle) {
        // For cases with `settle` set, the fault is found by a waiter, so settle itself must
        // report failure.
        EXPECT_FALSE(settle().has_value());
    }
    expect_fault(c.warning, c.detail);
    EXPECT_EQ(send(data_frame(400)), std::unexpected(closed_err()));
}

// The name generator keeps only alphanumerics, so "late receipt" becomes "latereceipt". The `what`
// strings must stay distinct after this stripping, or gtest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(
    Rules, StreamFault,
    ::testing::Values(FaultCase{"late receipt",
                                [](sim::StreamSetup& s, sim::TunnelDongle&) {
                                    // The dongle announces a deadline of 0, and receipts come 600
                                    // ms late.
                                    s.deadline_ms = 0;
                                    s.receipt = sim::Receipt::Late;
                                    s.late = 600ms;
                                },
                                "receipt after the parent's deadline", "1", false, true},
                      FaultCase{"receipt out of order",
                                [](sim::StreamSetup&, sim::TunnelDongle& d) {
                                    // The first parent's receipt comes after the second's.
                                    d.script_receipt(1, sim::Receipt::OutOfOrder);
                                },
                                "TX_ACCEPTED out of order", "FIFO_RECEIPT_MISMATCH"},
                      FaultCase{"stale CAPACITY",
                                [](sim::StreamSetup& s, sim::TunnelDongle&) {
                                    // A grant equal to the accepted parent count is refused as
                                    // STALE_GRANT.
                                    s.edit_capacity = [](wire::Capacity& e) {
                                        e.parent_grant = e.accepted_parent;
                                    };
                                },
                                "CAPACITY refused", "STALE_GRANT"},
                      FaultCase{"CAPACITY ahead",
                                [](sim::StreamSetup& s, sim::TunnelDongle&) {
                                    s.edit_capacity = [](wire::Capacity& e) {
                                        // Moving next_hid and hid_grant 1000 beyond what the
                                        // stream has sent is refused as DEVICE_COUNTER_AHEAD.
                                        e.next_hid += 1000;
                                        e.hid_grant += 1000;
                                    };
                                },
                                "CAPACITY refused", "DEVICE_COUNTER_AHEAD"},
                      FaultCase{"BATCH_DONE of another scope",
                                [](sim::StreamSetup& s, sim::TunnelDongle&) {
                                    // The BATCH_DONE names an owner one above the session's, which
                                    // does not match its scope.
                                    s.edit_done = [](wire::BatchDone& e) { e.owner += 1; };
                                },
                                "BATCH_DONE of another scope", "SCOPE_MISMATCH"},
                      FaultCase{"state 4 without a cancel",
                                [](sim::StreamSetup& s, sim::TunnelDongle&) {
                                    // Everything else is withheld, so the only news is the STATUS
                                    // after the silence. It reports state 4 although no cancel was
                                    // sent.
                                    s.receipt = sim::Receipt::Withheld;
                                    s.capacity = false;
                                    s.done = false;
                                    s.status_state = 4;
                                },
                                "batch state", "BATCH_FAILED (state 4)", true}),
    [](const ::testing::TestParamInfo<FaultCase>& param) {
        std::string name;
        for (char ch : std::string(param.param.what)) {
            if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
        }
        return name;
    });

// An injected CAPACITY whose revision is one below the ledger's must change nothing, although it
// offers a parent grant of 50 and 100 more HID fragments. `done` is false, so the batch stays open
// while this happens.
TEST_F(StreamTest, ALowerRevisionCapacityChangesNoGrant) {
    sim::StreamSetup setup;
    setup.done = false;
    open(setup);
    ASSERT_TRUE(enable().has_value());
    ASSERT_TRUE(begin(2 * 400).has_value());
    ASSERT_TRUE(send(data_frame(400)).has_value());
    // Reads the ledger under the batch lock. It dereferences the run, which exists after begin and
    // one send.
    auto grants = [&] {
        auto state = stream->session()->batch.lock();
        const auto& l = (*state)->run->ledger;
        return std::tuple{l.revision(), l.parent_grant(), l.hid_grant()};
    };
    // Waits until the ledger has taken a CAPACITY, so that revision − 1 is an earlier revision the
    // stream has seen.
    ASSERT_TRUE(wait_until([&] { return std::get<0>(grants()) >= 1; }));
    const auto before = grants();
    const auto view = dongle.stream();
    // The bump count is read before the injection. The wait below then proves the session
    // published a change after the stale CAPACITY went in.
    const auto bumps = stream->session()->subscribe().borrow();
    dongle.event(*dongle.session_ticket(), wire::capacity({.owner = view.owner,
                                                           .lease = view.lease,
                                                           .batch = view.batch,
                                                           .accepted_parent = 1,
                                                           .parent_grant = 50,
                                                           .next_hid = view.next_hid,
                                                           .hid_grant = view.hid_grant + 100,
                                                           .revision = std::get<0>(before) - 1,
                                                           .slots = 4}));
    ASSERT_TRUE(wait_until([&] { return stream->session()->subscribe().borrow() > bumps; }));
    EXPECT_EQ(grants(), before);
    EXPECT_FALSE(stream->session()->is_ended());
}

TEST_F(StreamTest, AFrameRefusedForLackOfGrantIsSplitOnceMoreAfterTheTxPage) {
    sim::StreamSetup setup;
    // The opt-in grants no fragment beyond those already taken; the TX page knows better.
    setup.edit_opt_in = [](wire::EnableReply& r) { r.hid_grant = r.next_hid - 1; };
    open(setup);
    ASSERT_TRUE(enable().has_value());
    const auto pages = dongle.status_reads(payload::page::TX);
    ASSERT_TRUE(send(vmu_frame(0x0B, {1, 2})).has_value());
    EXPECT_EQ(dongle.status_reads(payload::page::TX), pages + 1);
    EXPECT_FALSE(stream->session()->is_ended());
}

TEST_F(StreamTest, AnAbortDuringARunCancelsItFirst) {
    sim::StreamSetup setup;
    // A gather of 10 keeps both parents unreceipted when the abort arrives.
    setup.gather = 10;
    open(setup);
    ASSERT_TRUE(enable().has_value());
    ASSERT_TRUE(begin(4 * 400).has_value());
    ASSERT_TRUE(send(data_frame(400)).has_value());
    ASSERT_TRUE(send(data_frame(400)).has_value());
    EXPECT_GT(stream->unaccepted(), 0u);

    // The headset's inbox is cleared first, so the later non-empty check sees only the abort.
    headset->clear_received();
    // An abort frame (0x07) sent mid-run makes the simulator count one cancel and one cancelled
    // batch, with no rule broken. The run is dropped, and the session stays open.
    ASSERT_TRUE(send(vmu_frame(0x07, {})).has_value());
    const auto s = stats();
    EXPECT_EQ(s.cancels, 1u);
    EXPECT_EQ(s.batches_cancelled, 1u);
    EXPECT_TRUE(s.violations.empty()) << s.violations[0];
    EXPECT_EQ(log.matching("dongle stream: batch cancelled").size(), 1u);
    // The abort went plainly after the drain, and the run is gone.
    ASSERT_TRUE(wait_until([&] { return !headset->received().empty(); }));
    EXPECT_EQ(stream->unaccepted(), 0u);
    EXPECT_FALSE(stream->session()->is_ended());
}

TEST_F(StreamTest, ACancelThatNeverDrainsEndsTheSession) {
    // The dongle never drains the cancel. After the 300 ms drain wait the abort's send fails,
    // naming batch 1, and the session ends.
    timings.transport.cancel_drain = 300ms;
    sim::StreamSetup setup;
    setup.gather = 10;
    setup.cancel = sim::Cancel::Never;
    open(setup);
    ASSERT_TRUE(enable().has_value());
    ASSERT_TRUE(begin(4 * 400).has_value());
    ASSERT_TRUE(send(data_frame(400)).has_value());
    EXPECT_EQ(send(vmu_frame(0x07, {})), std::unexpected(TransportError::send_failed(
                                             "dongle stream: CANCEL did not drain: batch 1")));
    EXPECT_TRUE(stream->session()->is_ended());
}

TEST_F(StreamTest, AnAbandonedBeginEndsTheSession) {
    open();
    ASSERT_TRUE(enable().has_value());
    // While the simulator holds its answer, the 200 ms timeout drops begin_batch half-way. The
    // session must close itself rather than stay in an unknown state. drop_held releases what the
    // simulator kept.
    dongle.hold(1);
    auto abandoned = run(rt::timeout(200ms, stream->begin_batch(1000)));
    EXPECT_FALSE(abandoned.has_value());
    ASSERT_TRUE(wait_until([&] { return stream->session()->is_ended(); }));
    EXPECT_EQ(log.matching("dongle stream: an operation was dropped half-way; closing the session")
                  .size(),
              1u);
    dongle.drop_held();
}

TEST_F(StreamTest, ALeaseStoredOverAnotherStopsItsHeartbeat) {
    // A book with 50 ms heartbeats replaces the fixture's before open(), so the connector uses it.
    // It is granted one more lease.
    auto lease_book = std::make_shared<TunnelBook>(
        runtime, LeaseTimings{.heartbeat_every = 50ms, .completion_wait = 1s});
    book = lease_book;
    dongle.grant_leases(1);
    open({}, false);
    auto link = book->open_link(id);
    const auto first = run(begin_lease(link));
    ASSERT_EQ(first, 1u);
    // Storing lease 2 over lease 1 must stop lease 1's heartbeat. Lease 1's count is frozen once
    // lease 2 has beaten twice, and must still hold while lease 2 reaches six beats, about 200 ms
    // more.
    book->store_lease(id, UpgradeLease::make(link, *first));
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(1) >= 2; }));
    const auto second = run(begin_lease(link));
    ASSERT_EQ(second, 2u);
    book->store_lease(id, UpgradeLease::make(link, *second));
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(2) >= 2; }));
    const auto beats = dongle.heartbeats(1);  // a beat on its way at the swap has landed
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(2) >= 6; }));
    EXPECT_EQ(dongle.heartbeats(1), beats);
}

}  // namespace stream_tests
}  // namespace tovra_app_lib::dongle::tunnel::testing
