// The tunnel link against the simulator's tunnel collection: requests and their replies, the
// status pages, the reader's dispatch and the session heartbeat.

#include <functional>
#include <set>
#include <vector>

#include "tunnel_rig.hpp"

namespace tovra_app_lib::dongle::tunnel::testing {
namespace {

namespace req = payload::request;
using Kind = TransportError::Kind;

// These tests drive the tunnel Link against a simulated dongle through the TunnelRig fixture.
// start() opens a link, while hold and release let the simulator keep replies back so that
// ordering, timeouts and closes can be staged. run, join and wait_until drive the runtime, and
// some tests set the link's locked internals (waiter, completions, target) directly to reach a
// state. Tests with several cases build a fresh Simulator per case, so faults and page setups
// cannot leak from one case into the next. head_nonce decodes a status reply's head and yields 0
// when decoding fails; because every expected nonce here is nonzero, a wrong or undecodable reply
// shows up as a mismatch.
std::uint64_t head_nonce(const Report& r) {
    auto head = payload::decode_status_head(r.payload);
    return head ? head->nonce : 0;
}

using TunnelLinkTest = TunnelRig;

TEST(TunnelNonce, IsTheHeadOfARandomVersion4Uuid) {
    std::set<std::uint64_t> seen;
    // Sixty-four draws are enough to catch a fixed or repeating source without making a chance
    // collision plausible.
    for (int i = 0; i < 64; ++i) {
        const auto n = random_nonce();
        // Byte 6 of the UUID, bits 15..8 of the big-endian head, carries version 4.
        EXPECT_EQ((n >> 12) & 0xF, 4U);
        seen.insert(n);
    }
    // Every draw must be distinct; a duplicate would mean the nonce is not random.
    EXPECT_EQ(seen.size(), 64U);
}

TEST_F(TunnelLinkTest, RepliesMatchTheirRequestsInAnyOrder) {
    auto link = start();
    // The simulator keeps the next two requests unanswered until each is released by its counter.
    dongle.hold(2);
    auto first = runtime.spawn(link->request(7, Identity{}, payload::status_request(70, 0, 0)));
    auto second = runtime.spawn(link->request(8, Identity{}, payload::status_request(80, 0, 0)));
    // Releasing before both requests reached the simulator could race ahead of them, so the test
    // first waits until both are held.
    ASSERT_TRUE(wait_until([&] { return dongle.held().size() == 2; }));
    // Request 8 is answered first, so a link that matched replies by arrival order would hand
    // request 7's reply to the wrong caller.
    dongle.release(8);
    auto eight = join(second);
    dongle.release(7);
    auto seven = join(first);
    ASSERT_TRUE(seven.has_value());
    ASSERT_TRUE(eight.has_value());
    // Each reply echoes its request's counter, and its status head carries the nonce that request
    // sent, so both must line up.
    EXPECT_EQ(seven->counter, 7U);
    EXPECT_EQ(head_nonce(*seven), 70U);
    EXPECT_EQ(eight->counter, 8U);
    EXPECT_EQ(head_nonce(*eight), 80U);
}

TEST_F(TunnelLinkTest, ALateReplyIsDroppedAfterItsRequestFailed) {
    auto timings = quick();
    // A short reply wait makes the held request time out long before the test releases it.
    timings.reply_wait = 100ms;
    auto link = start(timings);
    dongle.hold(1);
    auto missed = run(link->ctrl(Identity{}, payload::status_request(1, 0, 0)));
    // The timeout surfaces as send_failed with the link's own text.
    EXPECT_EQ(missed, std::unexpected(TransportError::send_failed("dongle tunnel: no CTRL reply")));
    // The timed-out request still reached the dongle and is still held, so releasing it produces a
    // reply that no request is waiting for.
    ASSERT_EQ(dongle.held().size(), 1U);
    dongle.release(dongle.held()[0]);
    // The stale reply went nowhere: the next request gets its own.
    auto next = run(link->ctrl(Identity{}, payload::status_request(2, 0, 0)));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(head_nonce(*next), 2U);
    // A timeout fails only its request; the link stays open.
    EXPECT_FALSE(link->is_closed());
}

TEST_F(TunnelLinkTest, CloseFailsWaitingAndLaterRequestsAtOnce) {
    auto link = start();
    dongle.hold(1);
    // The test stages every kind of waiter the link tracks: a held CTRL request, a LinkUp waiter
    // for request id 99, a completion keyed 42 and an open session 5.
    auto waiting = runtime.spawn(link->ctrl(Identity{}, payload::status_request(1, 0, 0)));
    auto [up_tx, up_rx] = rt::oneshot::channel<std::pair<Identity, payload::LinkUp>>();
    *link->waiter.lock() = LinkUpWait{nullptr, std::move(up_tx), 99};
    auto [done_tx, done_rx] = rt::oneshot::channel<payload::ControlComplete>();
    (*link->completions.lock())[42] = std::move(done_tx);
    auto session = open_session(*link, 5);
    // Closing before the CTRL request is held would test only the later-request path.
    ASSERT_TRUE(wait_until([&] { return dongle.held().size() == 1; }));

    link->close();
    EXPECT_EQ(join(waiting), std::unexpected(closed_err()));
    // The LinkUp and completion senders are dropped without a value, so their receivers see
    // nothing.
    EXPECT_FALSE(up_rx.try_recv().has_value());
    EXPECT_FALSE(done_rx.try_recv().has_value());
    EXPECT_TRUE(session->is_ended());
    EXPECT_EQ(link->current(), nullptr);

    // The request count is recorded so the calls after close can be shown to write nothing.
    const auto sent = dongle.requests().size();
    EXPECT_EQ(run(link->ctrl(Identity{}, payload::status_request(2, 0, 0))),
              std::unexpected(closed_err()));
    EXPECT_EQ(run(link->lease_command(req::HEARTBEAT, 1)), std::unexpected(closed_err()));
    // A second close on an already closed link is harmless.
    link->close();
    EXPECT_TRUE(link->is_closed());
    EXPECT_EQ(dongle.requests().size(), sent);
}

TEST_F(TunnelLinkTest, AWriteFailureCarriesTheLinkError) {
    struct Case {
        sim::Faults faults;
        std::string text;
    };
    // The first case fails the write outright; the second lets only 10 bytes through. The link
    // error's text is added to the prefix.
    const Case cases[] = {
        {{.write_fails = true}, "dongle tunnel: Disconnected"},
        {{.write_count = 10}, "dongle tunnel: Io(\"short HID write: 10 of 63\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sim::Simulator s;
        const int d = s.plug({.serial = serial});
        sim::TunnelDongle tunnel(s, d);
        auto o = *hid::HidOpener::create(s);
        // Faults are set only after the link starts, so the start succeeds and the first CTRL
        // write is the one that fails.
        auto link = *Link::start(runtime, std::move(*o->open_reports(id, true)), quick());
        s.set_faults(d, sim::Collection::Tunnel, c.faults);
        EXPECT_EQ(run(link->ctrl(Identity{}, payload::status_request(1, 0, 0))),
                  std::unexpected(TransportError::send_failed(c.text)));
        // The failed write ended the pump, and with it the link.
        ASSERT_TRUE(wait_until([&] { return link->is_closed(); }));
    }
}

TEST_F(TunnelLinkTest, BootstrapStoresTheBootPairAndCaps) {
    dongle.set_boot_pair(0xAABBCCDD, 0x01020304);
    dongle.set_core({.caps = 0x0035, .open_ticket = 0x99});
    auto link = start();
    // Before bootstrap there is no boot pair, so no lease identity can be formed and the link
    // answers as if closed.
    EXPECT_EQ(link->lease_identity(), std::unexpected(closed_err()));
    auto boot = run(link->bootstrap());
    ASSERT_TRUE(boot.has_value());
    EXPECT_EQ(boot->boot_pair, (BootPair{0xAABBCCDD, 0x01020304}));
    EXPECT_EQ(boot->core.open_ticket, 0x99U);
    EXPECT_EQ(link->caps(), 0x0035U);
    // The identity puts the second boot value in the high 32 bits and the first in the low:
    // 0x01020304 << 32 | 0xAABBCCDD = 0x01020304AABBCCDD, with ticket 0.
    EXPECT_EQ(link->lease_identity(), (Identity{0x01020304AABBCCDDULL, 0}));
    // The first CORE read goes out without an identity.
    EXPECT_EQ(dongle.requests()[0].frame.ticket, 0U);
}

TEST_F(TunnelLinkTest, BootstrapFailures) {
    struct Case {
        const char* name;
        std::function<void(sim::TunnelDongle&)> setup;
        std::string text;
    };
    // Each case corrupts the CORE page in one way, and each must surface as connect_failed with
    // its own text: a zero boot pair, a refusal (status shown in hex), a reply carrying another
    // nonce, and a page one byte short.
    const Case cases[] = {
        {"zero boot pair", [](auto& d) { d.set_boot_pair(0, 0); }, "dongle tunnel: no boot nonce"},
        {"refused", [](auto& d) { d.set_page_status(0, 5); },
         "dongle tunnel: STATUS refused (0x05)"},
        {"another nonce",
         [](auto& d) { d.set_page_raw(0, wire::core_page({.nonce = 1, .caps = 8})); },
         "dongle tunnel: bad STATUS CORE reply"},
        {"short page",
         [](auto& d) {
             auto page = wire::core_page({.caps = 8});
             // Dropping the last byte leaves the page one byte short.
             page.pop_back();
             d.set_page_raw(0, page, true);
         },
         "dongle tunnel: short STATUS CORE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Simulator s;
        const int d = s.plug({.serial = serial});
        sim::TunnelDongle tunnel(s, d);
        c.setup(tunnel);
        auto o = *hid::HidOpener::create(s);
        auto link = *Link::start(runtime, std::move(*o->open_reports(id, true)), quick());
        EXPECT_EQ(run(link->bootstrap()), std::unexpected(TransportError::connect_failed(c.text)));
        // A failed bootstrap leaves no partial state: there is no boot pair and the caps stay 0.
        EXPECT_EQ(link->boot_pair(), std::nullopt);
        EXPECT_EQ(link->caps(), 0U);
        // Each case shuts its own link before its simulator goes out of scope.
        run(link->shut());
    }
}

TEST_F(TunnelLinkTest, ViewWithoutTheTargetCapabilityReadsCoreOnly) {
    // 0x0007 leaves the 0x0008 bit clear, which the target tests set in order to get a TARGET
    // read.
    dongle.set_core({.caps = 0x0007});
    auto link = start();
    auto viewed = run(link->view());
    ASSERT_TRUE(viewed.has_value());
    EXPECT_EQ(viewed->view, (TargetView{std::nullopt, 0x0007}));
    // Only the CORE page was read, and the cached target stays empty.
    EXPECT_EQ(dongle.requests().size(), 1U);
    EXPECT_EQ(*link->target.lock(), std::nullopt);
}

TEST_F(TunnelLinkTest, ViewReadsTheTargetPage) {
    const wire::Mac peer{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};
    dongle.set_core({.caps = 0x000F});
    dongle.set_target({.offered = 1,
                       .identity_kind = 1,
                       .peer = peer,
                       .route = 2,
                       .ready = 1,
                       .reason = 0,
                       .upgrade = 1,
                       .ticket = 0x55,
                       .trailing = 9});
    auto link = start();
    auto viewed = run(link->view());
    ASSERT_TRUE(viewed.has_value());
    ASSERT_TRUE(viewed->view.target);
    EXPECT_EQ(viewed->view.caps, 0x000F);
    EXPECT_EQ(viewed->view.target->peer, peer);
    EXPECT_EQ(viewed->view.target->route, 2);
    EXPECT_TRUE(viewed->view.target->upgrade);
    EXPECT_EQ(viewed->view.target->ticket, 0x55U);
    // Pages 0 and 4 are the CORE and TARGET pages, and each is read exactly once.
    EXPECT_EQ(dongle.status_reads(0), 1U);
    EXPECT_EQ(dongle.status_reads(4), 1U);
}

TEST_F(TunnelLinkTest, TargetPageFailures) {
    struct Case {
        const char* name;
        std::function<void(sim::TunnelDongle&)> setup;
        TransportError error;
        bool warned;
    };
    // An offered, ready target with ticket 0 becomes a refusal with a logged warning. A refused
    // TARGET status also becomes a refusal but logs nothing. A reply carrying another nonce
    // becomes connect_failed.
    const Case cases[] = {
        {"violation",
         [](auto& d) {
             d.set_target({.offered = 1,
                           .identity_kind = 1,
                           .peer = wire::Mac{1, 2, 3, 4, 5, 6},
                           .route = 1,
                           .ready = 1,
                           .reason = 0,
                           .ticket = 0});
         },
         TransportError::refused("target page: TARGET_INVALID_TICKET",
                                 "dongle_control_unavailable"),
         true},
        {"refused", [](auto& d) { d.set_page_status(4, 3); },
         TransportError::refused("STATUS TARGET refused (0x03)", "dongle_control_unavailable"),
         false},
        {"another nonce", [](auto& d) { d.set_page_raw(4, wire::target_page({.nonce = 1})); },
         TransportError::connect_failed("dongle tunnel: bad STATUS TARGET reply"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Simulator s;
        const int d = s.plug({.serial = serial});
        sim::TunnelDongle tunnel(s, d);
        // Caps 0x0008 make the view go on to the TARGET page, where each case's fault lies.
        tunnel.set_core({.caps = 0x0008});
        c.setup(tunnel);
        auto o = *hid::HidOpener::create(s);
        auto link = *Link::start(runtime, std::move(*o->open_reports(id, true)), quick());
        // The capture starts before view so that the warning it logs is recorded.
        tovra::log::Capture capture;
        auto viewed = run(link->view());
        ASSERT_FALSE(viewed.has_value());
        // The refusal's code is compared too.
        EXPECT_EQ(viewed.error(), c.error);
        const auto warnings = capture.matching("dongle tunnel: target page refused");
        ASSERT_EQ(warnings.size(), c.warned ? 1U : 0U);
        if (c.warned) {
            EXPECT_EQ(warnings[0].field("error"), "TARGET_INVALID_TICKET");
        }
        run(link->shut());
    }
}

TEST_F(TunnelLinkTest, TxAndLeasePages) {
    struct Case {
        const char* name;
        std::function<void(sim::TunnelDongle&)> setup;
        std::optional<std::string> tx_error;
        std::optional<std::string> lease_error;
    };
    // Pages 1 and 3 are TX and LEASE. Whatever is wrong with the LEASE page, even a plain refusal,
    // the text is the single "bad STATUS LEASE". TX errors keep their own texts.
    const Case cases[] = {
        {"good",
         [](auto& d) {
             d.set_tx({.state = 4, .revision = 3, .next_counter = 8, .grant_end = 20});
             d.set_lease({.state = 2, .lease_id = 0x51, .holder = 77});
         },
         std::nullopt, std::nullopt},
        {"refused",
         [](auto& d) {
             d.set_page_status(1, 2);
             d.set_page_status(3, 2);
         },
         "dongle tunnel: STATUS TX refused (0x02)", "dongle tunnel: bad STATUS LEASE"},
        {"failed TX and a lease page breaking its rules",
         [](auto& d) {
             // A TX state of 5 reports the dongle's failure code, 9 here, in the error.
             d.set_tx({.state = 5, .failure = 9});
             d.set_lease({.state = 0, .lease_id = 3});
         },
         "dongle tunnel: the dongle's TX failed (9)", "dongle tunnel: bad STATUS LEASE"},
        {"undecodable TX and another nonce",
         [](auto& d) {
             // Pending bytes make the TX page fail to decode as short.
             d.set_tx({.state = 0, .pending = {1, 2}});
             d.set_page_raw(3, wire::lease_page({.nonce = 1}));
         },
         "dongle tunnel: short STATUS TX", "dongle tunnel: bad STATUS LEASE"},
        {"bad TX head",
         [](auto& d) {
             d.set_page_raw(1, wire::tx_page({.nonce = 1}));
             d.set_lease({.state = 2, .lease_id = 0x51, .holder = 77});
         },
         "dongle tunnel: bad STATUS TX reply", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Simulator s;
        const int d = s.plug({.serial = serial});
        sim::TunnelDongle tunnel(s, d);
        c.setup(tunnel);
        auto o = *hid::HidOpener::create(s);
        auto link = *Link::start(runtime, std::move(*o->open_reports(id, true)), quick());
        auto [tx, rx] = inbound_channel();
        auto session =
            std::make_shared<Session>(Identity{tunnel.boot_pair(), 0x1234}, std::move(tx));
        auto page = run(link->tx_page(session));
        if (c.tx_error) {
            EXPECT_EQ(page, std::unexpected(TransportError::send_failed(*c.tx_error)));
        } else {
            ASSERT_TRUE(page.has_value());
            EXPECT_EQ(page->state, 4);
            EXPECT_EQ(page->next_counter, 8U);
        }
        auto lease = run(link->query_lease(session->identity));
        if (c.lease_error) {
            EXPECT_EQ(lease, std::unexpected(TransportError::send_failed(*c.lease_error)));
        } else {
            ASSERT_TRUE(lease.has_value());
            EXPECT_EQ(lease->lease_id, 0x51U);
            EXPECT_EQ(lease->holder, 77U);
        }
        // Both went out for the session: its identity and, for TX, its ticket as the value.
        const auto sent = tunnel.requests();
        // No bootstrap ran, so exactly the two page reads were sent: the TX read first, then the
        // lease read.
        ASSERT_EQ(sent.size(), 2U);
        EXPECT_EQ(sent[0].frame.ticket, 0x1234U);
        EXPECT_EQ(sent[0].request.value, 0x1234U);
        EXPECT_EQ(sent[1].request.page, 3);
        run(link->shut());
    }
}

TEST_F(TunnelLinkTest, LinkUpReachesOnlyTheWaitingOpen) {
    dongle.set_open(0, 0x1234);
    auto link = start();
    auto session = std::make_shared<Session>(identity(0x1234), inbound_channel().first);
    // The waiter is keyed on the id the link hands out for the open request, so only a LinkUp
    // naming that id can reach it.
    const auto open_id = link->next_request_id();
    auto [up_tx, up_rx] = rt::oneshot::channel<std::pair<Identity, payload::LinkUp>>();
    *link->waiter.lock() = LinkUpWait{session, std::move(up_tx), open_id};

    // Another request id and another nonce fit no waiter.
    dongle.link_up(0x1234, {.request_id = open_id + 1, .nonce = link->boot_nonce()});
    // Both mismatched LinkUps are sent before the open request, so they pass the waiter without
    // touching it.
    dongle.link_up(0x1234, {.request_id = open_id, .nonce = link->boot_nonce() + 1});
    auto reply = run(link->request(open_id, Identity{},
                                   payload::open_request(link->boot_nonce(), std::nullopt, 1, 0)));
    ASSERT_TRUE(reply.has_value());
    // The matching LinkUp delivers the identity and the LinkUp fields to the waiter's channel.
    auto up = run(up_rx.recv());
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->first, identity(0x1234));
    EXPECT_EQ(up->second.request_id, open_id);
    EXPECT_EQ(up->second.grant_end, 16U);
    // The match also installs the waiting session as current and clears the waiter, so a second
    // LinkUp for this id finds none.
    EXPECT_EQ(link->current(), session);
    EXPECT_FALSE(link->waiter.lock()->has_value());
}

TEST_F(TunnelLinkTest, ALinkUpForAnotherIdentityLeavesCurrentAlone) {
    auto link = start();
    auto before = open_session(*link, 7);
    auto opening = std::make_shared<Session>(identity(0x1234), inbound_channel().first);
    auto [up_tx, up_rx] = rt::oneshot::channel<std::pair<Identity, payload::LinkUp>>();
    *link->waiter.lock() = LinkUpWait{opening, std::move(up_tx), 5};
    // The LinkUp matches by request id and nonce, so it is delivered with its identity 0x9999.
    dongle.link_up(0x9999, {.request_id = 5, .nonce = link->boot_nonce()});
    auto up = run(up_rx.recv());
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->first, identity(0x9999));
    // That identity is not the opening session's, so the session that was current stays current.
    EXPECT_EQ(link->current(), before);
}

TEST_F(TunnelLinkTest, LinkDownEndsOnlyTheCurrentSession) {
    auto link = start();
    rt::mpsc::Receiver<Inbound> inbound;
    auto session = open_session(*link, 7, &inbound);
    // The LinkUp down for session 8 names another session; the data for 7 sent after it marks that
    // the reader got past it.
    dongle.link_down(8, 3);
    dongle.data(7, 1, {0xAA});
    // The data behind it arrived, so the other LINK_DOWN was read and ignored.
    EXPECT_EQ(inbound.blocking_recv(), Inbound{0xAA});
    EXPECT_FALSE(session->is_ended());
    dongle.link_down(7, 3);
    ASSERT_TRUE(wait_until([&] { return session->is_ended(); }));
    EXPECT_EQ(link->current(), nullptr);
    const auto down = log.matching("dongle tunnel: headset link down");
    ASSERT_EQ(down.size(), 1U);
    // The logged reason shows the code the dongle sent.
    EXPECT_EQ(down[0].field("reason"), "Some(3)");
    // Link down ends only a session, not the link.
    EXPECT_FALSE(link->is_closed());
}

TEST_F(TunnelLinkTest, DataIsDeliveredInOrderAndAGapEndsTheSession) {
    auto link = start();
    rt::mpsc::Receiver<Inbound> inbound;
    auto session = open_session(*link, 7, &inbound);
    dongle.data(7, 1, {1});
    dongle.data(7, 2, {2});
    // A repeated counter is dropped, and data for another session is ignored, so only 1, 2 and 3
    // arrive.
    dongle.data(7, 2, {2});
    dongle.data(7, 3, {3});
    dongle.data(8, 4, {4});  // another session's
    EXPECT_EQ(inbound.blocking_recv(), Inbound{1});
    EXPECT_EQ(inbound.blocking_recv(), Inbound{2});
    EXPECT_EQ(inbound.blocking_recv(), Inbound{3});

    rt::mpsc::Receiver<Inbound> second;
    auto gapped = open_session(*link, 9, &second);
    dongle.data(9, 1, {1});
    // Counter 3 after 1 skips 2, so the session is ended instead of being handed data out of
    // order.
    dongle.data(9, 3, {3});
    EXPECT_EQ(second.blocking_recv(), Inbound{1});
    // After the gap the inbound channel closes, which the receiver sees as no value.
    EXPECT_EQ(second.blocking_recv(), std::nullopt);
    EXPECT_TRUE(gapped->is_ended());
    const auto gap = log.matching("dongle tunnel: DATA gap; closing");
    ASSERT_EQ(gap.size(), 1U);
    EXPECT_EQ(gap[0].field("expected"), "2");
    EXPECT_EQ(gap[0].field("got"), "3");
    EXPECT_FALSE(session->is_ended());
    // Nothing else reached the first session: neither the duplicate nor session 8's data was
    // queued.
    EXPECT_EQ(inbound.try_recv(), std::unexpected(rt::mpsc::TryRecvError::Empty));
}

TEST_F(TunnelLinkTest, ASessionThatStopsReadingIsEndedAndTheLinkGoesOn) {
    auto link = start();
    rt::mpsc::Receiver<Inbound> inbound;
    auto session = open_session(*link, 7, &inbound);
    // One more DATA report than the inbound channel holds means the reader finds the queue full.
    for (std::uint32_t c = 1; c <= INBOUND_CAPACITY + 1; ++c) {
        dongle.data(7, c, {static_cast<std::uint8_t>(c)});
    }
    ASSERT_TRUE(wait_until([&] { return session->is_ended(); }));
    EXPECT_EQ(log.matching("dongle tunnel: the session fell behind; closing").size(), 1U);
    // A bootstrap still gets its reply, which shows the reader kept running after ending the
    // session.
    auto page = run(link->bootstrap());
    EXPECT_TRUE(page.has_value());
    EXPECT_FALSE(link->is_closed());
    // What was queued before the end is still there to read.
    EXPECT_EQ(inbound.blocking_recv(), Inbound{1});
}

TEST_F(TunnelLinkTest, AnUndecodableReportIsLoggedAndSkipped) {
    auto link = start();
    // The report is built so that the decoder rejects it with the error checked below.
    wire::Bytes bad(63, 0);
    bad[0] = 0x24;
    bad[1] = 9;
    dongle.raw(bad);
    // A bootstrap reply after the bad report shows the reader skipped it and went on.
    auto page = run(link->bootstrap());
    EXPECT_TRUE(page.has_value());
    const auto rejected = log.matching("dongle tunnel: rejected report");
    ASSERT_EQ(rejected.size(), 1U);
    EXPECT_EQ(rejected[0].field("error"), "UNSUPPORTED_MAJOR");
}

TEST_F(TunnelLinkTest, AReadErrorClosesTheLinkAndWakesEveryWaiter) {
    auto link = start();
    dongle.hold(1);
    auto waiting = runtime.spawn(link->ctrl(Identity{}, payload::status_request(1, 0, 0)));
    auto [up_tx, up_rx] = rt::oneshot::channel<std::pair<Identity, payload::LinkUp>>();
    *link->waiter.lock() = LinkUpWait{nullptr, std::move(up_tx), 99};
    ASSERT_TRUE(wait_until([&] { return dongle.held().size() == 1; }));
    // The simulated read error ends the pump, which fails the held request and drops the LinkUp
    // sender.
    dongle.link_error();
    EXPECT_EQ(join(waiting), std::unexpected(closed_err()));
    EXPECT_TRUE(link->is_closed());
    EXPECT_FALSE(run(up_rx.recv()).has_value());
    EXPECT_EQ(log.matching("dongle tunnel: USB link ended").size(), 1U);
}

TEST_F(TunnelLinkTest, SessionHeartbeats) {
    auto timings = quick();
    timings.heartbeat_every = 100ms;
    auto link = start(timings);
    auto session = open_session(*link, 7);
    const auto started = std::chrono::steady_clock::now();
    auto task = link->spawn_heartbeat(session);
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0) >= 1; }));
    // The first beat waits a full period after spawn instead of going out at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    const auto beat = dongle.requests(req::HEARTBEAT).at(0);
    // Each beat carries the session's ticket (7 from open_session) and the boot nonce.
    EXPECT_EQ(beat.frame.ticket, 7U);
    EXPECT_EQ(beat.request.nonce, link->boot_nonce());
    EXPECT_TRUE(log.matching("dongle tunnel: HEARTBEAT refused").empty());

