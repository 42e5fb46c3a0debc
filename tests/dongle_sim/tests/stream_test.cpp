// The simulated dongle's STREAM_V2, driven as the host drives it: reports through the simulator's
// HID seam, built and read by libs/dongle-protocol, the batch kept in the library's StreamLedger,
// and a headset simulator behind the dongle that receives the image as native upgrade PDUs.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <numeric>

#include "tovra/dongle_protocol/stream2.hpp"
#include "tovra/dongle_protocol/tunnel2.hpp"
#include "tovra/dongle_protocol/tunnel2_payload.hpp"
#include "tovra/dongle_sim/tunnel.hpp"
#include "tovra/headset_sim/headset.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/upgrade.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra::dongle_sim {
namespace {

namespace t2 = dongle_protocol::tunnel2;
namespace tp = dongle_protocol::tunnel2_payload;
namespace s2 = dongle_protocol::stream2;
namespace vmu = protocol::vmu;
using test_support::wait_until;
using namespace std::chrono_literals;

// The nonce that opens the session and holds the lease; any other nonce is refused, as
// OptInAnswersAsSet shows with NONCE + 1.
constexpr std::uint64_t NONCE = 0xA1B2C3D4E5F60718;
// Given to the dongle as its open ticket and paired with the boot pair in identity.
constexpr std::uint32_t TICKET = 0x77;
constexpr dongle_protocol::Address HEADSET{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};

// Bytes 3, 4, 5 and so on, wrapping after 255, so that misplaced or dropped bytes show up when the
// headset's image is compared.
Bytes counting(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{3});
    return b;
}

// One upgrade DATA frame as the host writes it: the more-data flag, then image bytes.
Bytes data_frame(std::span<const std::uint8_t> image, bool last) {
    // The first DATA byte is 1 only for the last frame.
    vmu::VmuPacket p{vmu::opcode::DATA, {static_cast<std::uint8_t>(last ? 1 : 0)}};
    p.data.insert(p.data.end(), image.begin(), image.end());
    return protocol::encode_bredr(vmu::wrap_control(p), false);
}

// Each test gets a fresh simulator, a tunnel dongle with a headset attached, and the host's own
// HID handle on the Tunnel collection. Members are declared before the constructor body runs, and
// the dongle needs simulator and handle, so their order matters.
class StreamRig : public ::testing::Test {
  protected:
    StreamRig() {
        dongle.attach_device(headset);
        // Lease 7 is the lease id every stream request below names.
        dongle.grant_leases(7);
        dongle.set_core({.caps = 0x0037, .open_ticket = TICKET});
        auto api_or = simulator.new_context();
        EXPECT_TRUE(api_or.has_value());
        api = std::move(*api_or);
        EXPECT_TRUE(api->refresh().has_value());
        auto device = api->open_path(*simulator.path(handle, Collection::Tunnel));
        EXPECT_TRUE(device.has_value());
        host = std::move(*device);
    }
    // Stops the headset simulator before the members are torn down.
    ~StreamRig() override { headset->stop(); }

    void write(const t2::Report& r) {
        const auto bytes = t2::encode(t2::Direction::HostToDongle, r);
        ASSERT_TRUE(host->write(bytes).has_value());
    }

    // The first inbound report that `want` accepts; the others are kept for later calls.
    template <class Want>
    std::optional<t2::Report> take(Want want) {
        for (auto it = inbound.begin(); it != inbound.end(); ++it) {
            if (want(*it)) {
                auto r = std::move(*it);
                inbound.erase(it);
                return r;
            }
        }
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::array<std::uint8_t, 63> buffer{};
        while (std::chrono::steady_clock::now() < end) {
            auto n = host->read_timeout(buffer, 50);
            // A failed read and an empty read are both simply retried until the deadline.
            if (!n || *n == 0) {
                continue;
            }
            auto r = t2::decode(t2::Direction::DongleToHost, std::span(buffer).first(*n));
            EXPECT_TRUE(r.has_value());
            if (!r) {
                continue;
            }
            if (want(*r)) {
                return std::move(*r);
            }
            inbound.push_back(std::move(*r));
        }
        return std::nullopt;
    }

