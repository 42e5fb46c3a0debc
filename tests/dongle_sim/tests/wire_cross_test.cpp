// The library's builders read back by the simulator's codec, and the simulator's answers read by
// the library's decoders: two codecs written apart from the same layouts check each other.

#include <gtest/gtest.h>

#include <numeric>

#include "tovra/dongle_protocol/stream2.hpp"
#include "tovra/dongle_protocol/tunnel2.hpp"
#include "tovra/dongle_protocol/tunnel2_payload.hpp"
#include "tovra/dongle_protocol/v2.hpp"
#include "tovra/dongle_sim/wire.hpp"

namespace tovra {
namespace {

namespace sim = dongle_sim::wire;
namespace v2 = dongle_protocol::v2;
namespace t2 = dongle_protocol::tunnel2;
namespace tp = dongle_protocol::tunnel2_payload;
namespace s2 = dongle_protocol::stream2;
using Bytes = std::vector<std::uint8_t>;
using dongle_protocol::Address;

// Runs each of the library's request builders through the simulator's parsers, and each of the
// simulator's frame builders through the library's decoders, then compares every field with an
// expected struct. Control requests, tunnel report framing, tunnel request payloads, replies,
// pages, events and stream messages each have their own test. The last test feeds malformed host
// bytes to the simulator and checks its exact error strings. MAC and ADDR hold the same six bytes
// in the two sides' types, so an address written with one must read back equal to the other.
constexpr sim::Mac MAC{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
// Same bytes as MAC in the library's type; the expected structs use ADDR wherever the simulator
// builder was given MAC.
constexpr Address ADDR{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};

// Gives n bytes counting up from `from`; for example, counting(3) is {1, 2, 3}, and the count
// wraps past 255 because iota increments a uint8_t. Neighbouring bytes always differ, so a
// shifted, reordered or truncated copy shows up as a mismatch.
Bytes counting(std::size_t n, std::uint8_t from = 1) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

TEST(WireCross, ControlRequestsReadBack) {
    struct Case {
        std::uint8_t opcode;
        std::uint16_t id;
        Bytes payload;
    };
    // The cases cover an empty payload, and request ids of 1 and 0xFFFF so that both id bytes are
    // exercised. The last case uses opcode 0x7F, which is not in the named set, with a 55-byte
    // payload, so the simulator must read unnamed opcodes and longer payloads intact.
    const Case cases[] = {
        {v2::opcode::GET_INFO, 1, {}},
        {v2::opcode::SUBSCRIBE_STATUS, 0x0102, {0x01}},
        {v2::opcode::SET_MODE, 0xFFFF, {1, 0xFF}},
        {v2::opcode::SET_LOCAL_MIC_MUTE, 300, {0x01, 1}},
        {0x7F, 9, counting(55)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.opcode));
        const auto report = v2::encode_request(c.opcode, c.id, c.payload);
        ASSERT_TRUE(report);
        const auto read = sim::read_control_request(*report);
        // The simulator's errors are streamed directly as strings, while the library's errors are
        // printed through message().
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->opcode, c.opcode);
        EXPECT_EQ(read->request_id, c.id);
        EXPECT_EQ(read->payload, c.payload);
    }
}

TEST(WireCross, ControlFramesAndRecordsDecode) {
    const auto frame = sim::control_frame(v2::KIND_EVENT, v2::opcode::COMPLETION_EVENT, 0xBEEF,
                                          0x05, sim::completion_record(0x10, 3, 2, 0xCAFEF00D));
    const auto in = v2::decode_inbound(frame);
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->kind, v2::KIND_EVENT);
    EXPECT_EQ(in->opcode, v2::opcode::COMPLETION_EVENT);
    EXPECT_EQ(in->request_id, 0xBEEF);
    EXPECT_EQ(in->status, 0x05);
    // The simulator's completion_record takes four values, but the decoded Completion has five;
    // the field it does not set is expected as zero.
    EXPECT_EQ(v2::decode_completion(in->payload).value(),
              (v2::Completion{0x10, 3, 2, 0, 0xCAFEF00D}));

