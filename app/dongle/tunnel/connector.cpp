/*
 * Opens tunnel sessions through a dongle to a headset and turns each into a transport link.
 * connect parses a "dongle:" route, then either reopens under an update lease the tunnel book
 * holds or opens normally: it opens the report link on a blocking thread, starts and registers a
 * Link, reads the dongle's view, and opens the offered target or else the selected peer. open_once
 * does one OPEN request and LINK_UP handshake for one identity, and after each failure of it the
 * caller clears the link's waiter and sends CLOSE. open_normally and resume_le hold the book's
 * per-dongle gate while they run.
 */
#include "dongle/tunnel/connector.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "dongle/service.hpp"
#include "dongle/tunnel_book.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::dongle::tunnel {

namespace rt = tovra::rt;
namespace tunnel2 = tovra::dongle_protocol::tunnel2;

namespace {

constexpr std::string_view connector_log = "tovra_app_lib::dongle::tunnel";
constexpr std::string_view route_prefix = "dongle:";

using Connected = transport::Result<transport::Link>;

TransportError connect_error(std::string text) {
    return TransportError::connect_failed(std::move(text));
}

// Puts the pair's second value in the high 32 bits and the first in the low 32, so first 0x5 and
// second 0x2 give 0x0000000200000005.
std::uint64_t boot_value(const BootPair& p) {
    return static_cast<std::uint64_t>(p.second) << 32 | p.first;
}

// Matches exactly the error open_once builds for OPEN result 34; open_session retries on it and
// open_target reports it as dongle_target_changed.
bool stale_answer(const TransportError& e) {
    return e.kind() == TransportError::Kind::ConnectFailed && e.text() == "stale";
}

// Turns a target's refusal reason into the code carried by the refused error; any reason not
// listed becomes dongle_control_unavailable.
std::string_view reason_code(std::uint8_t reason) {
    switch (reason) {
        case 19:
        case 20:
        case 23:
            return "dongle_target_busy";
        case 25:
            return "dongle_target_call";
        case 33:
            return "upgrade_in_progress";
        default:
            return "dongle_control_unavailable";
    }
}

// The session as open_once leaves it, before the transport wraps it.
struct Opened {
    std::shared_ptr<Session> session;
    std::shared_ptr<Link> link;
    rt::mpsc::Receiver<Inbound> inbound;
    std::size_t max_frame = 0;
    std::shared_ptr<TunnelStream> stream;
};

// A failed open, with the identity it tried so that the caller can CLOSE it.
struct Failed {
    TransportError error;
    Identity identity;
};

void note_open(std::uint32_t ticket, std::uint8_t route, std::size_t max_frame,
               std::uint32_t grant_end, std::uint32_t lease_id, bool stream) {
    tovra::log::info(connector_log, "dongle tunnel open",
                     {{"session", std::to_string(ticket)},
                      {"route", std::to_string(route)},
                      {"max_frame", std::to_string(max_frame)},
                      {"grant_end", std::to_string(grant_end)},
                      {"lease_id", std::to_string(lease_id)},
                      {"stream", stream ? "true" : "false"}});
}

void note_lease_not_relet(const LeaseError& error) {
    tovra::log::warn(connector_log, "dongle: the update's lease was not taken again",
                     {{"error", error.message()}});
}

void note_le_lease_gone(std::uint8_t state) {
    tovra::log::info(connector_log, "dongle: the LE upgrade lease went with the headset's link",
                     {{"state", std::to_string(state)}});
}

// Installs the LINK_UP waiter before the OPEN goes out, checks the reply's nonce and ticket, waits
// for LINK_UP under timings.link_up_wait, and checks that its grant covers a whole frame. On
// failure it returns the identity it tried so the caller can CLOSE it.
rt::Task<std::expected<Opened, Failed>> open_once(std::shared_ptr<Link> link,
                                                  std::uint32_t lease_id, Identity identity,
                                                  std::optional<Address> address,
                                                  std::uint8_t route, ConnectorTimings timings) {
    auto [inbound_tx, inbound_rx] = inbound_channel();
    auto session = std::make_shared<Session>(identity, std::move(inbound_tx));
    // The reader installs the session at its LINK_UP; a session that then fails to open must not
    // stay the link's current one, whose identity lease requests would go on using.
    auto failed = [&](TransportError e) {
        // Ends the session and drops it as the link's current one only if it is still that one.
        session->end();
        link->clear_current(session.get());
        return std::unexpected(Failed{std::move(e), identity});
    };
    const std::uint32_t request_id = link->next_request_id();
    auto [up_tx, up_rx] = rt::oneshot::channel<std::pair<Identity, payload::LinkUp>>();
    {
        // The previous waiter, if any, is moved out and destroyed when this block ends, which
        // drops its oneshot sender.
        auto previous =
            std::exchange(*link->waiter.lock(), LinkUpWait{session, std::move(up_tx), request_id});
    }

    auto request = link->request(
        request_id, identity, payload::open_request(link->boot_nonce(), address, route, lease_id));
    auto reply = co_await std::move(request);
    if (!reply) {
        co_return failed(reply.error());
    }
    const auto open = payload::decode_open_reply(reply->payload);
    // A reply whose nonce is not this link's boot nonce belongs to another boot and is rejected
    // like an undecodable one.
    if (!open || open->nonce != link->boot_nonce()) {
        co_return failed(connect_error("dongle tunnel: bad OPEN reply"));
    }
    // Results 0 and 1 are accepted only when the ticket echoes ours; 34 becomes the text "stale"
    // that stale_answer looks for; any other unlisted result is a refusal showing its code in hex.
    switch (open->result) {
        case 0:
        case 1:
            if (open->ticket != identity.ticket) {
                co_return failed(connect_error("dongle tunnel: OPEN answered another session"));
            }
            break;
        case 32:
            co_return failed(TransportError::device_unreachable(
                fmt::format("the dongle has no link to the headset (route {})", route)));
        case 33:
            co_return failed(connect_error("the dongle is updating"));
        case 34:
            co_return failed(connect_error("stale"));
        default:
            co_return failed(
                connect_error(fmt::format("dongle tunnel: OPEN refused ({:#04x})", open->result)));
    }

    auto wait = up_rx.recv();
    // An empty outer value means the wait timed out; an empty inner one means the sender went away
    // without a LINK_UP.
    auto up = co_await rt::timeout(timings.link_up_wait, std::move(wait));
    if (!up) {
        co_return failed(TransportError::device_unreachable("dongle tunnel: no LINK_UP"));
    }
    if (!*up) {
        co_return failed(closed_err());
    }
    const auto& [up_identity, event] = **up;
    if (up_identity != identity) {
        co_return failed(connect_error("dongle tunnel: LINK_UP for another session"));
    }
    // The frame limit is capped at TUNNEL_FRAME_CAP and rounded up to whole fragments, so a limit
    // of 250 bytes against a MAX_PAYLOAD of 100 needs 3 fragments and grant_end must be at least
    // 3.
    const std::size_t limit = std::min<std::size_t>(event.frame_limit, TUNNEL_FRAME_CAP);
    const std::size_t fragments = (limit + tunnel2::MAX_PAYLOAD - 1) / tunnel2::MAX_PAYLOAD;
    if (limit == 0 || event.grant_end < fragments) {
        co_return failed(connect_error("dongle tunnel: LINK_UP grants no whole frame"));
    }
    session->open_tx(event.grant_end);
    // The batched upload needs an LE headset and a dongle that offers STREAM_V2.
    std::shared_ptr<TunnelStream> stream;
    if (route == payload::ROUTE_LE &&
        (link->caps() & payload::caps::STREAM_V2) == payload::caps::STREAM_V2) {
        stream = std::make_shared<TunnelStream>(link, session, event.stream_param, timings.stream);
    }
    note_open(identity.ticket, route, limit, event.grant_end, lease_id, stream != nullptr);
    (void)link->spawn_heartbeat(session);
    co_return Opened{std::move(session), std::move(link), std::move(inbound_rx), limit,
                     std::move(stream)};
}

// Clears whatever waiter is still installed, then sends CLOSE for the identity the failed open
// used; the outcome of the CLOSE is not checked.
rt::Task<void> after_failed_open(std::shared_ptr<Link> link, Identity identity) {
    { auto dropped = std::exchange(*link->waiter.lock(), std::nullopt); }
    auto close = link->send_close(identity);
    co_await std::move(close);
}

struct Made {
    std::shared_ptr<TunnelTransport> transport;
    transport::Link link;
};

// The returned transport pointer stays with the caller so that a later failed step, such as
// re-letting the lease, can disconnect the session it just opened.
Made opened(Opened o, const TransportTimings& timings) {
    auto t = std::make_shared<TunnelTransport>(std::move(o.session), std::move(o.link),
                                               std::move(o.inbound), o.max_frame, timings,
                                               std::move(o.stream));
    auto inbound = t->take_inbound();
    return Made{t, transport::Link{t, std::move(*inbound)}};
}

// The identity a new OPEN goes out under: the boot pair and the OPEN ticket of a fresh CORE read.
rt::Task<transport::Result<Identity>> fresh_identity(std::shared_ptr<Link> link) {
    auto read = link->bootstrap();
    auto boot = co_await std::move(read);
    if (!boot) {
        co_return std::unexpected(boot.error());
    }
    // A zero ticket means the dongle offers no OPEN, so no request is sent.
    if (boot->core.open_ticket == 0) {
        co_return std::unexpected(connect_error("dongle tunnel: no OPEN ticket"));
    }
    co_return Identity{boot_value(boot->boot_pair), boot->core.open_ticket};
}

rt::Task<transport::Result<Made>> open_session(std::shared_ptr<Link> link, std::uint32_t lease_id,
                                               std::optional<Address> address,
                                               const ConnectorTimings& timings) {
    // Without an explicit address the headset remembered from the last successful open is used.
    if (!address) {
        address = *link->remembered.lock();
    }
    if (!address) {
        co_return std::unexpected(
            TransportError::device_unreachable("dongle tunnel: no headset to open"));
    }
    // Each attempt reads CORE again for a fresh identity and always opens on route 1; only a stale
    // answer retries, so with OPEN_TRIES of 3 the third stale answer is returned to the caller.
    for (int attempt = 1;; ++attempt) {
        auto read = fresh_identity(link);
        auto identity = co_await std::move(read);
        if (!identity) {
            co_return std::unexpected(identity.error());
        }
        auto open = open_once(link, lease_id, *identity, address, 1, timings);
        auto result = co_await std::move(open);
        // Remembering the address lets a later open without an address, and resume_le, find this
        // headset.
        if (result) {
            *link->remembered.lock() = address;
            co_return opened(std::move(*result), timings.transport);
        }
        auto cleanup = after_failed_open(link, result.error().identity);
        co_await std::move(cleanup);
        // The dongle's OPEN ticket moved on: a fresh CORE read gives the current one.
        if (!stale_answer(result.error().error) || attempt >= OPEN_TRIES) {
            co_return std::unexpected(std::move(result.error().error));
        }
    }
}

// Opens the target the dongle's view offers: it must be offered, ready, have a peer, and its route
// must be enabled in the caps (route 1 needs CLASSIC_TARGET, route 2 LE_TARGET). The identity uses
// the target's ticket and lease 0, and there is no retry.
rt::Task<transport::Result<Made>> open_target(std::shared_ptr<Link> link, TargetView view,
                                              BootPair boot_pair, const ConnectorTimings& timings) {
    const auto& t = *view.target;
    const bool route_open = (t.route == 1 && (view.caps & payload::caps::CLASSIC_TARGET) != 0) ||
                            (t.route == 2 && (view.caps & payload::caps::LE_TARGET) != 0);
    if (!t.offered || !t.ready || !t.peer || !route_open) {
        co_return std::unexpected(TransportError::refused(
            fmt::format("target not offered (route {}, reason {:#04x})", t.route, t.reason),
            reason_code(t.reason)));
    }
    const Identity identity{boot_value(boot_pair), t.ticket};
    auto open = open_once(link, 0, identity, t.peer, t.route, timings);
    auto result = co_await std::move(open);
    // On success both the peer and the whole view are stored on the link.
    if (result) {
        *link->remembered.lock() = t.peer;
        *link->target.lock() = view;
        co_return opened(std::move(*result), timings.transport);
    }
    auto cleanup = after_failed_open(link, result.error().identity);
    co_await std::move(cleanup);
    if (stale_answer(result.error().error)) {
        co_return std::unexpected(
            TransportError::refused("the target changed before OPEN", "dongle_target_changed"));
    }
    co_return std::unexpected(std::move(result.error().error));
}

// Keeps only the transport link; the transport handle is dropped.
Connected unwrap(transport::Result<Made> made) {
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    return std::move(made->link);
}

}  // namespace

