/*
 * Keeps an entry per device with a gate, a weak link and an optional upgrade lease, all behind one
 * mutex. A lease starts with begin_lease, which sends BEGIN on the link and then either waits for
 * the matching completion event or reads the lease page. A stored lease gets a heartbeat task that
 * stops once its shared alive flag is cleared or its link goes away. Ending a stored lease takes
 * it out of the book first, clearing the flag, and only then sends END. relet_lease takes a lease
 * again on a new link but keeps it only while the book still holds one.
 */
#include "dongle/tunnel_book.hpp"

#include <fmt/format.h>

#include <utility>

#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::dongle {

namespace rt = tovra::rt;
namespace payload = tovra::dongle_protocol::tunnel2_payload;
using tunnel::Link;
using tunnel::TransportError;

namespace {

constexpr std::string_view lease_log = "tovra_app_lib::dongle";
constexpr std::string_view tunnel_book_log = "tovra_app_lib::dongle::tunnel";

// The lease state that a completion event or the lease page must report for a lease to count as
// held.
constexpr std::uint8_t LEASE_HELD = 2;

std::unexpected<LeaseError> transport_failure(TransportError e) {
    return std::unexpected(LeaseError::transport(std::move(e)));
}

// Takes the book and id by value, so the task returned by LeaseGuard::end keeps the book alive
// without the guard.
rt::Task<void> end_guarded(std::shared_ptr<TunnelBook> book, DeviceId id) {
    auto end = book->end_lease(id);
    co_await std::move(end);
}

}  // namespace

std::string LeaseError::message() const {
    if (transport_) {
        return transport_->text();
    }
    // Example: a refusal code of 4 formats as "BEGIN refused (0x04)".
    return fmt::format("BEGIN refused ({:#04x})", code_);
}

UpgradeLease UpgradeLease::make(std::shared_ptr<Link> link, std::uint32_t lease_id) {
    // The route defaults to 1 unless the link's stored view has a target. The alive flag starts
    // set and is shared by the heartbeat and every copy of the lease.
    std::uint8_t route = 1;
    {
        auto view = link->target.lock();
        if (view->has_value() && (*view)->target) {
            route = (*view)->target->route;
        }
    }
    return UpgradeLease{std::move(link), std::make_shared<std::atomic<bool>>(true), lease_id,
                        route};
}

rt::Task<std::expected<std::uint32_t, LeaseError>> begin_lease(std::shared_ptr<Link> link,
                                                               LeaseTimings timings) {
    // The session is needed only for its identity and is released before any await.
    auto session = link->current();
    if (!session) {
        co_return transport_failure(tunnel::closed_err());
    }
    const auto identity = session->identity;
    session.reset();
    const auto id = link->next_request_id();
    auto [done_tx, done_rx] = rt::oneshot::channel<payload::ControlComplete>();
    // A stale waiter under this id is dropped and sees its channel closed.
    (*link->completions.lock())[id] = std::move(done_tx);
    // The completion slot is registered before BEGIN goes out, so a completion that arrives before
    // the reply still finds it. The guard removes the slot on every early return.
    rt::ScopeGuard forget([&link, id] { link->completions.lock()->erase(id); });

    auto begin = link->request(id, identity,
                               payload::nonce_request(payload::request::BEGIN, link->boot_nonce()));
    auto reply = co_await std::move(begin);
    if (!reply) {
        co_return transport_failure(reply.error());
    }
    const auto answer = payload::decode_reply(reply->payload);
    if (!answer || answer->cmd != payload::request::BEGIN) {
        co_return transport_failure(TransportError::send_failed("dongle tunnel: bad BEGIN reply"));
    }
    // Reply results of 2 and up are refusals. A result of 1 means the grant completes later by
    // event, and 0 goes straight to the lease page below.
    if (answer->result >= 2) {
        co_return std::unexpected(LeaseError::refused(answer->result));
    }
    if (answer->result == 1) {
        auto wait = done_rx.recv();
        auto completion = co_await rt::timeout(timings.completion_wait, std::move(wait));
        link->completions.lock()->erase(id);
        // Only a completion with result 0, the held state and a nonzero id answers directly, and a
        // result above 15 is a refusal. A timeout, a closed channel or any other result falls
        // through to the page read.
        if (completion && *completion) {
            const auto& done = **completion;
            if (done.result == 0 && done.lease_state == LEASE_HELD && done.lease_id != 0) {
                co_return done.lease_id;
            }
            if (done.result > 15) {
                co_return std::unexpected(LeaseError::refused(done.result));
            }
        }
    }
    link->completions.lock()->erase(id);
    forget.dismiss();

    // The lease page decides: it must show the lease held, by this link's boot nonce, with a
    // nonzero id.
    auto read = link->query_lease(identity);
    auto page = co_await std::move(read);
    if (!page) {
        co_return transport_failure(page.error());
    }
    if (page->state == LEASE_HELD && page->holder == link->boot_nonce() && page->lease_id != 0) {
        co_return page->lease_id;
    }
    co_return std::unexpected(LeaseError::refused(4));
}

