// The tunnel book and the upgrade lease against the simulator's tunnel collection.

#include "dongle/tunnel_book.hpp"

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "tunnel_rig.hpp"

namespace tovra_app_lib::dongle::tunnel::testing {
namespace {

namespace req = payload::request;

// Session ticket for every link opened here; each BEGIN must carry it in its frame.
constexpr std::uint32_t TICKET = 0x1234;

// With both periods an hour long, no heartbeat goes out and no completion wait expires during a
// test, unless a test passes shorter timings.
LeaseTimings no_beats() {
    return LeaseTimings{.heartbeat_every = 1h, .completion_wait = 1h};
}

class TunnelBookTest : public TunnelRig {
  protected:
    // Every book shares the rig's runtime, so its heartbeats and lease tasks run on the same
    // executor that run() drives.
    std::shared_ptr<TunnelBook> make_book(LeaseTimings t = no_beats()) {
        return std::make_shared<TunnelBook>(runtime, t);
    }
    // A link with a session open, registered in the book.
    std::shared_ptr<Link> opened(TunnelBook& b) {
        // The session is opened before the link is registered, so the book sees an open link from
        // the start.
        auto link = start();
        open_session(*link, TICKET);
        b.register_link(id, link);
        return link;
    }
    // Takes a lease as the update would and stores it.
    UpgradeLease lease_on(TunnelBook& b, const std::shared_ptr<Link>& link,
                          std::uint32_t lease_id) {
        // The BEGIN answer must be scripted before begin_lease sends BEGIN, or the dongle's
        // default answer is used.
        dongle.script_begin({.result = 0, .lease_id = lease_id});
        auto taken = run(begin_lease(link, b.timings()));
        EXPECT_EQ(taken, lease_id);
        // The lease's route comes from the link's stored target view, so set that view before this
        // call when the route matters.
        auto lease = UpgradeLease::make(link, lease_id);
        b.store_lease(id, lease);
        return lease;
    }
};

TEST_F(TunnelBookTest, TakingALease) {
    struct Case {
        const char* name;
        std::function<void(sim::TunnelDongle&)> setup;
        // How long begin_lease waits for a completion after a pending BEGIN before it reads the
        // lease page.
        std::chrono::milliseconds completion_wait;
        std::expected<std::uint32_t, LeaseError> result;
        // Expected STATUS reads of page 3, the lease page: 1 when the page decides, 0 when BEGIN
        // or its completion settles the result.
        std::size_t lease_reads;
    };
    using Completion = sim::BeginAnswer::Completion;
    // Completion results up to 15 fall back to the page, 16 and above refuse. A completion whose
    // nonce differs from the link's boot nonce is ignored, so the 50ms wait runs out and the page
    // decides. A refused BEGIN ends the attempt with no page read.
    const Case cases[] = {
        {"granted: the lease page decides at once",
         [](auto& d) { d.script_begin({.result = 0, .lease_id = 0x51}); }, 3600s, 0x51U, 1},
        {"pending with an active completion",
         [](auto& d) { d.script_begin({.result = 1, .completion = Completion{.lease_id = 0x61}}); },
         3600s, 0x61U, 0},
        {"pending without a completion: the page decides after the wait",
         [](auto& d) { d.script_begin({.result = 1, .lease_id = 0x71}); }, 50ms, 0x71U, 1},
        {"completion refused above 15",
         [](auto& d) {
             // The completion's 0x61 is never returned; its result 16 refuses the lease before the
             // page's 0x71 is read.
             d.script_begin({.result = 1,
                             .completion = Completion{.result = 16, .lease_id = 0x61},
                             .lease_id = 0x71});
         },
         3600s, std::unexpected(LeaseError::refused(16)), 0},
        {"completion 15: the page decides",
         [](auto& d) {
             // Result 15 is the highest that still reads the page, so 0x71 comes back, not the
             // completion's 0x61.
             d.script_begin({.result = 1,
                             .completion = Completion{.result = 15, .lease_id = 0x61},
                             .lease_id = 0x71});
         },
         3600s, 0x71U, 1},
        {"completion with another nonce is not ours",
         [](auto& d) {
             // Nonce 3 is not this link's boot nonce, so the completion is skipped and the page is
             // read once the wait ends.
             d.script_begin({.result = 1,
                             .completion = Completion{.lease_id = 0x61, .nonce = 3},
                             .lease_id = 0x71});
         },
         50ms, 0x71U, 1},
        {"page held by another nonce",
         [](auto& d) { d.set_lease({.state = 2, .lease_id = 0x51, .holder = 0xDEAD}); }, 3600s,
         std::unexpected(LeaseError::refused(4)), 1},
        {"BEGIN refused", [](auto& d) { d.script_begin({.result = 0x19}); }, 3600s,
         std::unexpected(LeaseError::refused(0x19)), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh simulator per case keeps scripted answers and request logs from leaking between
        // cases.
        sim::Simulator s;
        const int d = s.plug({.serial = serial});
        sim::TunnelDongle tunnel(s, d);
        c.setup(tunnel);
        auto o = *hid::HidOpener::create(s);
        auto link = *Link::start(runtime, std::move(*o->open_reports(id, true)), quick());
        // A session is set straight on the link with the boot pair and TICKET, without an OPEN, so
        // BEGIN has a session to travel on.
        link->set_current(std::make_shared<Session>(Identity{tunnel.boot_pair(), TICKET},
                                                    inbound_channel().first));
        // Only completion_wait is set; the heartbeat period keeps its default.
        auto taken = run(begin_lease(link, LeaseTimings{.completion_wait = c.completion_wait}));
        EXPECT_EQ(taken, c.result);
        EXPECT_EQ(tunnel.status_reads(3), c.lease_reads);
        const auto begins = tunnel.requests(req::BEGIN);
        ASSERT_EQ(begins.size(), 1U);
        // BEGIN carries the link's boot nonce, which is the nonce the completion and lease page
        // are matched against.
        EXPECT_EQ(begins[0].request.nonce, link->boot_nonce());
        EXPECT_EQ(begins[0].frame.ticket, TICKET);
        // In every outcome, granted, refused or timed out, begin_lease leaves no completion waiter
        // behind on the link.
        EXPECT_TRUE(link->completions.lock()->empty());
        // The link is shut before the case's simulator leaves scope, so its tasks stop first.
        run(link->shut());
    }
}

TEST_F(TunnelBookTest, LeaseErrorTexts) {
    // The refusal code is printed as two hex digits after 0x: 16 becomes 0x10 and 25 becomes 0x19.
    EXPECT_EQ(LeaseError::refused(16).message(), "BEGIN refused (0x10)");
    EXPECT_EQ(LeaseError::refused(4).message(), "BEGIN refused (0x04)");
    EXPECT_EQ(LeaseError::refused(25).message(), "BEGIN refused (0x19)");
    EXPECT_EQ(LeaseError::transport(closed_err()).message(), "dongle tunnel closed");
}

TEST_F(TunnelBookTest, NoSessionNoLease) {
    auto link = start();
    // With no session on the link, begin_lease fails as a closed transport and sends no request at
    // all.
    EXPECT_EQ(run(begin_lease(link)), std::unexpected(LeaseError::transport(closed_err())));
    EXPECT_TRUE(dongle.requests().empty());
}

TEST_F(TunnelBookTest, EntriesAndLinks) {
    auto b = make_book();
    // An id the book has never seen has no link, no target and no lease.
    EXPECT_EQ(b->open_link(id), nullptr);
    EXPECT_EQ(b->opened_target(id), std::nullopt);
    EXPECT_FALSE(b->lease_active(id));
    // A gate is made on first ask and the same one comes back afterwards, even after the link
    // closes.
    auto gate = b->gate(id);
    EXPECT_EQ(b->gate(id), gate);

    auto link = opened(*b);
    EXPECT_EQ(b->open_link(id), link);
    // Registering a link stores no target view; opened_target stays empty until one is written.
    EXPECT_EQ(b->opened_target(id), std::nullopt);
    *link->target.lock() = TargetView{std::nullopt, 3};
    EXPECT_EQ(b->opened_target(id), (TargetView{std::nullopt, 3}));

    auto lease = lease_on(*b, link, 0x51);
    // The stored view has no target, so the lease gets route 1; a view with a target gives that
    // target's route.
    EXPECT_EQ(lease.route, 1);
    EXPECT_TRUE(b->lease_active(id));
    EXPECT_FALSE(b->lease_lost(id));
    // The book still holds the link, but once it is closed open_link hides it and the lease counts
    // as lost.
    link->close();
    // Still alive, but closed.
    EXPECT_EQ(b->open_link(id), nullptr);
    EXPECT_TRUE(b->lease_lost(id));
    EXPECT_EQ(b->gate(id), gate);
}

TEST_F(TunnelBookTest, TheLeaseRouteComesFromTheStoredView) {
    auto link = start();
    TargetView view;
    view.target = TargetView::Target{.offered = true, .route = 2};
    *link->target.lock() = view;
    EXPECT_EQ(UpgradeLease::make(link, 9).route, 2);
}

TEST_F(TunnelBookTest, EndingALease) {
    auto b = make_book();
    auto link = opened(*b);
    // With no lease stored, ending sends no END and logs nothing.
    run(b->end_lease(id));
    EXPECT_TRUE(dongle.requests(req::END).empty());
    EXPECT_TRUE(log.matching("dongle: lease ended").empty());

    auto lease = lease_on(*b, link, 0x51);
    // The second end_lease finds no lease, so only one END goes out.
    run(b->end_lease(id));
    run(b->end_lease(id));
    EXPECT_EQ(dongle.ends(0x51), 1U);
    EXPECT_FALSE(lease.alive->load());
    EXPECT_FALSE(b->lease_active(id));
    const auto ended = log.matching("dongle: lease ended");
    ASSERT_EQ(ended.size(), 1U);
    // The lease id is logged in decimal: 0x51 becomes "81".
    EXPECT_EQ(ended[0].field("lease_id"), "81");

    // A refused END is only logged; the lease is gone all the same.
    lease_on(*b, link, 0x52);
    // An END refused with 16 still clears the lease in the book.
    dongle.set_end_result(16);
    run(b->end_lease(id));
    EXPECT_EQ(log.matching("dongle: END refused (the TTL ends the lease)").size(), 1U);
    EXPECT_FALSE(b->lease_active(id));
}

TEST_F(TunnelBookTest, LeaseHeartbeat) {
    // The 50ms heartbeat period is the only difference from the default timings.
    auto b = make_book({.heartbeat_every = 50ms, .completion_wait = 1h});
    auto link = opened(*b);
    const auto started = std::chrono::steady_clock::now();
    auto lease = lease_on(*b, link, 0x51);
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0x51) >= 1; }));
    // The first beat waits a full period after the lease is stored; it is not sent at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    // From now on every HEARTBEAT is refused with 3; beating goes on and each refusal is logged.
    dongle.set_heartbeat_result(3);
    const auto sent = dongle.heartbeats(0x51);
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0x51) >= sent + 2; }));
    const auto refused = log.matching("dongle: lease HEARTBEAT refused");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0].field("result"), "3");

    // A closed link ends it without sending.
    auto handle = runtime.spawn(lease_heartbeat(link, lease.alive, 0x99, 20ms));
    link->close();
    ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
    EXPECT_EQ(dongle.heartbeats(0x99), 0U);
}

