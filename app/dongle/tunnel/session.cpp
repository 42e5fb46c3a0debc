/*
 * Keeps the per-session state the link feeds: an inbound sink that DATA is pushed into, a host TX
 * window, an optional batch run, and a progress counter sent through a watch channel after each
 * change. TX_ACCEPTED news updates the window for plain sessions and for batch sessions with
 * nothing in flight; otherwise it receipts the oldest in-flight entry of the batch ledger. A
 * receipt past its deadline or out of order ends the session through fail_batch. end() acts once
 * and drops the sink.
 */
#include "dongle/tunnel/session.hpp"

#include <string>
#include <utility>

#include "tovra/log/log.hpp"

namespace tovra_app_lib::dongle::tunnel {

namespace {

using tovra::dongle_protocol::tunnel2_payload::TX_STATE_DRAINED;
using tovra::dongle_protocol::tunnel2_payload::TxAccepted;

constexpr std::string_view tunnel_session_log = "tovra_app_lib::dongle::tunnel_stream";

struct Grant {
    std::uint32_t end = 0;
    bool drained = false;
};

// Acceptance news older than what the window already holds must not undo it.
void apply_to_window(HostTx& w, std::uint32_t accepted, std::optional<Grant> grant,
                     std::uint32_t revision) {
    // Equal revisions still apply; news with revision 4 after revision 5 is ignored.
    if (revision < w.revision) {
        return;
    }
    w.revision = revision;
    if (grant) {
        w.grant_end = grant->end;
        w.drained = grant->drained;
    }
    // The in-flight range is cleared once acceptance reaches its last counter: with last 10,
    // accepted 10 or 11 clears it and 9 keeps it.
    if (w.in_flight && accepted >= w.in_flight->last) {
        w.in_flight.reset();
    }
}

}  // namespace

std::pair<tovra::rt::mpsc::Sender<Inbound>, tovra::rt::mpsc::Receiver<Inbound>> inbound_channel() {
    // Bounded at INBOUND_CAPACITY; when it is full, Link::on_data ends the session.
    return tovra::rt::mpsc::channel<Inbound>(INBOUND_CAPACITY);
}

void BatchRun::retire(Clock::time_point now) {
    const auto done = ledger.last_receipted();
    // Drops deadlines from the front while their ordinal is at or below the last receipted one,
    // then stamps the time of progress.
    while (!deadlines.empty() && deadlines.front().ordinal <= done) {
        deadlines.pop_front();
    }
    last_progress = now;
}

Session::Session(Identity id, tovra::rt::mpsc::Sender<Inbound> inbound)
    : sink(Sink{std::move(inbound), RxStream{}}),
      identity(id),
      progress_(tovra::rt::watch::channel<std::uint64_t>(0).first) {}

void Session::bump() {
    // The mutex makes the read and the send one step, so two bumps at the same time still add 2.
    std::lock_guard lock(progress_mutex_);
    progress_.send(progress_.borrow() + 1);
}

void Session::open_tx(std::uint32_t grant_end) {
    {
        auto w = tx.lock();
        HostTx fresh;
        fresh.identity = identity;
        // A new window starts at counter 1 and replaces any previous one, in-flight data included.
        fresh.next = 1;
        fresh.grant_end = grant_end;
        *w = fresh;
    }
    bump();
}

void Session::end() {
    if (ended_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    std::optional<Sink> dropped;
    {
        auto s = sink.lock();
        // The sink is taken out under its lock and destroyed after the lock is released, together
        // with its sender; the bump then shows the end to anything watching progress.
        dropped = std::exchange(*s, std::nullopt);
    }
    dropped.reset();
    bump();
}

bool Session::in_flight() {
    auto w = tx.lock();
    return w->has_value() && (*w)->in_flight.has_value();
}

void Session::on_accepted(std::uint32_t accepted, std::uint32_t grant_end, bool drained,
                          std::uint32_t revision) {
    {
        auto w = tx.lock();
        if (*w) {
            apply_to_window(**w, accepted, Grant{grant_end, drained}, revision);
        }
    }
    bump();
}

void Session::on_tx_accepted(const TxAccepted& event, Clock::time_point now) {
    std::optional<std::pair<std::string_view, std::string>> fault;
    bool plain = false;
    {
        auto state = batch.lock();
        // With no batch state the session is plain, and the whole event, grant included, goes to
        // on_accepted after the batch lock is released; where both are taken, the lock order is
        // batch then tx.
        if (!state->has_value()) {
            plain = true;
        } else if (!(*state)->run || (*state)->run->ledger.in_flight().empty()) {
            // Grants of a stream session come from CAPACITY and STATUS, never from here.
            auto w = tx.lock();
            if (*w) {
                apply_to_window(**w, event.accepted, std::nullopt, event.revision);
            }
        } else {
            auto& run = *(*state)->run;
            const auto oldest = run.ledger.in_flight().front();
            // Acceptance below the oldest in-flight entry's start is old news and changes nothing,
            // not even progress.
            if (event.accepted < oldest.first) {
                return;
            }
            std::optional<Clock::time_point> due;
            for (const auto& d : run.deadlines) {
                if (d.ordinal == oldest.ordinal) {
                    due = d.at;
                    break;
                }
            }
            // The oldest entry's receipt is checked against its deadline using the arrival time
            // passed in from on_event.
            if (due && now > *due) {
                fault.emplace("receipt after the parent's deadline",
                              std::to_string(oldest.ordinal));
            } else if (auto r = run.ledger.receipt(event.first, event.accepted, event.length); !r) {
                fault.emplace("TX_ACCEPTED out of order", r.error().message());
            } else {
                run.retire(now);
            }
        }
    }
    if (plain) {
        on_accepted(event.accepted, event.grant_end, event.status == TX_STATE_DRAINED,
                    event.revision);
        return;
    }
    if (fault) {
        // An ended session's late news closes nothing more.
        if (!is_ended()) {
            fail_batch(*this, fault->first, fault->second);
        }
        return;
    }
    bump();
}

// Logs, ends the session and returns the same text as an error message for the caller.
std::string fail_batch(Session& session, std::string_view what, std::string_view detail) {
    tovra::log::warn(tunnel_session_log,
                     "dongle stream: " + std::string(what) + "; closing the session",
                     {{"detail", std::string(detail)}});
    session.end();
    return "dongle stream: " + std::string(what) + ": " + std::string(detail);
}

}  // namespace tovra_app_lib::dongle::tunnel