    // A refusal is logged and the next one still goes.
    dongle.set_heartbeat_result(3);
    const auto sent = dongle.heartbeats(0);
    // Two more beats after the refusal show a refused heartbeat does not stop the loop.
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0) >= sent + 2; }));
    const auto refused = log.matching("dongle tunnel: HEARTBEAT refused");
    ASSERT_FALSE(refused.empty());
    // The log field shows the command and result of the refusing reply.
    EXPECT_EQ(refused[0].field("reply"), "Some(Reply { cmd: 6, result: 3 })");
    // Every tick is at least a period after the one before.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    link->close();
    // Closing the link ends the heartbeat task.
    ASSERT_TRUE(wait_until([&] { return task.is_finished(); }));
}

TEST_F(TunnelLinkTest, HeartbeatEndsWithItsSession) {
    auto timings = quick();
    timings.heartbeat_every = 20ms;
    auto link = start(timings);
    auto session = open_session(*link, 7);
    auto task = link->spawn_heartbeat(session);
    // The session ends before the first period is up, so the task stops without sending a beat.
    session->end();
    ASSERT_TRUE(wait_until([&] { return task.is_finished(); }));
    EXPECT_EQ(dongle.heartbeats(0), 0U);
}

TEST_F(TunnelLinkTest, SendCloseWritesCloseAndWaitsForNothing) {
    auto link = start();
    // The held request gets no reply, yet send_close still returns, so it does not wait for one.
    dongle.hold(1);
    run(link->send_close(identity(7)));
    const auto closes = dongle.requests(req::CLOSE);
    ASSERT_EQ(closes.size(), 1U);
    EXPECT_EQ(closes[0].frame.ticket, 7U);
    EXPECT_EQ(closes[0].request.nonce, link->boot_nonce());

    run(link->shut());
    // After shut the pump reports the link closed, and send_close then writes nothing and still
    // returns.
    EXPECT_EQ(link->pump(), std::unexpected(closed_err()));
    run(link->send_close(identity(7)));
    EXPECT_EQ(dongle.requests(req::CLOSE).size(), 1U);
}