    Bytes event(std::uint8_t code) {
        auto r = take([&](const t2::Report& in) {
            return in.kind == t2::KIND_EVENT && !in.payload.empty() && in.payload[0] == code;
        });
        EXPECT_TRUE(r.has_value()) << "no event " << int(code);
        return r ? r->payload : Bytes{};
    }

    Bytes control(const Bytes& payload) {
        // Each request gets a fresh counter, and its reply is matched by kind and counter rather
        // than by arrival order.
        const std::uint32_t counter = next_request++;
        write({payload, counter, identity, t2::KIND_CONTROL, 0, 0});
        auto r = take([&](const t2::Report& in) {
            return in.kind == t2::KIND_CONTROL && in.counter == counter;
        });
        EXPECT_TRUE(r.has_value()) << "no reply to request " << counter;
        return r ? r->payload : Bytes{};
    }

    // OPEN on LE, LINK_UP, and the upgrade lease.
    void open() {
        // Must be set before the OPEN itself goes out, because control writes with the current
        // identity.
        identity = {dongle.boot_pair(), TICKET};
        const auto reply = tp::decode_open_reply(control(tp::open_request(NONCE, HEADSET, 2, 0)));
        ASSERT_TRUE(reply && reply->result == 0);
        const auto up = tp::decode_link_up(event(1));
        ASSERT_TRUE(up.has_value());
        EXPECT_EQ(up->stream_param, 300);
        // Fragment counters start again at 1 for the new session.
        next_hid = 1;
        const auto lease = tp::decode_reply(control(tp::nonce_request(4, NONCE)));
        ASSERT_TRUE(lease && lease->result == 0);
    }

    std::expected<s2::EnableReply, s2::StreamError> opt_in() {
        // Asks for lease 7 and a logical size of 1024, the value the dongle echoes back as
        // logical.
        return s2::parse_enable_reply(control(s2::enable_request(NONCE, 7, 1024)));
    }

    std::expected<s2::BatchReply, s2::StreamError> batch(std::uint8_t op, std::uint32_t id,
                                                         std::uint32_t value = 0) {
        // Dereferenced without a check: the tests only pass operations and values that
        // batch_request accepts.
        return s2::parse_batch_reply(control(*s2::batch_request(NONCE, 7, id, op, value)));
    }

    // Writes one parent queued in the ledger.
    s2::Parent send_parent(s2::StreamLedger& ledger, std::span<const std::uint8_t> image,
                           bool last) {
        const auto frame = data_frame(image, last);
        // The ledger numbers the parent's fragments. They must begin where the rig's own counter
        // stands, and the counter moves past the parent's last fragment once it is sent.
        auto parent = ledger.queue(frame.size(), static_cast<std::uint32_t>(image.size()));
        EXPECT_TRUE(parent.has_value());
        EXPECT_EQ(parent->first, next_hid);
        for (const auto& r : t2::fragment(frame, identity, next_hid)) {
            write(r);
        }
        next_hid = parent->last + 1;
        return *parent;
    }

    // Event code 3 carries the dongle's receipt for accepted fragments.
    std::optional<tp::TxAccepted> receipt() { return tp::decode_tx_accepted(event(3)); }

    Simulator simulator;
    // Declared before dongle, which is built on this handle.
    int handle = simulator.plug({});
    TunnelDongle dongle{simulator, handle};
    std::shared_ptr<headset_sim::Device> headset =
        std::make_shared<headset_sim::Device>(headset_sim::Profile::hqz703());
    std::unique_ptr<dongle_hid::HidApi> api;
    std::unique_ptr<dongle_hid::HidDevice> host;
    std::deque<t2::Report> inbound;
    t2::Identity identity;
    std::uint32_t next_request = 1;
    std::uint32_t next_hid = 1;
};