    sim::InfoRecord info;
    info.opaque5 = 0x55;
    info.firmware = {1, 4, 7};
    info.variant = 1;
    info.channel = 1;
    info.trust = 9;
    info.opaque12 = 0x0A0B;
    info.opaque14 = 0x0C0D;
    info.opaque16 = 0x0E;
    info.build = 0x01020304;
    info.address = MAC;
    info.commands = 0x00130417;
    info.codec_bits = 0x0000FFFF;
    info.opaque36 = 0x11223344;
    info.capabilities = 0x1C05;
    const auto i = v2::decode_info(sim::info_record(info));
    ASSERT_TRUE(i) << i.error().message();
    // The leading 2 is not a field of InfoRecord; the decoder produces it by itself, so changing
    // what it reports there breaks this comparison.
    v2::Info want_info{2,          0x55,       v2::FirmwareBytes{1, 4, 7},
                       1,          1,          9,
                       0x0A0B,     0x0C0D,     0x0E,
                       0x01020304, ADDR,       0x00130417,
                       0x0000FFFF, 0x11223344, 0x1C05};
    EXPECT_EQ(*i, want_info);
    // codec_bits has 16 bits set, yet codecs() yields 10 entries, so the accessor does not return
    // one entry per set bit.
    EXPECT_EQ(i->codecs().size(), 10u);

    sim::StatusRecord st;
    st.sequence = 77;
    // Sets 17 valid bits, one more than 16, so a decoder that kept only two bytes of this field
    // would fail the comparison.
    st.valid = 0x1FFFF;
    st.mode = 1;
    st.transport_policy = 3;
    st.requested_mode = 2;
    st.requested_transport_policy = 1;
    st.opaque12 = 12;
    st.connection = 3;
    st.active_transport = 4;
    st.codec = 7;
    st.state = 0xC412;
    st.opaque18 = 18;
    st.opaque20 = 20;
    st.radio_rate = 48000;
    st.bitrate = 990000;
    st.opaque32 = 32;
    st.remembered = 6;
    st.opaque38 = 38;
    st.pending = 1;
    st.pending_id = 0x4001;
    st.done_id = 0x4000;
    st.done_opcode = 0x11;
    st.done_result = 2;
    st.done_scope = 3;
    st.done_reason = 4;
    const auto s = v2::decode_status(sim::status_record(st));
    ASSERT_TRUE(s);
    // The 25 expected values follow the same order as the StatusRecord assignments above.
    const v2::Status want_status{77, 0x1FFFF, 1,      3,    2,     1,      12, 3, 4,
                                 7,  0xC412,  18,     20,   48000, 990000, 32, 6, 38,
                                 1,  0x4001,  0x4000, 0x11, 2,     3,      4};
    EXPECT_EQ(*s, want_status);
    // The accessors are checked in addition to the whole-struct equality, so they must agree with
    // the stored fields.
    EXPECT_EQ(s->radio_rate(), 48000u);
    EXPECT_EQ(s->bitrate(), 990000u);
    EXPECT_EQ(s->remembered(), 6);

    // peer_record takes a flag, a number, an optional address, a name and an optional trailing
    // byte. The decoded Peer orders these as name, flag, address and number, and it does not carry
    // the trailing byte.
    const auto peer =
        v2::decode_peer(sim::peer_record({true, 2, MAC, "Tovra HQZ70.3", std::nullopt}));
    ASSERT_TRUE(peer);
    EXPECT_EQ(*peer, (v2::Peer{"Tovra HQZ70.3", true, ADDR, 2}));
    // Uses a 40-character name, no address, and a trailing byte of 200. The decoder must keep the
    // whole name and report the address as nullopt.
    const auto long_name = v2::decode_peer(
        sim::peer_record({false, 0, std::nullopt, std::string(40, 'x'), std::uint8_t{200}}));
    EXPECT_EQ(long_name->name, std::string(40, 'x'));
    EXPECT_EQ(long_name->address, std::nullopt);

    const auto mute = v2::decode_local_mic_mute(sim::mic_mute_record({1, 1, 2, 1, 0, 1, 3}));
    ASSERT_TRUE(mute);
    // The seven record values decode into six fields, and the second field comes back empty.
    EXPECT_EQ(*mute, (v2::LocalMicMute{true, std::nullopt, true, false, true, 3}));
}