TEST_F(TunnelBookTest, ReletOntoAnotherHeadsetIsRefused) {
    const wire::Mac old_headset{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};
    const wire::Mac other{0x00, 0x1A, 0x7D, 0x09, 0x09, 0x09};
    auto b = make_book();
    auto old_link = opened(*b);
    *old_link->remembered.lock() = old_headset;
    // The old link remembers old_headset; relet_lease compares the fresh target's peer with that
    // address.
    lease_on(*b, old_link, 0x51);
    old_link->close();
    // The lease is lost because its link closed, and it stays in the book for relet_lease to take
    // again.
    ASSERT_TRUE(b->lease_lost(id));

    // Caps 0x000F on the core page let relet_lease read the TARGET page again, rather than trust
    // the stored view.
    dongle.set_core({.caps = 0x000F});
    dongle.set_target({.offered = 1,
                       .identity_kind = 1,
                       .peer = other,
                       .route = 1,
                       .ready = 1,
                       .reason = 0,
                       .upgrade = 1,
                       .ticket = 5});
    // The fresh link's stored view has no target, so the route and peer checked come from the
    // TARGET page read during the relet.
    auto fresh = opened(*b);
    *fresh->target.lock() = TargetView{std::nullopt, 0x000F};
    auto relet = run(b->relet_lease(id, fresh));
    ASSERT_FALSE(relet.has_value());
    // The peer differs from the remembered headset, so the relet is refused with the
    // upgrade-unsupported code before any BEGIN.
    EXPECT_EQ(relet.error(), LeaseError::transport(TransportError::refused(
                                 "the open target cannot carry the update (upgrade true)",
                                 "dongle_upgrade_unsupported")));
    // Refused before BEGIN: only the first lease's went out.
    EXPECT_EQ(dongle.requests(req::BEGIN).size(), 1U);

    // The same headset passes and the fresh view is stored.
    dongle.set_target({.offered = 1,
                       .identity_kind = 1,
                       .peer = old_headset,
                       .route = 2,
                       .ready = 1,
                       .reason = 0,
                       .upgrade = 1,
                       .ticket = 5});
    // Same peer now on route 2: BEGIN is granted as 0x52, and the TARGET page read during the
    // relet replaces the fresh link's stored view.
    dongle.script_begin({.result = 0, .lease_id = 0x52});
    EXPECT_TRUE(run(b->relet_lease(id, fresh)).has_value());
    ASSERT_TRUE(fresh->target.lock()->has_value());
    EXPECT_EQ((*fresh->target.lock())->target->route, 2);
    EXPECT_FALSE(b->lease_lost(id));
    EXPECT_EQ(log.matching("dongle: headset-upgrade lease taken again on a new link").size(), 1U);
}

