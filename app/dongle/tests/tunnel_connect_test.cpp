// Opening a headset session through the tunnel and the session's transport, against the
// simulator's tunnel collection through the real HID link and pump, with a headset simulator
// behind the dongle on a socketpair.

#include <fmt/format.h>
#include <sys/socket.h>

#include <vector>

#include "dongle/service.hpp"
#include "dongle/tunnel/connector.hpp"
#include "dongle/tunnel_book.hpp"
#include "tovra/headset_sim/headset.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"
#include "tunnel_rig.hpp"

namespace tovra_app_lib::dongle::tunnel::testing {
namespace connect_tests {

namespace req = payload::request;
namespace hs = tovra::headset_sim;
using Kind = TransportError::Kind;

// Same six bytes in two types: the OPEN request carries a wire::Mac, and the link remembers an
// Address.
const wire::Mac headset_mac{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};
const Address headset_address{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};

// A TARGET page offering the headset as ready with reason 0; its ticket becomes the ticket of the
// OPEN frame. Upgrade is left at its default.
wire::TargetPage offered(std::uint32_t ticket, std::uint8_t route = 1) {
    return {.offered = 1,
            .identity_kind = 1,
            .peer = headset_mac,
            .route = route,
            .ready = 1,
            .reason = 0,
            .ticket = ticket};
}

class TunnelConnect : public TunnelRig {
  protected:
    TunnelConnect() {
        int fds[2];
        // The headset simulator and the dongle's headset side talk over this socket pair, so
        // frames sent through the tunnel reach a real headset reader.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        headset->attach(fds[0]);
        dongle.attach_headset(fds[1]);
        // No TARGET page: the control session's peer is opened.
        dongle.set_core({.caps = 0x0001, .open_ticket = 0x77});
        // The link_up and accept waits are long, so only tests that lower them can time out.
        timings.link = quick();
        timings.link_up_wait = 10s;
        timings.transport.accept_wait = 10s;
    }
    // The headset's reader is stopped before the fixture's members are destroyed.
    ~TunnelConnect() override { headset->stop(); }

    std::shared_ptr<TunnelConnector> connector() {
        // A new connector per connect, but the book is shared, so links and leases stored by one
        // connect are seen by the next.
        return std::make_shared<TunnelConnector>(runtime, sim_opener, peers, book, timings);
    }
    transport::Result<transport::Link> connect(std::string route = {}) {
        auto c = connector();
        // An empty argument means the fixture's own dongle route.
        return run(c->connect(route.empty() ? this->route : route, false));
    }
    static std::shared_ptr<TunnelTransport> tunnel_of(const transport::Link& link) {
        // Null when the link's transport is not a tunnel transport.
        return std::dynamic_pointer_cast<TunnelTransport>(link.transport);
    }
    transport::Result<> send(transport::Transport& t, const std::vector<std::uint8_t>& frame) {
        return run(t.send(frame));
    }
    std::size_t count(std::uint8_t code) const { return dongle.requests(code).size(); }