TEST_F(StreamRig, GoodDongleReceiptsABatchAndCarriesItAsNativePdus) {
    // Receipts wait until four parents are out, so four are in flight whatever the timing.
    dongle.set_stream({.gather = 4});
    open();
    const auto enabled = opt_in();
    ASSERT_TRUE(enabled.has_value()) << enabled.error().message();
    EXPECT_EQ(enabled->logical, 1024);
    // One native PDU, 250 bytes, is 242 image bytes plus 8 of header, as the PDU count below
    // relies on.
    EXPECT_EQ(enabled->native, 250);
    EXPECT_EQ(enabled->slots, 4);
    EXPECT_EQ(enabled->next_hid, 1U);
    EXPECT_EQ(enabled->hid_grant, 100U);  // four parents of 25 fragments
    const auto interior = s2::interior_image(enabled->logical, enabled->native);
    ASSERT_EQ(interior, 968);

    // 3972 bytes: four full 968-byte parents and a 100-byte last one.
    const Bytes image = counting(4 * 968 + 100);
    const auto planned = static_cast<std::uint32_t>(image.size());
    s2::StreamLedger ledger(NONCE, 7, 1, planned, enabled->next_hid, enabled->hid_grant,
                            enabled->slots);
    const auto begun = batch(s2::OP_BEGIN, 1, planned);
    ASSERT_TRUE(begun.has_value()) << begun.error().message();
    EXPECT_EQ(begun->state, s2::BATCH_STATE_ACTIVE);
    ledger.begin_grant(begun->parent_grant);

    auto chunk = [&](std::size_t i) {
        // chunk(4) starts at 3872, and min picks the 100 bytes that remain.
        const std::size_t at = i * 968;
        return std::span(image).subspan(at, std::min<std::size_t>(968, image.size() - at));
    };
    // All four parents are written before any receipt is read, which is what reaching
    // max_in_flight 4 needs.
    for (std::size_t i = 0; i < 4; ++i) {
        send_parent(ledger, chunk(i), false);
    }
    // A receipt retires the ledger's oldest parent. The capacity event that follows must name the
    // same owner, lease and batch, must not shrink either grant, and must not move next_hid past
    // the ledger's.
    auto apply_receipt_and_capacity = [&] {
        const auto r = receipt();
        ASSERT_TRUE(r.has_value());
        const auto done = ledger.receipt(r->first, r->accepted, r->length);
        ASSERT_TRUE(done.has_value()) << done.error().message();
        const auto cap = s2::parse_capacity(event(5));
        ASSERT_TRUE(cap.has_value()) << cap.error().message();
        ASSERT_TRUE(ledger.scope(cap->owner, cap->lease, cap->batch).has_value());
        EXPECT_GE(cap->parent_grant, ledger.parent_grant());
        EXPECT_GE(cap->hid_grant, ledger.hid_grant());
        EXPECT_LE(cap->next_hid, ledger.next_hid());
        ledger.raise_grants(cap->revision, cap->hid_grant, cap->parent_grant);
    };
    for (int i = 0; i < 4; ++i) {
        apply_receipt_and_capacity();
    }
    send_parent(ledger, chunk(4), true);
    apply_receipt_and_capacity();
    const auto done = s2::parse_done(event(6));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const auto finished = ledger.finish(*done);
    EXPECT_TRUE(finished.has_value()) << finished.error().message();

    EXPECT_TRUE(wait_until([&] { return headset->upgrade_store().image == image; }));
    const auto stats = dongle.stream_stats();
    EXPECT_EQ(stats.parents, 5U);
    EXPECT_EQ(stats.receipts, 5U);
    EXPECT_EQ(stats.max_in_flight, 4U);
    EXPECT_EQ(stats.batches_done, 1U);
    // Each 968-byte parent is four 242-byte PDUs (4 × 242 = 968), and the 100-byte last parent
    // fits in one.
    EXPECT_EQ(stats.native_pdus, 4U * 4 + 1);  // 242 image bytes beside each PDU's 8
    EXPECT_EQ(stats.largest_pdu, 250U);
    EXPECT_TRUE(stats.violations.empty()) << stats.violations.front();
    const auto view = dongle.stream();
    EXPECT_EQ(view.state, 2);
    EXPECT_EQ(view.accepted, planned);
}