TEST(WireCross, TunnelReportsReadBack) {
    t2::Report r;
    r.kind = t2::KIND_CONTROL;
    r.stream = 0;
    r.counter = 0x01020304;
    r.identity = {0x1122334455667788ULL, 0x99AABBCC};
    r.payload = tp::status_request(5, tp::page::CORE, 0);
    // The same report is encoded in both directions; the only difference expected is the report
    // id, 0x23 for host-to-dongle and 0x24 for dongle-to-host.
    for (const auto dir : {t2::Direction::HostToDongle, t2::Direction::DongleToHost}) {
        const auto f = sim::read_tunnel_frame(t2::encode(dir, r));
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f->report_id, dir == t2::Direction::HostToDongle ? 0x23 : 0x24);
        EXPECT_EQ(f->kind, 1);
        EXPECT_EQ(f->stream, 0);
        EXPECT_EQ(f->counter, 0x01020304u);
        EXPECT_EQ(f->flags, 0);
        // The 64-bit part of the identity is split across two fields: the low half 0x55667788
        // lands in boot_first and the high half 0x11223344 in boot_second. The 32-bit part is read
        // back as the ticket.
        EXPECT_EQ(f->boot_first, 0x55667788u);
        EXPECT_EQ(f->boot_second, 0x11223344u);
        EXPECT_EQ(f->ticket, 0x99AABBCCu);
        EXPECT_EQ(f->payload, r.payload);
    }

    // One message through the sender window, reassembled on the simulator's side.
    t2::HostTx tx;
    // Using the same split as above, this identity reads back as boot_first 7, boot_second 5 and
    // ticket 3.
    tx.identity = {0x0000000500000007ULL, 3};
    // Counters 7 through 9 cover the three reports that the 100-byte message is expected to need.
    tx.next = 7;
    tx.grant_end = 9;
    const auto message = counting(100);
    const auto reports = tx.send(message);
    ASSERT_TRUE(reports);
    Bytes joined;
    // The expected flags per report are 1 on the first fragment, 0 on the middle one and 2 on the
    // last. The size of this array also fixes how many reports the loop reads.
    const std::uint8_t flags[] = {1, 0, 2};
    for (std::size_t k = 0; k < reports->size(); ++k) {
        const auto f =
            sim::read_tunnel_frame(t2::encode(t2::Direction::HostToDongle, (*reports)[k]));
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f->report_id, 0x23);
        // Data reports from the sender window are expected to use kind 2 on stream 1, unlike the
        // control report above, which uses kind 1 on stream 0.
        EXPECT_EQ(f->kind, 2);
        EXPECT_EQ(f->stream, 1);
        // Each report takes the next counter, starting at tx.next, giving 7, 8 and 9.
        EXPECT_EQ(f->counter, 7 + k);
        EXPECT_EQ(f->flags, flags[k]);
        EXPECT_EQ(f->boot_first, 7u);
        EXPECT_EQ(f->boot_second, 5u);
        EXPECT_EQ(f->ticket, 3u);
        joined.insert(joined.end(), f->payload.begin(), f->payload.end());
    }
    // Concatenating the fragment payloads in order must rebuild the original message exactly, so
    // no byte may be lost or duplicated between fragments.
    EXPECT_EQ(joined, message);
}