    // Route text for the rig's dongle, in the "dongle:" plus id form that route_of accepts.
    const std::string route = "dongle:" + id.to_string();
    std::shared_ptr<hs::Device> headset = std::make_shared<hs::Device>(hs::Profile::hqz703());
    std::shared_ptr<SimOpener> sim_opener = std::make_shared<SimOpener>(opener);
    std::shared_ptr<FixedPeer> peers = std::make_shared<FixedPeer>();
    std::shared_ptr<TunnelBook> book = std::make_shared<TunnelBook>(runtime);
    ConnectorTimings timings;
};

std::vector<std::uint8_t> bytes_of(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // No 0xFF: the headset's reader skips it all as noise before a frame.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 250);
    return out;
}

TEST(TunnelRoute, OnlyDongleIdsAreRoutes) {
    EXPECT_EQ(route_of("dongle:0A:1B:2C:3D:4E:5F"), ipc::parse_device_id("0A:1B:2C:3D:4E:5F"));
    // Only the exact lowercase "dongle:" prefix followed by a full six-octet id is a route; an
    // empty, short, bare or capitalised form is not.
    for (const char* text : {"dongle:", "dongle", "dongle:nope", "0A:1B:2C:3D:4E:5F",
                             "Dongle:0A:1B:2C:3D:4E:5F", "dongle:0A:1B:2C:3D:4E"}) {
        EXPECT_FALSE(route_of(text).has_value()) << text;
    }
}

TEST_F(TunnelConnect, NoRouteIsOpenedAndAMissingDongleIsNotConnected) {
    for (const std::string text : {"00:11:22:33:44:55", "dongle:nope", "dongle:"}) {
        // Texts that are not routes fail before anything is opened, with the given text in the
        // message.
        EXPECT_EQ(connect(text),
                  std::unexpected(TransportError::bluetooth("not a dongle route: " + text)));
    }
    EXPECT_EQ(sim_opener->opened, 0);
    EXPECT_TRUE(simulator.written().empty());

    // A well-formed route to a dongle that is not plugged in fails as unreachable, not as a bad
    // route.
    EXPECT_EQ(connect("dongle:0A:1B:2C:3D:4E:5F"),
              std::unexpected(TransportError::device_unreachable("the dongle is not connected")));
}

TEST_F(TunnelConnect, TheControlSessionsPeerIsOpenedWithoutATarget) {
    auto link = connect();
    ASSERT_TRUE(link.has_value()) << link.error().message();
    const auto opens = dongle.requests(req::OPEN);
    ASSERT_EQ(opens.size(), 1U);
    // With no TARGET page, the peer query supplies the address, route 1 is used and the core
    // page's open_ticket 0x77 is the frame's ticket.
    EXPECT_EQ(opens[0].request.address, headset_mac);
    EXPECT_EQ(opens[0].request.route, 1);
    EXPECT_EQ(opens[0].frame.ticket, 0x77U);
    EXPECT_EQ(peers->asked, 1);
    // With no LINK_UP override, the frame limit is 1024 and the transport offers no byte stream.
    EXPECT_EQ(link->transport->max_frame_len(), 1024U);
    EXPECT_EQ(link->transport->stream(), nullptr);
    EXPECT_EQ(log.matching("dongle tunnel open").size(), 1U);
    {
        // A successful connect registers the link in the book, remembering the opened headset's
        // address.
        auto opened_link = book->open_link(id);
        ASSERT_NE(opened_link, nullptr);
        EXPECT_EQ(*opened_link->remembered.lock(), headset_address);
    }

    // A peer query that fails is the connect's failure, and the link is let go.
    run(link->transport->disconnect());
    // The peer query now fails; the connect reports that failure, sends no OPEN and releases the
    // HID collection.
    peers->answer = std::unexpected(TransportError::device_unreachable("no headset on the dongle"));
    EXPECT_EQ(connect(),
              std::unexpected(TransportError::device_unreachable("no headset on the dongle")));
    EXPECT_TRUE(wait_until(
        [&] { return simulator.open_devices(dongle_handle, sim::Collection::Tunnel) == 0; }));
    EXPECT_EQ(count(req::OPEN), 1U);
}

TEST_F(TunnelConnect, AnOfferedTargetIsOpenedAndOthersAreRefusedByReason) {
    // Caps 0x000F enable the TARGET page, so the target decides what is opened and no peer is
    // asked.
    dongle.set_core({.caps = 0x000F, .open_ticket = 0x77});
    struct Case {
        std::uint8_t reason;
        std::string_view code;
    };
    // Each reason not ready maps to a refusal code; the message shows the reason as two hex
    // digits, for example 19 as 0x13.
    const Case refusals[] = {{19, "dongle_target_busy"},  {20, "dongle_target_busy"},
                             {23, "dongle_target_busy"},  {25, "dongle_target_call"},
                             {33, "upgrade_in_progress"}, {4, "dongle_control_unavailable"}};
    for (const auto& c : refusals) {
        SCOPED_TRACE(int(c.reason));
        auto page = offered(0);
        page.ready = 0;
        page.reason = c.reason;
        dongle.set_target(page);
        EXPECT_EQ(
            connect(),
            std::unexpected(TransportError::refused(
                fmt::format("target not offered (route 1, reason {:#04x})", c.reason), c.code)));
    }
    // Route 2 needs the LE capability bit.
    dongle.set_core({.caps = 0x000B, .open_ticket = 0x77});
    // Caps 0x000B differ from 0x000F only in bit 0x0004, and without it route 2 is refused even
    // though ready and reason 0 say offered.
    dongle.set_target(offered(0x55, 2));
    EXPECT_EQ(connect(),
              std::unexpected(TransportError::refused("target not offered (route 2, reason 0x00)",
                                                      "dongle_control_unavailable")));
    // None of the refusals sent an OPEN or asked for a peer.
    EXPECT_EQ(count(req::OPEN), 0U);
    EXPECT_EQ(peers->asked, 0);

    dongle.set_target(offered(0x55));
    auto link = connect();
    ASSERT_TRUE(link.has_value()) << link.error().message();
    ASSERT_EQ(count(req::OPEN), 1U);
    // The target's ticket 0x55 replaces the core page's 0x77 for the OPEN and becomes the dongle's
    // session ticket.
    EXPECT_EQ(dongle.requests(req::OPEN)[0].frame.ticket, 0x55U);
    ASSERT_NE(book->open_link(id), nullptr);
    EXPECT_EQ(book->opened_target(id)->target->ticket, 0x55U);
    EXPECT_EQ(dongle.session_ticket(), 0x55U);
}

TEST_F(TunnelConnect, StaleIsRetriedTwiceForAPeerAndNeverForATarget) {
    // OPEN results of 34 make the connector fail with "stale" once its retries run out; two are
    // scripted here, then the default answer succeeds.
    dongle.script_open({.result = 34});
    dongle.script_open({.result = 34});
    auto link = connect();
    ASSERT_TRUE(link.has_value()) << link.error().message();
    EXPECT_EQ(count(req::OPEN), 3U);
    // Each refused OPEN is closed under the identity it tried.
    EXPECT_EQ(count(req::CLOSE), 2U);
    // Disconnect before the next attempts, so CLOSE counts only come from refused OPENs.
    run(link->transport->disconnect());

    const auto before = count(req::OPEN);
    for (int i = 0; i < 3; ++i) dongle.script_open({.result = 34});
    // Three 34s in a row fail after three OPENs, so a peer gets at most two retries.
    EXPECT_EQ(connect(), std::unexpected(TransportError::connect_failed("stale")));
    EXPECT_EQ(count(req::OPEN), before + 3);

    dongle.set_core({.caps = 0x000F, .open_ticket = 0x77});
    dongle.set_target(offered(0x55));
    // With a target, a single 34 is reported as the target having changed, and no further OPEN is
    // sent.
    dongle.script_open({.result = 34});
    EXPECT_EQ(connect(), std::unexpected(TransportError::refused("the target changed before OPEN",
                                                                 "dongle_target_changed")));
    EXPECT_EQ(count(req::OPEN), before + 4);
}

TEST_F(TunnelConnect, OpenResultsAndLinkUps) {
    struct Case {
        const char* what;
        sim::OpenAnswer open;
        sim::LinkUpSetup up;
        std::optional<TransportError> error;  // none: opened
        std::size_t max_frame = 0;
    };
    // Builds a LINK_UP with a frame limit and a grant end, the last fragment the dongle allows.
    const auto grants = [](std::uint16_t limit, std::uint32_t grant) {
        return sim::LinkUpSetup{.frame_limit = limit, .grant_end = grant};
    };
    // The limit is capped at 1024, and the grant must cover a whole frame of that size: 25
    // fragments do, 24 do not. A 41-byte limit fits in one fragment, and a zero grant or zero
    // limit fails.
    const Case cases[] = {
        {"no link",
         {.result = 32},
         {},
         TransportError::device_unreachable("the dongle has no link to the headset (route 1)")},
        {"updating", {.result = 33}, {}, TransportError::connect_failed("the dongle is updating")},
        {"other result",
         {.result = 7},
         {},
         TransportError::connect_failed("dongle tunnel: OPEN refused (0x07)")},
        {"other ticket",
         {.result = 0, .ticket = 0x99},
         {},
         TransportError::connect_failed("dongle tunnel: OPEN answered another session")},
        {"limit capped", {}, grants(2000, 25), std::nullopt, 1024},
        {"one short",
         {},
         grants(2000, 24),
         TransportError::connect_failed("dongle tunnel: LINK_UP grants no whole frame")},
        {"one fragment", {}, grants(41, 1), std::nullopt, 41},
        {"no grant",
         {},
         grants(41, 0),
         TransportError::connect_failed("dongle tunnel: LINK_UP grants no whole frame")},
        {"no limit",
         {},
         grants(0, 10),
         TransportError::connect_failed("dongle tunnel: LINK_UP grants no whole frame")},
        {"another session",
         {},
         {.ticket = 0x4242},
         TransportError::connect_failed("dongle tunnel: LINK_UP for another session")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dongle.script_open(c.open);
        dongle.set_link_up(c.up);
        const auto opens = count(req::OPEN);
        const auto closes = dongle.requests(req::CLOSE);
        // A fresh connect per case; the scripted OPEN answer and LINK_UP setup apply only to this
        // attempt.
        auto link = connect();
        EXPECT_EQ(count(req::OPEN), opens + 1);
        const auto closed = dongle.requests(req::CLOSE);
        if (c.error) {
            EXPECT_EQ(link, std::unexpected(*c.error));
            // The identity tried is closed, and only that one.
            ASSERT_EQ(closed.size(), closes.size() + 1);
            // The CLOSE carries the ticket of the OPEN just refused, so the session that was tried
            // is the one closed.
            EXPECT_EQ(closed.back().frame.ticket, dongle.requests(req::OPEN).back().frame.ticket);
        } else {
            ASSERT_TRUE(link.has_value()) << link.error().message();
            EXPECT_EQ(link->transport->max_frame_len(), c.max_frame);
            EXPECT_EQ(closed.size(), closes.size());
            run(link->transport->disconnect());
        }
        // Every case, passed or failed, must release the tunnel collection before the next one
        // starts.
        EXPECT_TRUE(wait_until(
            [&] { return simulator.open_devices(dongle_handle, sim::Collection::Tunnel) == 0; }));
    }

    // No LINK_UP within the wait.
    timings.link_up_wait = 100ms;
    // The dongle sends no LINK_UP, so the connect waits 100ms and reports the dongle unreachable.
    dongle.set_link_up({.send = false});
    EXPECT_EQ(connect(),
              std::unexpected(TransportError::device_unreachable("dongle tunnel: no LINK_UP")));
}

TEST_F(TunnelConnect, FramesUpToTheLimitGoAndComeBackInOrder) {
    auto link = connect();
    ASSERT_TRUE(link.has_value());
    auto& t = *link->transport;
    const auto full = bytes_of(1024);
    // Exactly the 1024-byte limit is accepted; one byte more is refused before anything is
    // written.
    EXPECT_TRUE(send(t, full).has_value());
    EXPECT_EQ(send(t, bytes_of(1025)), std::unexpected(TransportError::send_failed(
                                           "GAIA frame of 1025 bytes over the tunnel limit 1024")));
    // The size check leaves the session up: a real request still reaches the headset and its
    // answer comes back through the session's inbound bytes.
    const auto request =
        tovra::protocol::encode_bredr(tovra::protocol::legacy_api_version_req(), false);
    // The session outlives the oversized send, so a real request still goes through.
    EXPECT_TRUE(send(t, request).has_value());
    const auto messages = dongle.messages();
    // Only two messages reached the dongle; the 1025-byte frame never left the transport.
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0], full);
    EXPECT_EQ(messages[1], request);
    ASSERT_TRUE(headset->wait_received(1, 10000));
    auto chunk = run(link->inbound.recv());
    ASSERT_TRUE(chunk.has_value());
    EXPECT_FALSE(chunk->empty());
    // The headset's answer arrives through the link's inbound channel as raw bytes, starting at a
    // frame boundary.
    EXPECT_EQ(chunk->front(), 0xFF);  // a frame's start byte
}

TEST_F(TunnelConnect, ASecondSendWaitsForTheFirstsAcceptance) {
    // The dongle gives no TX_ACCEPTED until the test sends one by hand, so the sender's progress
    // is visible step by step.
    dongle.set_accept(sim::Accept::Withheld);
    auto link = connect();
    ASSERT_TRUE(link.has_value());
    auto t = link->transport;
    const auto a = bytes_of(100);
    const auto b = bytes_of(50);
    auto first = runtime.spawn(t->send(a));
    ASSERT_TRUE(wait_until([&] { return dongle.messages().size() == 1; }));
    // The second send is started while the first is still unaccepted; it must not split its
    // message until the first is accepted.
    auto second = runtime.spawn(t->send(b));
    const std::uint32_t ticket = *dongle.session_ticket();
    // Fragments 1..3 make the first message.
    dongle.tx_accepted(ticket,
                       {.first = 1, .accepted = 3, .length = 100, .grant_end = 80, .revision = 1});
    // The 100-byte message took fragments 1 to 3; accepting them ends the first send.
    EXPECT_TRUE(join(first).has_value());
    ASSERT_TRUE(wait_until([&] { return dongle.messages().size() == 2; }));
    // The second, 50-byte message follows as fragments 4 and 5, with the revision one higher.
    dongle.tx_accepted(ticket,
                       {.first = 4, .accepted = 5, .length = 50, .grant_end = 80, .revision = 2});
    // Split only after the first was accepted: a split while it was in flight is refused and
    // would have ended the session.
    EXPECT_TRUE(join(second).has_value());
    EXPECT_EQ(dongle.messages()[1], b);
    // Neither send broke the session, so holding back the second split kept it alive.
    EXPECT_FALSE(tunnel_of(*link)->session()->is_ended());
}

TEST_F(TunnelConnect, AWithheldAcceptanceIsAskedForAndAFailedTxEndsTheSession) {
    // A 100ms acceptance wait: a withheld TX_ACCEPTED makes the sender read the TX page instead.
    timings.transport.accept_wait = 100ms;
    dongle.set_accept(sim::Accept::Withheld);
    auto link = connect();
    ASSERT_TRUE(link.has_value());
    auto t = tunnel_of(*link);
    EXPECT_TRUE(send(*t, bytes_of(100)).has_value());
    EXPECT_EQ(log.matching("dongle tunnel: no TX_ACCEPTED; asking STATUS TX").size(), 1U);
    // Exactly one TX page read stands in for the missing acceptance.
    EXPECT_EQ(dongle.status_reads(payload::page::TX), 1U);
    // The page's grant end is the sender's now: three fragments accepted, 64 beyond.
    EXPECT_EQ((*t->session()->tx.lock())->grant_end, 3U + 64U);

    // Late, but within the wait: no page is read.
    dongle.set_accept(sim::Accept::Late, 20ms);
    // An acceptance 20ms late fits in the 10s wait, so no further TX page is read.
    timings.transport.accept_wait = 10s;
    auto patient = connect();
    ASSERT_TRUE(patient.has_value());
    EXPECT_TRUE(send(*patient->transport, bytes_of(10)).has_value());
    EXPECT_EQ(dongle.status_reads(payload::page::TX), 1U);
    run(patient->transport->disconnect());

    dongle.set_accept(sim::Accept::Withheld);
    // The TX page now reports state 5 with failure 9; the next withheld acceptance is resolved
    // from it as a failure.
    dongle.set_tx({.state = 5, .failure = 9});
    EXPECT_EQ(send(*t, bytes_of(10)),
              std::unexpected(TransportError::send_failed("dongle tunnel: frame not accepted")));
    const auto failed = log.matching("dongle tunnel: the dongle's TX failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].field("failure"), "9");
    // A failed TX ends the session, so every later send gets the closed error.
    EXPECT_TRUE(t->session()->is_ended());
    EXPECT_EQ(send(*t, bytes_of(10)), std::unexpected(closed_err()));
}

TEST_F(TunnelConnect, AFailedWriteEndsTheSession) {
    auto link = connect();
    ASSERT_TRUE(link.has_value());
    auto t = tunnel_of(*link);
    // Writes to the tunnel collection now fail, so the send fails while writing, not while waiting
    // for acceptance.
    simulator.set_faults(dongle_handle, sim::Collection::Tunnel, sim::Faults{.write_fails = true});
    auto sent = send(*t, bytes_of(10));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), Kind::SendFailed);
    // The write error is wrapped with the "dongle tunnel: " prefix and reported as SendFailed.
    EXPECT_TRUE(sent.error().text().starts_with("dongle tunnel: ")) << sent.error().text();
    EXPECT_TRUE(t->session()->is_ended());
}