TEST_F(TunnelBookTest, AReletAfterTheUpdateEndedSendsEndAndFails) {
    auto b = make_book();
    auto link = opened(*b);
    dongle.script_begin({.result = 0, .lease_id = 0x52});
    // No lease was stored, so the BEGIN granted as 0x52 is ended again and relet_lease reports a
    // closed transport.
    EXPECT_EQ(run(b->relet_lease(id, link)), std::unexpected(LeaseError::transport(closed_err())));
    EXPECT_EQ(dongle.ends(0x52), 1U);
    EXPECT_FALSE(b->lease_active(id));
}

TEST_F(TunnelBookTest, AReletStopsTheOldHeartbeat) {
    // 30ms beats let the old and new leases' heartbeats be told apart within a short wait.
    auto b = make_book({.heartbeat_every = 30ms, .completion_wait = 1h});
    auto old_link = opened(*b);
    auto old_lease = lease_on(*b, old_link, 0x51);
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0x51) >= 1; }));
    old_link->close();

    auto fresh = opened(*b);
    dongle.script_begin({.result = 0, .lease_id = 0x52});
    ASSERT_TRUE(run(b->relet_lease(id, fresh)).has_value());
    // Reletting clears the old lease's alive flag, which is what stops its heartbeat loop.
    EXPECT_FALSE(old_lease.alive->load());
    const auto old_beats = dongle.heartbeats(0x51);
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0x52) >= 2; }));
    // The old lease's count is frozen once the relet returns, while the new one keeps beating.
    EXPECT_EQ(dongle.heartbeats(0x51), old_beats);
}