rt::Task<void> lease_heartbeat(std::weak_ptr<Link> weak, std::shared_ptr<std::atomic<bool>> alive,
                               std::uint32_t lease_id, rt::Duration every) {
    // Ticks missed while a request was out come at once.
    auto next = rt::Clock::now() + every;
    while (true) {
        // Example: with every at 5 s and a HEARTBEAT taking 12 s, the next two deadlines are
        // already past when it returns, so two HEARTBEATs follow back to back.
        co_await rt::sleep_until(next);
        next += every;
        // The flag is read after each sleep, so a cleared lease stops before its next HEARTBEAT.
        if (!alive->load(std::memory_order_acquire)) {
            co_return;
        }
        // A weak pointer, so the heartbeat never keeps the link alive; a dropped or closed link
        // ends the task.
        auto link = weak.lock();
        if (!link || link->is_closed()) {
            co_return;
        }
        auto command = link->lease_command(payload::request::HEARTBEAT, lease_id);
        auto result = co_await std::move(command);
        // Failures and refusals are only logged, and the loop keeps beating.
        if (!result) {
            tovra::log::warn(lease_log, "dongle: lease HEARTBEAT failed",
                             {{"error", result.error().text()}});
        } else if (*result != 0) {
            tovra::log::warn(lease_log, "dongle: lease HEARTBEAT refused",
                             {{"result", std::to_string(*result)}});
        }
    }
}

rt::Task<void> send_end(UpgradeLease lease) {
    // The flag is cleared before END goes out, so the heartbeat stops at its next tick.
    lease.alive->store(false, std::memory_order_release);
    auto command = lease.link->lease_command(payload::request::END, lease.lease_id);
    auto result = co_await std::move(command);
    if (!result) {
        tovra::log::warn(lease_log, "dongle: END failed (the TTL ends the lease)",
                         {{"error", result.error().text()}});
    } else if (*result > 15) {
        tovra::log::warn(lease_log, "dongle: END refused (the TTL ends the lease)",
                         {{"result", std::to_string(*result)}});
    } else {
        tovra::log::info(lease_log, "dongle: lease ended",
                         {{"lease_id", std::to_string(lease.lease_id)}});
    }
}

TunnelBook::Entry& TunnelBook::entry(const DeviceId& id) {
    // operator[] creates a default entry for an unknown id; every caller holds mutex_.
    return entries_[id];
}

std::shared_ptr<Gate> TunnelBook::gate(const DeviceId& id) {
    std::lock_guard lock(mutex_);
    return entry(id).gate;
}

void TunnelBook::register_link(const DeviceId& id, const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mutex_);
    entry(id).link = link;
}

std::shared_ptr<Link> TunnelBook::open_link(const DeviceId& id) {
    // Unlike entry, this lookup creates nothing. An expired or closed link gives null.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        return nullptr;
    }
    auto link = it->second.link.lock();
    if (!link || link->is_closed()) {
        return nullptr;
    }
    return link;
}

std::optional<tunnel::TargetView> TunnelBook::opened_target(const DeviceId& id) {
    auto link = open_link(id);
    if (!link) {
        return std::nullopt;
    }
    // The view is copied under the link's target lock.
    return *link->target.lock();
}

bool TunnelBook::lease_active(const DeviceId& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.lease.has_value();
}

bool TunnelBook::lease_lost(const DeviceId& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // A stored lease whose link has closed stays in the book until it is taken.
    return it != entries_.end() && it->second.lease && it->second.lease->link->is_closed();
}

std::optional<UpgradeLease> TunnelBook::lease(const DeviceId& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second.lease;
}

void TunnelBook::spawn_heartbeat(const UpgradeLease& lease) {
    (void)runtime_->spawn(
        lease_heartbeat(lease.link, lease.alive, lease.lease_id, timings_.heartbeat_every));
}

void TunnelBook::store_lease(const DeviceId& id, UpgradeLease lease) {
    std::optional<UpgradeLease> previous;
    {
        std::lock_guard lock(mutex_);
        auto& e = entry(id);
        // The replaced lease's flag is cleared under the mutex, so its heartbeat stops at its next
        // tick; no END is sent for it here. The new heartbeat is spawned after unlocking.
        previous = std::exchange(e.lease, lease);
        if (previous) {
            previous->alive->store(false, std::memory_order_release);
        }
    }
    spawn_heartbeat(lease);
}

std::optional<UpgradeLease> TunnelBook::take_lease(const DeviceId& id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.lease) {
        return std::nullopt;
    }
    auto lease = std::exchange(it->second.lease, std::nullopt);
    // Clearing the flag stops the heartbeat; sending END is left to the caller.
    lease->alive->store(false, std::memory_order_release);
    return lease;
}