TEST_F(TunnelConnect, DisconnectClosesOnceAndADroppedTransportNever) {
    auto link = connect();
    ASSERT_TRUE(link.has_value());
    auto t = tunnel_of(*link);
    run(t->disconnect());
    // A second disconnect finds the session ended and sends no second CLOSE.
    run(t->disconnect());
    EXPECT_EQ(count(req::CLOSE), 1U);
    EXPECT_TRUE(t->session()->is_ended());
    EXPECT_EQ(send(*t, bytes_of(1)), std::unexpected(closed_err()));
    EXPECT_EQ(t->link(), std::unexpected(closed_err()));
    // The link was this transport's alone: it is shut and the collection let go.
    EXPECT_TRUE(wait_until(
        [&] { return simulator.open_devices(dongle_handle, sim::Collection::Tunnel) == 0; }));
    // After the disconnect the inbound channel is closed, so receiving yields no chunk.
    auto inbound = std::move(link->inbound);
    EXPECT_FALSE(run(inbound.recv()).has_value());

    auto dropped = connect();
    ASSERT_TRUE(dropped.has_value());
    auto session = tunnel_of(*dropped)->session();
    // Dropping the transport without disconnect ends the session and lets the link go, but sends
    // no CLOSE.
    dropped->transport.reset();
    EXPECT_TRUE(session->is_ended());
    EXPECT_TRUE(wait_until(
        [&] { return simulator.open_devices(dongle_handle, sim::Collection::Tunnel) == 0; }));
    EXPECT_EQ(count(req::CLOSE), 1U);
}