TEST_F(TunnelBookTest, AGuardDroppedOnTheRuntimeEndsTheLeaseAtOnce) {
    auto b = make_book({.heartbeat_every = 30ms, .completion_wait = 1h});
    auto link = opened(*b);
    auto lease = lease_on(*b, link, 0x51);
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0x51) >= 1; }));
    // The guard goes out of scope inside a runtime task; dropped there, it clears the lease at
    // once and sends END later.
    auto dropped = runtime.block_on([](LeaseGuard guard) -> rt::Task<bool> {
        (void)guard;
        co_return true;
    }(LeaseGuard(b, id)));
    ASSERT_TRUE(dropped.has_value());
    EXPECT_FALSE(b->lease_active(id));
    EXPECT_FALSE(lease.alive->load());
    // END is sent in the background after the drop, so the test waits for it rather than expecting
    // it on return.
    ASSERT_TRUE(wait_until([&] { return dongle.ends(0x51) == 1; }));
    // A beat already on its way when the lease stopped may still land in the first periods;
    // three periods after those, the stopped heartbeat has sent nothing more.
    auto probe =
        runtime.spawn(lease_heartbeat(link, std::make_shared<std::atomic<bool>>(true), 0x60, 30ms));
    // The probe beats every 30ms under an unused lease id and serves as a clock: three of its
    // beats mark the window for late beats, three more must pass with no new 0x51 beat.
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0x60) >= 3; }));
    const auto beats = dongle.heartbeats(0x51);
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0x60) >= 6; }));
    EXPECT_EQ(dongle.heartbeats(0x51), beats);
    probe.abort();
}