// The route needs at least one character after "dongle:", so "dongle:" alone gives nullopt and
// "dongle:X" parses "X".
std::optional<DeviceId> route_of(std::string_view route) {
    if (route.size() < route_prefix.size() + 1 || !route.starts_with(route_prefix)) {
        return std::nullopt;
    }
    return ipc::parse_device_id(route.substr(route_prefix.size()));
}

TunnelConnector::TunnelConnector(rt::Runtime& runtime, std::shared_ptr<TunnelOpener> opener,
                                 std::shared_ptr<PeerSource> peers,
                                 std::shared_ptr<TunnelBook> book, ConnectorTimings timings)
    : runtime_(&runtime),
      opener_(std::move(opener)),
      peers_(std::move(peers)),
      book_(std::move(book)),
      timings_(std::move(timings)) {}

// The unnamed flag is ignored. A lease counts only while its link is still open; an LE lease
// (route 2) goes through resume_le, any other reopens on the lease's link with its lease id and
// the remembered address.
rt::Task<Connected> TunnelConnector::connect(std::string route, bool) {
    // Holding a shared pointer keeps the connector alive across the suspensions below.
    auto self = shared_from_this();
    const auto id = route_of(route);
    if (!id) {
        co_return std::unexpected(TransportError::bluetooth("not a dongle route: " + route));
    }
    // A headset update holds the tunnel: the session comes back under its lease.
    if (auto lease = book_->lease(*id); lease && !lease->link->is_closed()) {
        if (lease->route == 2) {
            auto resumed = resume_le(*id, lease->link, lease->lease_id);
            co_return co_await std::move(resumed);
        }
        auto open = open_session(lease->link, lease->lease_id, std::nullopt, timings_);
        co_return unwrap(co_await std::move(open));
    }
    auto normal = open_normally(*id);
    co_return co_await std::move(normal);
}