TEST(WireCross, TunnelRequestsReadBack) {
    const std::uint64_t nonce = 0xF0E0D0C0B0A09080ULL;
    struct Case {
        const char* what;
        Bytes payload;
        sim::TunnelRequest want;
    };
    // Each case sets only the fields its request carries, and every other field is compared
    // against its default, so the reader must leave fields the request lacks untouched. These
    // cases also pin the wire values: ROUTE_LE is 2, ROUTE_CLASSIC is 1, page TX is 1, OP_BEGIN is
    // 1 and OP_CANCEL is 3. A zero lease or zero value reads back equal to the default.
    const Case cases[] = {
        {"OPEN",
         tp::open_request(nonce, ADDR, tp::ROUTE_LE, 0x01020304),
         {.code = 1, .nonce = nonce, .address = MAC, .route = 2, .lease = 0x01020304}},
        {"OPEN without an address",
         tp::open_request(nonce, std::nullopt, tp::ROUTE_CLASSIC, 0),
         {.code = 1, .nonce = nonce, .route = 1}},
        {"CLOSE", tp::nonce_request(tp::request::CLOSE, nonce), {.code = 2, .nonce = nonce}},
        {"BEGIN", tp::nonce_request(tp::request::BEGIN, nonce), {.code = 4, .nonce = nonce}},
        {"STATUS",
         tp::status_request(nonce, tp::page::TX, 0xAABBCCDD),
         {.code = 3, .nonce = nonce, .page = 1, .value = 0xAABBCCDD}},
        {"END",
         tp::lease_request(tp::request::END, nonce, 17),
         {.code = 5, .nonce = nonce, .lease = 17}},
        {"HEARTBEAT",
         tp::lease_request(tp::request::HEARTBEAT, nonce, 0),
         {.code = 6, .nonce = nonce}},
        {"STREAM_V2 opt-in",
         s2::enable_request(nonce, 44, 1024),
         {.code = 7, .nonce = nonce, .lease = 44, .logical = 1024}},
        {"batch BEGIN",
         s2::batch_request(nonce, 44, 3, s2::OP_BEGIN, 250000).value(),
         {.code = 8, .nonce = nonce, .lease = 44, .value = 250000, .operation = 1, .batch = 3}},
        {"batch CANCEL",
         s2::batch_request(nonce, 44, 3, s2::OP_CANCEL, 0).value(),
         {.code = 8, .nonce = nonce, .lease = 44, .operation = 3, .batch = 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = sim::read_tunnel_request(c.payload);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->code, c.want.code);
        EXPECT_EQ(r->nonce, c.want.nonce);
        EXPECT_EQ(r->address, c.want.address);
        EXPECT_EQ(r->route, c.want.route);
        EXPECT_EQ(r->lease, c.want.lease);
        EXPECT_EQ(r->page, c.want.page);
        EXPECT_EQ(r->value, c.want.value);
        EXPECT_EQ(r->logical, c.want.logical);
        EXPECT_EQ(r->operation, c.want.operation);
        EXPECT_EQ(r->batch, c.want.batch);
    }
}

// A dongle-to-host report carrying `payload`, decoded by the library.
t2::Report from_dongle(std::uint8_t kind, const Bytes& payload) {
    sim::TunnelFrame f;
    f.kind = kind;
    // A control report goes on stream 0 and any other kind on stream 1, the same pairing the
    // library produced in TunnelReportsReadBack.
    f.stream = kind == t2::KIND_CONTROL ? 0 : 1;
    f.counter = 41;
    f.boot_first = 0xA;
    f.boot_second = 0xB;
    f.ticket = 0xC;
    f.payload = payload;
    const auto r = t2::decode(t2::Direction::DongleToHost, sim::tunnel_frame(f));
    EXPECT_TRUE(r) << t2::name(r.error());
    if (r) {
        // boot_first 0xA becomes the low half and boot_second 0xB the high half of the 64-bit
        // identity, mirroring the split checked in the tunnel tests.
        EXPECT_EQ(r->identity, (t2::Identity{0x0000000B0000000AULL, 0xC}));
        EXPECT_EQ(r->counter, 41u);
        return *r;
    }
    // On a decode failure, the helper returns an empty report so the caller's checks still run;
    // the EXPECT above has already recorded the failure.
    return {};
}

TEST(WireCross, RepliesAndPagesDecode) {
    // Kind 1 wraps replies and pages, and kind 3 wraps events. The third argument to reply, all
    // ones, does not appear in the decoded Reply.
    EXPECT_EQ(tp::decode_reply(from_dongle(1, sim::reply(6, 3, ~0ULL)).payload), (tp::Reply{6, 3}));
    EXPECT_EQ(tp::decode_open_reply(from_dongle(1, sim::open_reply(0, 99, 0x12345678)).payload),
              (tp::OpenReply{0, 99, 0x12345678}));
    EXPECT_EQ(tp::decode_status_head(from_dongle(1, sim::status_refusal(0x21, 7, 4)).payload),
              (tp::StatusHead{0x21, 7, 4}));

    const auto core = tp::parse_core(from_dongle(1, sim::core_page({.nonce = 5,
                                                                    .opaque11 = 11,
                                                                    .opaque13 = 13,
                                                                    .peer = MAC,
                                                                    .limits = {{0x01020304, 9}},
                                                                    .caps = 0x003F,
                                                                    .open_ticket = 0x77,
                                                                    .opaque31 = 31}))
                                         .payload);
    ASSERT_TRUE(core) << tp::name(core.error());
    // The 3 in third position is not passed to core_page; the decoder supplies it.
    EXPECT_EQ(*core, (tp::CorePage{5, 11, 3, 13, ADDR, 0x01020304, 9, 0x003F, 0x77, 31}));
    // Page builders can be parsed without tunnel framing. A page that sets only the nonce must
    // still parse, with flags at zero.
    const auto bare = tp::parse_core(sim::core_page({.nonce = 5}));
    ASSERT_TRUE(bare) << tp::name(bare.error());
    EXPECT_EQ(bare->flags, 0);

    const auto tx = tp::decode_tx(sim::tx_page({.nonce = 8,
                                                .state = 2,
                                                .failure = 0,
                                                .revision = 4,
                                                .next_counter = 30,
                                                .grant_end = 90,
                                                .accepted = {{29, 600}},
                                                .pending = {27, 29}}));
    ASSERT_TRUE(tx);
    EXPECT_EQ(*tx, (tp::TxPage{8, 2, 0, 4, 30, 90, tp::TxPage::Accepted{29, 600},
                               tp::TxPage::Pending{27, 29}}));

    const auto lease = tp::parse_lease(sim::lease_page({.nonce = 1,
                                                        .state = 2,
                                                        .lease_id = 0x55,
                                                        .holder = 0xFEEDFACECAFEBEEFULL,
                                                        .opaque24 = 24,
                                                        .opaque28 = 28,
                                                        .address = MAC,
                                                        .opaque35 = 35,
                                                        .opaque36 = 36}));
    ASSERT_TRUE(lease) << tp::name(lease.error());
    EXPECT_EQ(*lease, (tp::LeasePage{1, 2, 0x55, 0xFEEDFACECAFEBEEFULL, 24, 28, ADDR, 35, 36}));
    // A lease page that sets only the nonce must parse.
    EXPECT_TRUE(tp::parse_lease(sim::lease_page({.nonce = 1})));

    const auto offered = tp::parse_target(sim::target_page({.nonce = 3,
                                                            .offered = 1,
                                                            .identity_kind = 1,
                                                            .peer = MAC,
                                                            .route = 2,
                                                            .ready = 1,
                                                            .reason = 0,
                                                            .upgrade = 1,
                                                            .ticket = 0x44,
                                                            .trailing = 0x1234}));
    ASSERT_TRUE(offered) << tp::name(offered.error());
    // The byte fields offered, ready and upgrade, given as 1, read back as true.
    EXPECT_EQ(*offered, (tp::TargetPage{3, 1, true, 1, ADDR, 2, true, 0, true, 0x44, 0x1234}));
    const auto absent = tp::parse_target(sim::target_page({.nonce = 3}));
    ASSERT_TRUE(absent) << tp::name(absent.error());
    // With only the nonce set, the target page reads as not offered.
    EXPECT_FALSE(absent->offered);
}

TEST(WireCross, EventsDecode) {
    const auto up = tp::decode_link_up(from_dongle(3, sim::link_up({.request_id = 12,
                                                                    .nonce = 0x99,
                                                                    .address = MAC,
                                                                    .frame_limit = 1000,
                                                                    .stream_param = 2,
                                                                    .opaque = 3,
                                                                    .grant_end = 64,
                                                                    .opaque_tail = 5}))
                                           .payload);
    // decode_link_up returns the struct directly rather than a result, so it is compared as it is.
    EXPECT_EQ(up, (tp::LinkUp{12, 0x99, ADDR, 1000, 2, 3, 64, 5}));
    EXPECT_EQ(tp::decode_link_down(from_dongle(3, sim::link_down(3, 4, 5, 6)).payload),
              (tp::LinkDown{3, 4, 5, 6}));
    EXPECT_EQ(
        tp::decode_tx_accepted(from_dongle(3, sim::tx_accepted({7, 9, 100, 1, 20, 4, 8})).payload),
        (tp::TxAccepted{7, 9, 100, 1, 20, 4, 8}));
    EXPECT_EQ(tp::decode_control_complete(
                  from_dongle(3, sim::control_complete({7, 0x1234, 1, 2, 3, 2, 9})).payload),
              (tp::ControlComplete{7, 0x1234, 1, 2, 3, 2, 9}));
}

TEST(WireCross, StreamMessagesDecode) {
    const auto enable = s2::parse_enable_reply(
        from_dongle(1, sim::enable_reply({0xA1, 5, 1024, 250, 3, 2, 8, 4, 11, 40, 300, 6}))
            .payload);
    ASSERT_TRUE(enable) << enable.error().message();
    EXPECT_EQ(*enable, (s2::EnableReply{0xA1, 5, 1024, 250, 3, 2, 8, 4, 11, 40, 300, 6}));

    const auto batch =
        s2::parse_batch_reply(sim::batch_reply({0xA1, 2, 5, 3, 5000, 5000, 4, 4, 9}));
    ASSERT_TRUE(batch) << batch.error().message();
    // The decoded BatchReply has a tenth value that the simulator's nine do not include, expected
    // here as 4.
    EXPECT_EQ(*batch, (s2::BatchReply{0xA1, 2, 5, 3, 5000, 5000, 4, 4, 9, 4}));

    // A refusal of an enable request yields a formatted error message. A batch refusal whose last
    // argument is 0 yields the SHORT_REFUSAL kind instead, and the error compares equal to that
    // kind.
    EXPECT_EQ(s2::parse_enable_reply(sim::stream_refusal(7, 0x05, 1)).error().message(),
              "REFUSED(0x05)");
    EXPECT_EQ(s2::parse_batch_reply(sim::stream_refusal(8, 0x05, 0)).error(),
              s2::StreamError::Kind::SHORT_REFUSAL);

    const auto cap =
        s2::parse_capacity(from_dongle(3, sim::capacity({0xA1, 5, 3, 2, 4, 30, 60, 9, 4})).payload);
    ASSERT_TRUE(cap) << cap.error().message();
    EXPECT_EQ(*cap, (s2::Capacity{0xA1, 5, 3, 2, 4, 30, 60, 9, 4}));

    const auto done =
        s2::parse_done(from_dongle(3, sim::batch_done({0xA1, 5, 3, 0, 5000, 5000, 7, 9})).payload);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, (s2::BatchDone{0xA1, 5, 3, 0, 5000, 5000, 7, 9}));
}