TEST_F(TunnelLinkTest, LeaseCommandChecksTheReply) {
    auto link = start();
    // The open session supplies the ticket 7 that the END command goes out with.
    open_session(*link, 7);
    dongle.set_end_result(0x12);
    // The reply's result byte is handed back as the command's value.
    EXPECT_EQ(run(link->lease_command(req::END, 5)), 0x12);
    const auto ends = dongle.requests(req::END);
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends[0].request.lease, 5U);
    EXPECT_EQ(ends[0].frame.ticket, 7U);
    // A reply to another request code is no answer.
    dongle.hold(1);
    auto command = runtime.spawn(link->lease_command(req::HEARTBEAT, 5));
    ASSERT_TRUE(wait_until([&] { return dongle.held().size() == 1; }));
    // The held HEARTBEAT gets a reply carrying the END code, which must not count as its answer.
    dongle.reply_to(dongle.held()[0], wire::reply(req::END, 0));
    EXPECT_EQ(join(command),
              std::unexpected(TransportError::send_failed("dongle tunnel: bad lease reply")));
}

TEST_F(TunnelLinkTest, DroppingTheLastHolderOnTheRuntimeReleasesThePump) {
    auto link = start();
    // The last shared holder of the link is dropped inside a task on the runtime, not on the test
    // thread.
    auto done = runtime.block_on([](std::shared_ptr<Link> l) -> rt::Task<bool> {
        l.reset();
        co_return true;
    }(std::move(link)));
    EXPECT_TRUE(done.has_value());
    // Once that holder is gone the pump lets go of the report handle, and the simulator's open
    // count for the tunnel collection drops to zero.
    ASSERT_TRUE(wait_until(
        [&] { return simulator.open_devices(dongle_handle, sim::Collection::Tunnel) == 0; }));
}

}  // namespace
}  // namespace tovra_app_lib::dongle::tunnel::testing