rt::Task<Connected> TunnelConnector::open_normally(DeviceId id) {
    auto self = shared_from_this();
    // One opener per dongle at a time, the watcher's target reads included.
    auto gate = book_->gate(id);
    auto held = co_await gate->lock();

    // got stays empty only when open_tunnel threw, and the exception text becomes a bluetooth
    // error.
    std::optional<std::expected<std::unique_ptr<tovra::dongle_hid::ReportLink>, LinkError>> got;
    std::string failure;
    try {
        auto job = [opener = opener_, id] { return opener->open_tunnel(id); };
        got.emplace(co_await runtime_->spawn_blocking(std::move(job)));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!got) {
        co_return std::unexpected(TransportError::bluetooth(failure));
    }
    if (!*got) {
        // A dongle that is not found is reported as unreachable rather than as a failed connect.
        if (got->error().kind == LinkError::Kind::NotFound) {
            co_return std::unexpected(
                TransportError::device_unreachable("the dongle is not connected"));
        }
        co_return std::unexpected(connect_error(got->error().debug()));
    }
    auto started = Link::start(*runtime_, std::move(**got), timings_.link);
    if (!started) {
        co_return std::unexpected(started.error());
    }
    auto link = std::move(*started);
    // The link is registered with the book before any open, whether or not that open then
    // succeeds.
    book_->register_link(id, link);

    // Each branch below overwrites this placeholder error with its own result.
    transport::Result<Made> made = std::unexpected(closed_err());
    auto read = link->view();
    auto viewed = co_await std::move(read);
    if (!viewed) {
        made = std::unexpected(viewed.error());
    } else if (viewed->view.target) {
        auto open = open_target(link, viewed->view, viewed->boot_pair, timings_);
        made = co_await std::move(open);
    } else {
        auto ask = peers_->selected_peer(id);
        auto peer = co_await std::move(ask);
        if (!peer) {
            made = std::unexpected(peer.error());
        } else {
            auto open = open_session(link, 0, *peer, timings_);
            made = co_await std::move(open);
        }
    }
    // A failed open shuts the link this call started, so no half-set-up link stays running.
    if (!made) {
        auto shut = link->shut();
        co_await std::move(shut);
        co_return std::unexpected(std::move(made.error()));
    }

    // After a successful open, a lease the book marks as lost is taken again on this link; if that
    // fails the new session is disconnected and the link shut before the error is returned.
    if (book_->lease_lost(id)) {
        auto relet = book_->relet_lease(id, link);
        auto lease = co_await std::move(relet);
        if (!lease) {
            note_lease_not_relet(lease.error());
            auto drop = made->transport->disconnect();
            (void)co_await std::move(drop);
            auto shut = link->shut();
            co_await std::move(shut);
            co_return std::unexpected(
                connect_error("dongle tunnel: no new upgrade lease: " + lease.error().message()));
        }
    }
    co_return std::move(made->link);
}