TEST(WireCross, SimulatorRefusesMalformedHostInput) {
    auto report = v2::encode_request(v2::opcode::GET_INFO, 1, Bytes{1, 2}).value();
    // The payload is two bytes long, so byte 20 falls in the padding, which the simulator requires
    // to be zero.
    report[20] = 1;
    EXPECT_EQ(sim::read_control_request(report).error(), "control request padding");
    // A 62-byte all-zero buffer is refused. Only the failure is checked here, not the message.
    EXPECT_FALSE(sim::read_control_request(Bytes(62, 0)));
    // Code 3 is a STATUS request, and three bytes in total are too few for it; the message reports
    // the code and the length it saw.
    EXPECT_EQ(sim::read_tunnel_request(Bytes{3, 0, 0}).error(), "tunnel request 3 of 3 bytes");
    // Code 9 is outside codes 1 through 8, which the readable requests above use.
    EXPECT_EQ(sim::read_tunnel_request(Bytes{9}).error(), "tunnel request code 9");
    auto opt_in = s2::enable_request(1, 2, 1024);
    // Changing byte 16 of the opt-in request makes the reader name bytes 16 and 17, so it checks
    // those two bytes as a pair.
    opt_in[16] = 0x21;
    EXPECT_EQ(sim::read_tunnel_request(opt_in).error(), "opt-in bytes 16 and 17");
}

}  // namespace
}  // namespace tovra