TEST_F(TunnelConnect, ReconnectsUnderAnUpgradeLease) {
    dongle.set_core({.caps = 0x000F, .open_ticket = 0x77});
    // A classic target on route 1 that allows an upgrade, so a lease can be stored on its link.
    auto classic = offered(0x55);
    classic.upgrade = 1;
    dongle.set_target(classic);
    auto first = connect();
    ASSERT_TRUE(first.has_value());
    // The lease with id 9 is stored on the link this connect opened, so later connects can reuse
    // that link.
    book->store_lease(id, UpgradeLease::make(book->open_link(id), 9));

    // The headset's link drops; the lease keeps the tunnel link, and the session is opened on it
    // again under the lease, to the headset it remembers.
    const auto drop = [&](const transport::Link& link) {
        // LINK_DOWN for the current session ticket ends that session on the dongle's side; the
        // wait makes sure the transport has seen it.
        dongle.link_down(*dongle.session_ticket(), 1);
        ASSERT_TRUE(wait_until([&] { return tunnel_of(link)->session()->is_ended(); }));
    };
    // After the drop the lease still holds the link, so the next connect reopens on it and opens
    // no new HID device.
    drop(*first);
    auto again = connect();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(sim_opener->opened, 1);
    // The reopened OPEN carries lease 9, the remembered headset and route 1.
    EXPECT_EQ(dongle.requests(req::OPEN).back().request.lease, 9U);
    EXPECT_EQ(dongle.requests(req::OPEN).back().request.address, headset_mac);
    EXPECT_EQ(dongle.requests(req::OPEN).back().request.route, 1);

    // An open under the lease that fails leaves the link without a session: lease requests go
    // out under the boot pair again.
    drop(*again);
    // A grant end of 10 is short of a whole 1024-byte frame, so the open under the lease fails
    // after OPEN.
    dongle.set_link_up({.frame_limit = 1024, .grant_end = 10});
    EXPECT_EQ(connect(), std::unexpected(TransportError::connect_failed(
                             "dongle tunnel: LINK_UP grants no whole frame")));
    EXPECT_EQ(book->lease(id)->link->current(), nullptr);
    // After that failure the lease link falls back to its boot pair with ticket 0 for lease
    // requests.
    EXPECT_EQ(book->lease(id)->link->lease_identity(), (Identity{dongle.boot_pair(), 0}));
    dongle.set_link_up({});

    // The lease's link is lost: the next open is a normal one and takes the lease on its link.
    book->lease(id)->link->close();
    // With the lease's link closed, a normal connect opens a new HID device and the lease is taken
    // again as 11.
    dongle.script_begin({.result = 0, .lease_id = 11});
    auto reopened = connect();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    EXPECT_EQ(sim_opener->opened, 2);
    EXPECT_EQ(book->lease(id)->lease_id, 11U);
    EXPECT_EQ(log.matching("dongle: headset-upgrade lease taken again on a new link").size(), 1U);
}