TEST_F(StreamRig, OptInAnswersAsSet) {
    open();
    // Setups are applied in turn on one session, each followed by an opt-in whose error message is
    // compared.
    struct Case {
        StreamSetup setup;
        std::string error;  // empty: accepted
    };
    std::vector<Case> cases;
    cases.push_back({{.refuse_opt_in = 0x05}, "REFUSED(0x05)"});
    cases.push_back({{.native = 252}, "STREAM_ENABLE_LIMITS"});
    cases.push_back({{.slots = 0}, "STREAM_ENABLE_SHAPE"});
    cases.push_back({{.raw_opt_in = Bytes{7, 0, 1}}, "STREAM_ENABLE38"});
    cases.push_back({{.deadline_ms = 15001}, ""});
    for (auto& c : cases) {
        dongle.set_stream(c.setup);
        const auto reply = opt_in();
        EXPECT_EQ(reply ? std::string() : reply.error().message(), c.error);
    }
    // The edit changes the reply after the dongle builds it, so the host sees next_hid 2 instead
    // of 1.
    dongle.set_stream({.edit_opt_in = [](wire::EnableReply& r) { r.next_hid += 1; }});
    const auto moved = opt_in();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->next_hid, 2U);

    // A nonce that does not hold the lease is refused.
    const auto other = s2::parse_enable_reply(control(s2::enable_request(NONCE + 1, 7, 1024)));
    EXPECT_EQ(other.error(), s2::StreamError::refused(REFUSE_NO_LEASE));
    // Five cases, the edited opt-in and the refused foreign nonce: refusals are counted too.
    EXPECT_EQ(dongle.stream_stats().opt_ins, cases.size() + 2);
}

TEST_F(StreamRig, BatchRepliesInEachState) {
    open();
    ASSERT_TRUE(opt_in().has_value());
    // STATUS before any BEGIN has no batch to report.
    EXPECT_EQ(batch(s2::OP_STATUS, 1).error(), s2::StreamError::refused(REFUSE_NO_BATCH));
    ASSERT_EQ(batch(s2::OP_BEGIN, 1, 500)->state, 1);
    // Batch 1 is still open, so a second BEGIN is refused.
    EXPECT_EQ(batch(s2::OP_BEGIN, 2, 500).error(), s2::StreamError::refused(REFUSE_BUSY));
    EXPECT_EQ(batch(s2::OP_STATUS, 1)->state, 1);

    StreamSetup s;
    // Overrides only the state that STATUS reports.
    s.status_state = 4;
    dongle.set_stream(s);
    EXPECT_EQ(batch(s2::OP_STATUS, 1)->state, 4);

    // CANCEL that never drains: draining in the reply and in every STATUS after it.
    dongle.set_stream({.cancel = Cancel::Never});
    EXPECT_EQ(batch(s2::OP_CANCEL, 1)->state, 5);
    EXPECT_EQ(batch(s2::OP_STATUS, 1)->state, 5);

    // A new batch may begin only once this one is over; then CANCEL drains later.
    dongle.set_stream({.cancel = Cancel::Drain});
    // Batch 1 is still draining under the earlier Never, so the dongle stays busy.
    EXPECT_EQ(batch(s2::OP_BEGIN, 2, 500).error(), s2::StreamError::refused(REFUSE_BUSY));
    dongle.set_stream({});
    ASSERT_TRUE(opt_in().has_value());  // a fresh opt-in forgets the batch
    ASSERT_EQ(batch(s2::OP_BEGIN, 2, 500)->state, 1);
    // The reply still says draining, and BATCH_DONE with result 1 follows 10 ms later. After that,
    // STATUS reports state 4.
    dongle.set_stream({.cancel = Cancel::DoneLater, .cancel_after = 10ms});
    EXPECT_EQ(batch(s2::OP_CANCEL, 2)->state, 5);
    const auto done = s2::parse_done(event(6));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->result, 1);
    EXPECT_EQ(done->batch, 2U);
    EXPECT_EQ(batch(s2::OP_STATUS, 2)->state, 4);

    // Replies edited to another batch, and refusals by operation.
    dongle.set_stream({.refuse_status = 0x09,
                       .edit_batch = [](wire::BatchReply& r, std::uint8_t) { r.batch = 99; }});
    EXPECT_EQ(batch(s2::OP_STATUS, 2).error(), s2::StreamError::refused(0x09));
    dongle.set_stream({.edit_batch = [](wire::BatchReply& r, std::uint8_t) { r.batch = 99; }});
    EXPECT_EQ(batch(s2::OP_STATUS, 2)->batch, 99U);
    const auto stats = dongle.stream_stats();
    // Refused calls count: BEGIN was sent four times, CANCEL twice and STATUS seven times.
    EXPECT_EQ(stats.begins, 4U);
    EXPECT_EQ(stats.cancels, 2U);
    EXPECT_EQ(stats.statuses, 7U);
}