rt::Task<std::optional<tunnel::TargetView>> TunnelBook::refresh_opened_target(DeviceId id) {
    // self keeps the book alive across the awaits below.
    auto self = shared_from_this();
    auto link = open_link(id);
    if (!link) {
        co_return std::nullopt;
    }
    auto stored = *link->target.lock();
    // Only a link that already has a stored view is read again.
    if (!stored) {
        co_return std::nullopt;
    }
    auto held_gate = gate(id);
    std::optional<tunnel::Result<tunnel::Viewed>> fresh;
    {
        // The device's gate is held only for the view read.
        auto locking = held_gate->lock();
        auto held = co_await std::move(locking);
        auto read = link->view();
        fresh.emplace(co_await std::move(read));
    }
    // A fresh view replaces the stored one. A failed read is logged, and the stored copy is
    // returned.
    if (*fresh) {
        *link->target.lock() = (*fresh)->view;
        co_return (*fresh)->view;
    }
    tovra::log::debug(tunnel_book_log, "dongle tunnel: target not read again",
                      {{"error", fresh->error().text()}});
    co_return stored;
}

rt::Task<std::expected<void, LeaseError>> TunnelBook::relet_lease(DeviceId id,
                                                                  std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    std::optional<Address> old_address;
    {
        std::lock_guard lock(mutex_);
        auto& e = entry(id);
        if (e.lease) {
            // The address remembered by the current lease's link, which the new link's headset is
            // checked against.
            old_address = *e.lease->link->remembered.lock();
        }
    }

    // Without a stored view the target checks are skipped and BEGIN goes out directly.
    const bool has_view = link->target.lock()->has_value();
    if (has_view) {
        auto read = link->view();
        auto fresh = co_await std::move(read);
        if (!fresh) {
            co_return transport_failure(fresh.error());
        }
        // A dongle that answers without a TARGET page leaves nothing to check the headset by.
        if (const auto& t = fresh->view.target) {
            // The headset counts as the same when there is no old address to compare, or when the
            // target's peer equals it. A different headset, or a target without upgrade, is
            // refused.
            const bool same = !old_address || (t->peer && *t->peer == *old_address);
            if (!same || !t->upgrade) {
                co_return transport_failure(TransportError::refused(
                    fmt::format("the open target cannot carry the update (upgrade {})", t->upgrade),
                    "dongle_upgrade_unsupported"));
            }
        }
        *link->target.lock() = fresh->view;
    }

    auto begin = begin_lease(link, timings_);
    auto lease_id = co_await std::move(begin);
    if (!lease_id) {
        co_return std::unexpected(lease_id.error());
    }
    auto lease = UpgradeLease::make(link, *lease_id);
    bool stored = false;
    {
        std::lock_guard lock(mutex_);
        auto& e = entry(id);
        // The new lease is kept only if the book still holds a lease. The old lease's flag is
        // cleared so its heartbeat stops.
        if (e.lease) {
            e.lease->alive->store(false, std::memory_order_release);
            e.lease = lease;
            stored = true;
        }
    }
    if (stored) {
        spawn_heartbeat(lease);
        tovra::log::info(lease_log, "dongle: headset-upgrade lease taken again on a new link",
                         {{"lease_id", std::to_string(*lease_id)}});
        co_return std::expected<void, LeaseError>();
    }
    // The update ended the lease meanwhile: the one just taken must not linger.
    auto end = link->lease_command(payload::request::END, *lease_id);
    // The END result is ignored; the call reports closed either way.
    auto ignored = co_await std::move(end);
    (void)ignored;
    co_return transport_failure(tunnel::closed_err());
}

rt::Task<void> TunnelBook::end_lease(DeviceId id) {
    auto self = shared_from_this();
    // Taking the lease first stops its heartbeat even if END then fails.
    auto lease = take_lease(id);
    if (!lease) {
        co_return;
    }
    auto end = send_end(std::move(*lease));
    co_await std::move(end);
}

LeaseGuard::~LeaseGuard() {
    // A guard already ended through end(), or one without a book, does nothing.
    if (ended_ || !book_) {
        return;
    }
    // Out of the book at once, so its heartbeat stops and no reconnect runs under it.
    auto lease = book_->take_lease(device_id_);
    // END is spawned only on the runtime thread. Elsewhere the lease is still taken out of the
    // book, but no END goes out.
    if (lease && book_->runtime().in_runtime_thread()) {
        (void)book_->runtime().spawn(send_end(std::move(*lease)));
    }
}

rt::Task<void> LeaseGuard::end() && {
    // Marks the guard ended so its destructor does nothing; the returned task takes the lease and
    // sends END.
    ended_ = true;
    return end_guarded(book_, device_id_);
}

}  // namespace tovra_app_lib::dongle