// Reopens an LE session during an update. Only when the lease page shows state 2 with this lease
// id and this link's boot nonce as holder is the lease still ours, and the open reuses it on route
// 2 with a fresh identity. Otherwise the headset must reappear as the view's target with the
// remembered peer; it is opened as a target and the lease is then re-let.
rt::Task<Connected> TunnelConnector::resume_le(DeviceId id, std::shared_ptr<Link> link,
                                               std::uint32_t lease_id) {
    auto self = shared_from_this();
    const auto remembered = *link->remembered.lock();
    if (!remembered) {
        co_return std::unexpected(
            TransportError::device_unreachable("dongle tunnel: no headset to open"));
    }
    auto gate = book_->gate(id);
    auto held = co_await gate->lock();

    // The lease query goes out under the link's lease identity, which can fail before any request
    // is sent.
    const auto identity = link->lease_identity();
    if (!identity) {
        co_return std::unexpected(identity.error());
    }
    auto query = link->query_lease(*identity);
    auto page = co_await std::move(query);
    if (!page) {
        co_return std::unexpected(page.error());
    }
    if (page->state == 2 && page->lease_id == lease_id && page->holder == link->boot_nonce()) {
        auto read = fresh_identity(link);
        auto tried = co_await std::move(read);
        if (!tried) {
            co_return std::unexpected(tried.error());
        }
        auto open = open_once(link, lease_id, *tried, remembered, 2, timings_);
        auto result = co_await std::move(open);
        if (!result) {
            auto cleanup = after_failed_open(link, result.error().identity);
            co_await std::move(cleanup);
            co_return std::unexpected(std::move(result.error().error));
        }
        co_return opened(std::move(*result), timings_.transport).link;
    }

    note_le_lease_gone(page->state);
    auto read = link->view();
    auto viewed = co_await std::move(read);
    if (!viewed) {
        co_return std::unexpected(viewed.error());
    }
    const auto& target = viewed->view.target;
    // The target must carry the same peer as the remembered headset; any other target, or none,
    // means the headset is not back yet.
    if (!target || !target->peer || *target->peer != *remembered) {
        co_return std::unexpected(TransportError::device_unreachable(
            "dongle tunnel: the headset is not back on the dongle yet"));
    }
    auto open = open_target(link, viewed->view, viewed->boot_pair, timings_);
    auto made = co_await std::move(open);
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    // Re-letting here happens whenever the target opened, since the old lease was found gone;
    // failure disconnects the new session.
    auto relet = book_->relet_lease(id, link);
    auto lease = co_await std::move(relet);
    if (!lease) {
        note_lease_not_relet(lease.error());
        auto drop = made->transport->disconnect();
        (void)co_await std::move(drop);
        co_return std::unexpected(
            connect_error("dongle tunnel: no new upgrade lease: " + lease.error().message()));
    }
    co_return std::move(made->link);
}

}  // namespace tovra_app_lib::dongle::tunnel