TEST_F(StreamRig, ReceiptsOutOfOrderWithheldAndRefusedParents) {
    open();
    const auto enabled = opt_in();
    ASSERT_TRUE(enabled.has_value());
    const Bytes image = counting(300);
    s2::StreamLedger ledger(NONCE, 7, 1, 300, enabled->next_hid, enabled->hid_grant, 4);
    ledger.begin_grant(batch(s2::OP_BEGIN, 1, 300)->parent_grant);
    // Parent 1's receipt is held back until after parent 2's, and parent 3 never gets one.
    dongle.script_receipt(1, Receipt::OutOfOrder);
    dongle.script_receipt(3, Receipt::Withheld);
    const auto first = send_parent(ledger, std::span(image).first(100), false);
    const auto second = send_parent(ledger, std::span(image).subspan(100, 100), false);
    // Parent 2's receipt comes first: the ledger refuses it.
    auto r = receipt();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, second.first);
    // The ledger takes receipts strictly in queue order, so parent 2's receipt arriving first is
    // rejected and not applied.
    EXPECT_EQ(ledger.receipt(r->first, r->accepted, r->length).error(),
              s2::StreamError::Kind::FIFO_RECEIPT_MISMATCH);
    r = receipt();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, first.first);
    // Applied in order from the parents' own ranges once both receipts are in.
    ASSERT_TRUE(ledger.receipt(first.first, first.last, first.len).has_value());
    ASSERT_TRUE(ledger.receipt(second.first, second.last, second.len).has_value());
    // Parent 3 is never receipted; STATUS and BATCH_DONE still count it.
    send_parent(ledger, std::span(image).subspan(200), true);
    const auto done = s2::parse_done(event(6));
    ASSERT_TRUE(done.has_value());
    const auto status = batch(s2::OP_STATUS, 1);
    // The dongle accepted all three parents, although only two were receipted.
    EXPECT_EQ(status->state, 2);
    EXPECT_EQ(status->accepted_parent, 3U);
    // Rebuilt from STATUS's counts, the ledger recovers exactly the one parent that had no
    // receipt.
    EXPECT_EQ(ledger.recover_prefix(status->accepted_parent, status->accepted)->size(), 1U);
    EXPECT_EQ(dongle.stream_stats().receipts, 2U);

    // A parent that passes the parent grant fails the batch (BATCH_DONE result 3).
    dongle.set_stream({.slots = 1, .gather = 2});
    ASSERT_TRUE(opt_in().has_value());
    ASSERT_EQ(batch(s2::OP_BEGIN, 2, 200)->parent_grant, 1U);
    for (int i = 0; i < 2; ++i) {
        for (const auto& rep :
             t2::fragment(data_frame(std::span(image).first(100), false), identity, next_hid)) {
            write(rep);
            // Keeps the counters running across both parents.
            next_hid = rep.counter + 1;
        }
    }
    const auto failed = s2::parse_done(event(6));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->result, 3);
    EXPECT_EQ(dongle.stream().state, 3);
    const auto violations = dongle.stream_stats().violations;
    ASSERT_EQ(violations.size(), 1U);
    EXPECT_EQ(violations[0], "batch 2 parent 2: beyond the parent grant 1");
}