TEST_F(TunnelBookTest, AGuardDroppedOnAPlainThreadStopsTheLeaseWithoutEnd) {
    auto b = make_book({.heartbeat_every = 30ms, .completion_wait = 1h});
    auto link = opened(*b);
    auto lease = lease_on(*b, link, 0x51);
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0x51) >= 1; }));
    // Dropped on a thread outside the runtime, the guard still clears the lease and its alive flag
    // but sends no END.
    std::thread([guard = LeaseGuard(b, id)]() mutable { (void)guard; }).join();
    EXPECT_FALSE(b->lease_active(id));
    EXPECT_FALSE(lease.alive->load());
    // The same probe clock as the runtime case: once three more periods pass, the stopped
    // heartbeat must not have beaten.
    auto probe =
        runtime.spawn(lease_heartbeat(link, std::make_shared<std::atomic<bool>>(true), 0x60, 30ms));
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0x60) >= 3; }));
    const auto beats = dongle.heartbeats(0x51);  // a beat on its way at the drop has landed
    ASSERT_TRUE(wait_until([&] { return dongle.heartbeats(0x60) >= 6; }));
    EXPECT_EQ(dongle.heartbeats(0x51), beats);
    // No END was sent, so the dongle keeps the lease until its own expiry.
    EXPECT_EQ(dongle.ends(0x51), 0U);
    probe.abort();
}

TEST_F(TunnelBookTest, AnEndedGuardSendsEndOnce) {
    auto b = make_book();
    auto link = opened(*b);
    lease_on(*b, link, 0x51);
    {
        // end() takes the guard as an rvalue, so the guard's destructor at scope exit sends no
        // second END.
        LeaseGuard guard(b, id);
        run(std::move(guard).end());
    }
    EXPECT_EQ(dongle.ends(0x51), 1U);
    EXPECT_FALSE(b->lease_active(id));
}

TEST_F(TunnelBookTest, RefreshingTheOpenedTarget) {
    auto b = make_book();
    auto link = opened(*b);
    // A link with no stored view is not refreshed: the result is empty and no request goes out.
    EXPECT_EQ(run(b->refresh_opened_target(id)), std::nullopt);  // nothing stored yet
    EXPECT_TRUE(dongle.requests().empty());

    const TargetView stored{std::nullopt, 0x000F};
    *link->target.lock() = stored;
    dongle.set_core({.caps = 0x000F});
    // Page 4 status is refused with 3: the refresh keeps the stored view, returns it and logs the
    // error.
    dongle.set_page_status(4, 3);
    EXPECT_EQ(run(b->refresh_opened_target(id)), stored);
    const auto failed = log.matching("dongle tunnel: target not read again");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].field("error"), "STATUS TARGET refused (0x03)");

    dongle.set_page_status(4, 0);
    dongle.set_target({.offered = 1,
                       .identity_kind = 1,
                       .peer = wire::Mac{1, 2, 3, 4, 5, 6},
                       .route = 2,
                       .ready = 1,
                       .reason = 0,
                       .upgrade = 1,
                       .ticket = 5});
    // With page 4 readable, the new view comes back and is also written into the link.
    auto fresh = run(b->refresh_opened_target(id));
    ASSERT_TRUE(fresh && fresh->target);
    EXPECT_EQ(fresh->target->route, 2);
    EXPECT_EQ(*link->target.lock(), fresh);
}

TEST_F(TunnelBookTest, TwoRefreshesAtOnceNeverInterleave) {
    auto b = make_book();
    auto link = opened(*b);
    *link->target.lock() = TargetView{std::nullopt, 0x000F};
    dongle.set_core({.caps = 0x000F});
    // Slow answers leave room for the other refresh to slip in if the gate let it.
    dongle.set_delay(30ms);
    // Both refreshes are spawned before either is joined, so they run concurrently and only the
    // book's gate keeps them apart.
    auto one = runtime.spawn(b->refresh_opened_target(id));
    auto two = runtime.spawn(b->refresh_opened_target(id));
    EXPECT_TRUE(join(one).has_value());
    EXPECT_TRUE(join(two).has_value());
    std::vector<std::uint8_t> pages;
    for (const auto& r : dongle.requests()) {
        pages.push_back(r.request.page);
    }
    // Each refresh reads page 0 then page 4; 0, 4, 0, 4 shows the second began only after the
    // first ended, where interleaving would give 0, 0, 4, 4.
    EXPECT_EQ(pages, (std::vector<std::uint8_t>{0, 4, 0, 4}));
}

}  // namespace
}  // namespace tovra_app_lib::dongle::tunnel::testing