TEST_F(TunnelConnect, AnLeSessionResumesUnderItsLeaseOrTakesItAgain) {
    dongle.set_core({.caps = 0x000F, .open_ticket = 0x77});
    // An LE target on route 2 that allows an upgrade.
    auto le = offered(0x56, 2);
    le.upgrade = 1;
    dongle.set_target(le);
    auto first = connect();
    ASSERT_TRUE(first.has_value());
    auto link = book->open_link(id);
    book->store_lease(id, UpgradeLease::make(link, 21));
    // The lease's route comes from the stored view of the opened target, here 2.
    ASSERT_EQ(book->lease(id)->route, 2);

    // The dongle still holds the lease for this link: OPEN under it, route 2.
    dongle.set_lease({.state = 2, .lease_id = 21, .holder = link->boot_nonce()});
    // The dongle reports the lease as held by this link's boot nonce, so the reconnect opens under
    // lease 21.
    dongle.link_down(*dongle.session_ticket(), 1);
    auto held = connect();
    ASSERT_TRUE(held.has_value()) << held.error().message();
    auto open = dongle.requests(req::OPEN).back().request;
    EXPECT_EQ(open.lease, 21U);
    EXPECT_EQ(open.route, 2);
    EXPECT_EQ(open.address, headset_mac);

    // The lease went with the headset's link: the target is opened and the lease taken again.
    dongle.set_lease({});
    // The lease page is now empty, so the reconnect opens the target directly and takes the lease
    // again as 22 on the same HID device.
    dongle.link_down(*dongle.session_ticket(), 1);
    dongle.script_begin({.result = 0, .lease_id = 22});
    auto retaken = connect();
    ASSERT_TRUE(retaken.has_value()) << retaken.error().message();
    EXPECT_EQ(log.matching("dongle: the LE upgrade lease went with the headset's link").size(), 1U);
    open = dongle.requests(req::OPEN).back().request;
    EXPECT_EQ(open.lease, 0U);  // the target's own OPEN
    EXPECT_EQ(open.route, 2);
    EXPECT_EQ(book->lease(id)->lease_id, 22U);
    // Both reconnects reused the first HID device.
    EXPECT_EQ(sim_opener->opened, 1);

    // A headset that is not back on the dongle yet.
    dongle.link_down(*dongle.session_ticket(), 1);
    // The target now names another peer than the remembered headset, so the connect reports it
    // unreachable.
    dongle.set_lease({});
    auto elsewhere = le;
    elsewhere.peer = wire::Mac{0x00, 0x1A, 0x7D, 0x09, 0x09, 0x09};
    dongle.set_target(elsewhere);
    EXPECT_EQ(connect(), std::unexpected(TransportError::device_unreachable(
                             "dongle tunnel: the headset is not back on the dongle yet")));
}

}  // namespace connect_tests
}  // namespace tovra_app_lib::dongle::tunnel::testing