TEST_F(StreamRig, APacedHeadsetLinkAcceptsPlainMessagesOnArrivalAndParentsOnIntake) {
    open();
    // Every delivery to the headset is delayed by 200 ms.
    dongle.set_headset_link({.latency = 200ms});
    const Bytes image = counting(100);
    const auto plain = data_frame(std::span(image).first(20), false);
    const auto sent = std::chrono::steady_clock::now();
    // A message sent outside any batch is receipted only once it has reached the headset, hence
    // the elapsed-time check.
    for (const auto& rep : t2::fragment(plain, identity, next_hid)) {
        write(rep);
        next_hid = rep.counter + 1;
    }
    const auto accepted = receipt();
    ASSERT_TRUE(accepted.has_value());
    // The receipt covers every fragment up to the last one written.
    EXPECT_EQ(accepted->accepted, next_hid - 1);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
    const Bytes first(image.begin(), image.begin() + 20);
    EXPECT_TRUE(wait_until([&] { return headset->upgrade_store().image == first; }));

    // A parent is receipted while its PDUs are still on their way.
    dongle.set_headset_link({.latency = 1h});
    const auto enabled = opt_in();
    ASSERT_TRUE(enabled.has_value());
    s2::StreamLedger ledger(NONCE, 7, 1, 100, enabled->next_hid, enabled->hid_grant, 4);
    ledger.begin_grant(batch(s2::OP_BEGIN, 1, 100)->parent_grant);
    const auto parent = send_parent(ledger, image, true);
    const auto r = receipt();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(ledger.receipt(r->first, r->accepted, r->length).has_value());
    EXPECT_EQ(r->first, parent.first);
    EXPECT_EQ(headset->upgrade_store().image, first);
}

TEST_F(StreamRig, HeadsetRebootEndsTheSessionAndTheLeLease) {
    open();
    // The lease is held after open and released to state 0 when the link goes down.
    EXPECT_EQ(dongle.lease().state, 2);
    ASSERT_TRUE(wait_until([&] { return headset->links_attached() == 1; }));
    // Made unreachable first so that the dropped link cannot be remade straight away.
    headset->set_reachable(false);
    headset->drop_link();
    const auto down = tp::decode_link_down(event(2));
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->reason, 0x13);
    EXPECT_FALSE(dongle.session_ticket().has_value());
    EXPECT_EQ(dongle.lease().state, 0);
    // While the headset is away an OPEN finds no link; once it is back, a new one is made.
    identity = {dongle.boot_pair(), TICKET + 1};
    const auto refused = tp::decode_open_reply(control(tp::open_request(NONCE, HEADSET, 2, 0)));
    ASSERT_TRUE(refused.has_value());
    // Refused with result 32 while the headset is unreachable.
    EXPECT_EQ(refused->result, 32);
    headset->set_reachable(true);
    identity = {dongle.boot_pair(), TICKET + 2};
    const auto reopened = tp::decode_open_reply(control(tp::open_request(NONCE, HEADSET, 2, 0)));
    ASSERT_TRUE(reopened && reopened->result == 0);
    // The headset sees a second link attach.
    EXPECT_TRUE(wait_until([&] { return headset->links_attached() == 2; }));
}

}  // namespace
}  // namespace tovra::dongle_sim
