/*
 * Implements the host end of a dongle's tunnel. start() wraps the report pump in a shared pointer
 * and spawns read_loop, which decodes each inbound report and hands it to handle(). handle()
 * routes CONTROL replies to the request waiting on that counter, DATA to the current session's
 * sink and EVENT reports to on_event. request() registers a one-shot reply slot before it writes,
 * and the status-page readers, lease commands and heartbeat all go through ctrl(); close() sets
 * the closed flag and drops every pending slot, which wakes their waiters with closed_err. The
 * link's random boot nonce goes out with CLOSE, HEARTBEAT and lease requests, and LINK_UP and
 * CONTROL_COMPLETE events carrying another nonce are ignored.
 */
#include "dongle/tunnel/link.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "dongle/tunnel_stream/stream.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra_app_lib::dongle::tunnel {

namespace rt = tovra::rt;
namespace tunnel2 = tovra::dongle_protocol::tunnel2;

namespace {

constexpr std::string_view tunnel_link_log = "tovra_app_lib::dongle::tunnel";

using tunnel2::Direction;

TransportError connect_failed(std::string text) {
    return TransportError::connect_failed(std::move(text));
}
TransportError send_failed(std::string text) {
    return TransportError::send_failed(std::move(text));
}

// Two hex digits with a 0x prefix, as in 0x05 for 5, used in refusal texts.
std::string hex(std::uint8_t v) {
    return fmt::format("{:#04x}", v);
}

// Packs a boot pair back into the 64-bit boot_pair of an Identity, second as the high half and
// first as the low, the inverse of the split in bootstrap(): first 7 and second 5 give
// 0x0000000500000007.
std::uint64_t boot_pair_value(const BootPair& p) {
    return static_cast<std::uint64_t>(p.second) << 32 | p.first;
}

// The pump's last holder joins its thread; on a runtime thread that join goes to the pool.
std::shared_ptr<Pump> share_pump(rt::Runtime& runtime, Pump pump) {
    // On a runtime thread the pump's contents are moved into a spawned release task, so the join
    // does not block that thread; elsewhere owned destroys the pump directly when the lambda
    // returns.
    return std::shared_ptr<Pump>(new Pump(std::move(pump)), [rt = &runtime](Pump* p) {
        std::unique_ptr<Pump> owned(p);
        if (rt->in_runtime_thread()) {
            (void)rt->spawn(release(*rt, std::move(*owned)));
        }
    });
}

rt::Task<void> read_loop(std::weak_ptr<Link> weak, rt::mpsc::Receiver<dongle::Inbound> inbound);

rt::Task<void> session_heartbeat(std::weak_ptr<Link> weak_link, std::weak_ptr<Session> weak_session,
                                 rt::Duration every) {
    // Each deadline advances from the previous deadline rather than from the wake-up time, so one
    // late wake does not push every later beat back.
    auto next = rt::Clock::now() + every;
    while (true) {
        co_await rt::sleep_until(next);
        next += every;
        auto link = weak_link.lock();
        Identity identity;
        {
            // The session is locked only long enough to copy its identity; a gone or closed link
            // or an ended session ends the loop.
            auto session = weak_session.lock();
            if (!link || !session || link->is_closed() || session->is_ended()) {
                co_return;
            }
            identity = session->identity;
        }
        // A HEARTBEAT carries the link's boot nonce and lease id 0; a failed request is only
        // logged, and the next beat still goes out.
        auto request = link->ctrl(
            identity, payload::lease_request(payload::request::HEARTBEAT, link->boot_nonce(), 0));
        auto reply = co_await std::move(request);
        if (!reply) {
            tovra::log::debug(tunnel_link_log, "dongle tunnel: HEARTBEAT failed",
                              {{"error", reply.error().text()}});
            continue;
        }
        const auto decoded = payload::decode_reply(reply->payload);
        // A reply that cannot be decoded or has a nonzero result is logged as a refusal but does
        // not stop the heartbeat.
        if (!decoded || decoded->result != 0) {
            tovra::log::warn(
                tunnel_link_log, "dongle tunnel: HEARTBEAT refused",
                {{"reply", decoded ? "Some(" + payload::debug_text(*decoded) + ")" : "None"}});
        }
    }
}

}  // namespace

struct Link::Private {};

// Gives read_loop access to the private handle() through Link's friend declaration.
struct Reader {
    static void handle(Link& link, const Report& report) { link.handle(report); }
};

namespace {

rt::Task<void> read_loop(std::weak_ptr<Link> weak, rt::mpsc::Receiver<dongle::Inbound> inbound) {
    while (true) {
        // An empty recv means the pump's channel has ended, which closes a link that still exists;
        // a link already dropped just ends the task.
        auto item = co_await inbound.recv();
        auto link = weak.lock();
        if (!item) {
            if (link) {
                link->close();
            }
            co_return;
        }
        if (!link) {
            co_return;
        }
        // An item holding an error means the USB side failed; closing the link ends its session
        // and wakes its pending requests.
        if (!*item) {
            tovra::log::info(tunnel_link_log, "dongle tunnel: USB link ended",
                             {{"error", item->error().debug()}});
            link->close();
            co_return;
        }
        // Undecodable reports are logged and skipped and do not close the link.
        auto report = tunnel2::decode(Direction::DongleToHost, **item);
        if (!report) {
            tovra::log::warn(tunnel_link_log, "dongle tunnel: rejected report",
                             {{"error", std::string(tunnel2::name(report.error()))}});
            continue;
        }
        Reader::handle(*link, *report);
    }
}

}  // namespace

std::uint64_t random_nonce() {
    while (true) {
        std::array<std::uint8_t, 16> uuid{};
        std::size_t got = 0;
        // getrandom may return fewer bytes than asked or fail with EINTR, so the loop adds up
        // partial reads and retries after an interrupt.
        while (got < uuid.size()) {
            const auto n = getrandom(uuid.data() + got, uuid.size() - got, 0);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // No random source means no safe nonce; the process cannot go on with one.
                std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
                std::abort();
            }
            got += static_cast<std::size_t>(n);
        }
        // Sets the version-4 and variant bits of a version-4 UUID in bytes 6 and 8.
        uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
        uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
        std::uint64_t nonce = 0;
        // The first 8 bytes are folded in big-endian order, so uuid[0] ends up as the top byte of
        // the nonce.
        for (std::size_t i = 0; i < 8; ++i) {
            nonce = nonce << 8 | uuid[i];
        }
        if (nonce != 0) {
            return nonce;
        }
    }
}

TransportError closed_err() {
    return TransportError::disconnected("dongle tunnel closed");
}

TransportError link_err(const LinkError& error) {
    return send_failed("dongle tunnel: " + error.debug());
}

// Each Link draws its boot nonce once; it stays fixed for the link's life, and LINK_UP and
// CONTROL_COMPLETE events carrying another nonce are ignored.
Link::Link(Private, rt::Runtime& runtime, std::shared_ptr<Pump> pump, LinkTimings timings)
    : runtime_(&runtime), timings_(timings), pump_(std::move(pump)), boot_nonce_(random_nonce()) {}

Link::~Link() {
    // Taken out first: its deleter decides where the pump thread is joined.
    auto pump = std::exchange(*pump_.lock(), nullptr);
}

Result<std::shared_ptr<Link>> Link::start(rt::Runtime& runtime,
                                          std::unique_ptr<tovra::dongle_hid::ReportLink> link,
                                          LinkTimings timings) {
    // Starting the pump yields the pump together with the receiver of its inbound reports; failure
    // becomes a Bluetooth error carrying the pump's error.
    auto started = Pump::start(std::move(link), "tunnel", timings.pump);
    if (!started) {
        return std::unexpected(TransportError::bluetooth(started.error()));
    }
    auto [pump, inbound] = std::move(*started);
    // The reader gets the link as a weak pointer, so the spawned task does not keep the link
    // alive; its handle is discarded and the task runs detached.
    auto shared =
        std::make_shared<Link>(Private{}, runtime, share_pump(runtime, std::move(pump)), timings);
    (void)runtime.spawn(read_loop(shared, std::move(inbound)));
    return shared;
}

void Link::close() {
    // exchange returns the old flag, so only the first caller goes on; the flag is set before the
    // tables are emptied, which request() relies on.
    if (closed_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // The current session is ended so its sink is dropped and its heartbeat stops at the next
    // beat.
    auto session = std::exchange(*current_.lock(), nullptr);
    if (session) {
        session->end();
    }
    // Dropped outside the locks: each drop wakes its waiter.
    auto replies = std::exchange(*replies_.lock(), {});
    // The tables are left empty, so a LINK_UP or CONTROL_COMPLETE that arrives later finds no
    // waiter.
    auto completed = std::exchange(*completions.lock(), {});
    auto wait = std::exchange(*waiter.lock(), std::nullopt);
}

rt::Task<void> Link::shut() {
    close();
    // With the pump taken out, later pump() calls return closed_err and send_close() sends
    // nothing.
    auto pump = std::exchange(*pump_.lock(), nullptr);
    if (!pump) {
        co_return;
    }
    // Stopped on the pool even while a request still holds it; its write then fails.
    auto job = [pump]() mutable {
        std::move(*pump).stop();
        pump.reset();
    };
    // stop() runs on the blocking pool, which keeps the runtime thread free while the pump stops.
    co_await runtime_->spawn_blocking(std::move(job));
}

std::shared_ptr<Session> Link::current() {
    auto session = *current_.lock();
    // An ended session still in the slot reads as none, but the slot is left as it is until
    // set_current or clear_current changes it.
    if (session && session->is_ended()) {
        return nullptr;
    }
    return session;
}

void Link::set_current(std::shared_ptr<Session> session) {
    // The lock guard is a temporary that dies at the end of this statement, so the previous
    // session is released after the lock, when previous goes out of scope.
    auto previous = std::exchange(*current_.lock(), std::move(session));
}

void Link::clear_current(const Session* session) {
    // released is declared before the guard, so it is destroyed after the lock is let go; the slot
    // is compared by address, so a newer session set in between is left alone.
    std::shared_ptr<Session> released;
    auto now = current_.lock();
    if (now->get() == session) {
        released = std::exchange(*now, nullptr);
    }
}

Result<std::shared_ptr<Pump>> Link::pump() {
    // Copies the pointer under the lock; the caller's copy keeps the pump alive even if shut()
    // takes it out meanwhile.
    auto pump = *pump_.lock();
    if (!pump) {
        return std::unexpected(closed_err());
    }
    return pump;
}

std::optional<BootPair> Link::boot_pair() {
    return *boot_pair_.lock();
}

rt::Task<Result<Report>> Link::request(std::uint32_t id, Identity identity,
                                       std::vector<std::uint8_t> bytes) {
    // self keeps the link alive across the awaits below even if every other holder lets go.
    auto self = shared_from_this();
    if (is_closed()) {
        co_return std::unexpected(closed_err());
    }
    auto pump = this->pump();
    if (!pump) {
        co_return std::unexpected(pump.error());
    }
    auto [reply_tx, reply_rx] = rt::oneshot::channel<Report>();
    {
        // The slot is registered before the write, so a reply that arrives at once still finds it;
        // an id already in the table has its sender replaced, and the dropped sender wakes its
        // waiter with closed_err.
        auto slots = replies_.lock();
        // close() sets the flag before it empties the table, so a slot is either refused here
        // or emptied there.
        if (is_closed()) {
            co_return std::unexpected(closed_err());
        }
        (*slots)[id] = std::move(reply_tx);
    }
    // Erases the slot on every exit, whether reply, timeout, failed write or close, so a late
    // reply to this counter is dropped by handle().
    rt::ScopeGuard forget([this, id] { replies_.lock()->erase(id); });

    Report report;
    report.payload = std::move(bytes);
    report.counter = id;
    report.identity = identity;
    report.kind = tunnel2::KIND_CONTROL;
    const auto encoded = tunnel2::encode(Direction::HostToDongle, report);
    auto write = (*pump)->queue(dongle::Report(encoded.begin(), encoded.end()));
    // The request's pump reference is dropped once the write is queued, so it is not held through
    // the waits.
    pump->reset();
    auto wrote = co_await std::move(write);
    if (!wrote) {
        co_return std::unexpected(link_err(wrote.error()));
    }
    auto wait = reply_rx.recv();
    // got is empty when reply_wait, one second by default, runs out; an empty inner value means
    // the sender was dropped, as close() does.
    auto got = co_await rt::timeout(timings_.reply_wait, std::move(wait));
    if (!got) {
        co_return std::unexpected(send_failed("dongle tunnel: no CTRL reply"));
    }
    if (!*got) {
        co_return std::unexpected(closed_err());
    }
    co_return std::move(**got);
}

rt::Task<Result<Report>> Link::ctrl(Identity identity, std::vector<std::uint8_t> bytes) {
    auto self = shared_from_this();
    // Ids come from a counter that starts at 1, so every call gets a fresh counter until the
    // counter wraps past 2^32.
    auto inner = request(next_request_id(), identity, std::move(bytes));
    co_return co_await std::move(inner);
}

rt::Task<void> Link::send_close(Identity identity) {
    auto self = shared_from_this();
    // The pump is read without checking the closed flag, so a CLOSE can still go out after close()
    // but not after shut().
    auto pump = *pump_.lock();
    if (!pump) {
        co_return;
    }
    Report report;
    report.payload = payload::nonce_request(payload::request::CLOSE, boot_nonce_);
    // The counter gets an id but no reply slot, so any reply to it is discarded in handle().
    report.counter = next_request_id();
    report.identity = identity;
    report.kind = tunnel2::KIND_CONTROL;
    const auto encoded = tunnel2::encode(Direction::HostToDongle, report);
    auto write = pump->queue(dongle::Report(encoded.begin(), encoded.end()));
    pump.reset();
    // Only the write is awaited, for close_write_wait (500 ms by default), and its outcome, a
    // timeout included, is ignored.
    auto outcome = co_await rt::timeout(timings_.close_write_wait, std::move(write));
    (void)outcome;
}

rt::Task<Result<Boot>> Link::bootstrap() {
    auto self = shared_from_this();
    // A fresh nonce per request lets the reply be matched to this STATUS and not to an older one.
    const auto nonce = random_nonce();
    auto request = ctrl(Identity{}, payload::status_request(nonce, payload::page::CORE, 0));
    auto reply = co_await std::move(request);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    const auto head = payload::decode_status_head(reply->payload);
    if (!head || head->nonce != nonce || head->page != payload::page::CORE) {
        co_return std::unexpected(connect_failed("dongle tunnel: bad STATUS CORE reply"));
    }
    if (head->status != 0) {
        co_return std::unexpected(
            connect_failed("dongle tunnel: STATUS refused (" + hex(head->status) + ")"));
    }
    auto core = payload::decode_core(reply->payload);
    if (!core) {
        co_return std::unexpected(connect_failed("dongle tunnel: short STATUS CORE"));
    }
    // The reply identity's 64-bit boot_pair is split low half first: 0x0000000500000007 gives
    // first 7 and second 5, which boot_pair_value reverses.
    const BootPair pair{static_cast<std::uint32_t>(reply->identity.boot_pair),
                        static_cast<std::uint32_t>(reply->identity.boot_pair >> 32)};
    if (pair.first == 0 && pair.second == 0) {
        co_return std::unexpected(connect_failed("dongle tunnel: no boot nonce"));
    }
    *boot_pair_.lock() = pair;
    // The pair and caps are kept so lease_identity() and caps() can answer later without another
    // STATUS.
    caps_.store(core->caps, std::memory_order_release);
    co_return Boot{pair, *core};
}

rt::Task<Result<Viewed>> Link::view() {
    auto self = shared_from_this();
    auto boot_task = bootstrap();
    auto boot = co_await std::move(boot_task);
    if (!boot) {
        co_return std::unexpected(boot.error());
    }
    // Caps are cut to 16 bits for the view; without the TARGET_PAGE bit no TARGET page is
    // requested and the view has no target.
    const auto caps = static_cast<std::uint16_t>(boot->core.caps);
    if ((caps & payload::caps::TARGET_PAGE) == 0) {
        co_return Viewed{boot->boot_pair, boot->core, TargetView{std::nullopt, caps}};
    }
    const auto nonce = random_nonce();
    auto request = ctrl(Identity{}, payload::status_request(nonce, payload::page::TARGET, 0));
    auto reply = co_await std::move(request);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    const auto head = payload::decode_status_head(reply->payload);
    if (!head || head->nonce != nonce || head->page != payload::page::TARGET) {
        co_return std::unexpected(connect_failed("dongle tunnel: bad STATUS TARGET reply"));
    }
    // A refused TARGET page becomes Refused with the code dongle_control_unavailable, unlike the
    // ConnectFailed of a malformed reply.
    if (head->status != 0) {
        co_return std::unexpected(TransportError::refused(
            "STATUS TARGET refused (" + hex(head->status) + ")", "dongle_control_unavailable"));
    }
    auto page = payload::parse_target(reply->payload);
    if (!page) {
        const std::string violation(payload::name(page.error()));
        tovra::log::warn(tunnel_link_log, "dongle tunnel: target page refused",
                         {{"error", violation}});
        co_return std::unexpected(
            TransportError::refused("target page: " + violation, "dongle_control_unavailable"));
    }
    co_return Viewed{boot->boot_pair, boot->core, TargetView::from_page(*page, caps)};
}

rt::Task<Result<payload::TxPage>> Link::tx_page(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    const auto nonce = random_nonce();
    // Sent under the session's identity with its ticket as the last argument, where the CORE and
    // TARGET requests pass 0.
    auto request = ctrl(session->identity, payload::status_request(nonce, payload::page::TX,
                                                                   session->identity.ticket));
    auto reply = co_await std::move(request);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    const auto head = payload::decode_status_head(reply->payload);
    if (!head || head->nonce != nonce || head->page != payload::page::TX) {
        co_return std::unexpected(send_failed("dongle tunnel: bad STATUS TX reply"));
    }
    if (head->status != 0) {
        co_return std::unexpected(
            send_failed("dongle tunnel: STATUS TX refused (" + hex(head->status) + ")"));
    }
    auto page = payload::decode_tx(reply->payload);
    if (!page) {
        co_return std::unexpected(send_failed("dongle tunnel: short STATUS TX"));
    }
    // A page that decodes but is in the failed state becomes an error carrying the dongle's
    // failure code.
    if (page->state == payload::TX_STATE_FAILED) {
        co_return std::unexpected(send_failed("dongle tunnel: the dongle's TX failed (" +
                                              std::to_string(page->failure) + ")"));
    }
    co_return *page;
}

rt::Task<Result<payload::LeasePage>> Link::query_lease(Identity identity) {
    auto self = shared_from_this();
    const auto nonce = random_nonce();
    auto request = ctrl(identity, payload::status_request(nonce, payload::page::LEASE, 0));
    auto reply = co_await std::move(request);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    const auto head = payload::decode_status_head(reply->payload);
    auto page = payload::decode_lease(reply->payload);
    // A bad head, a nonce or page mismatch, a nonzero status and an undecodable page all collapse
    // into one SendFailed.
    if (!head || head->nonce != nonce || head->page != payload::page::LEASE || head->status != 0 ||
        !page) {
        co_return std::unexpected(send_failed("dongle tunnel: bad STATUS LEASE"));
    }
    co_return *page;
}

Result<Identity> Link::lease_identity() {
    // A live session's identity comes first; without one, the boot pair from bootstrap() is used
    // with the second field 0; with neither, the result is closed_err even on an open link.
    if (auto session = current()) {
        return session->identity;
    }
    if (auto pair = boot_pair()) {
        return Identity{boot_pair_value(*pair), 0};
    }
    return std::unexpected(closed_err());
}

rt::Task<Result<std::uint8_t>> Link::lease_command(std::uint8_t code, std::uint32_t lease_id) {
    auto self = shared_from_this();
    auto identity = lease_identity();
    if (!identity) {
        co_return std::unexpected(identity.error());
    }
    auto request = ctrl(*identity, payload::lease_request(code, boot_nonce_, lease_id));
    auto reply = co_await std::move(request);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    const auto decoded = payload::decode_reply(reply->payload);
    // A reply naming another command is rejected; the result byte is returned uninterpreted for
    // the caller to judge.
    if (!decoded || decoded->cmd != code) {
        co_return std::unexpected(send_failed("dongle tunnel: bad lease reply"));
    }
    co_return decoded->result;
}

rt::JoinHandle<void> Link::spawn_heartbeat(const std::shared_ptr<Session>& session) {
    // The task gets weak pointers, so it stops at its next beat once the link or the session is
    // gone.
    return runtime_->spawn(session_heartbeat(weak_from_this(), std::weak_ptr<Session>(session),
                                             timings_.heartbeat_every));
}

void Link::handle(const Report& report) {
    // The current session is copied out under the lock, and the lock is released before dispatch;
    // matches compares its identity with the report's.
    const auto snapshot = *current_.lock();
    const bool matches = snapshot && snapshot->identity == report.identity;
    switch (report.kind) {
        case tunnel2::KIND_CONTROL: {
            // Control replies are routed by counter alone, whatever their identity; a counter with
            // no slot, as after a timeout or a CLOSE, is dropped.
            std::optional<rt::oneshot::Sender<Report>> slot;
            {
                auto slots = replies_.lock();
                if (auto it = slots->find(report.counter); it != slots->end()) {
                    slot.emplace(std::move(it->second));
                    slots->erase(it);
                }
            }
            if (slot) {
                (void)std::move(*slot).send(report);
            }
            return;
        }
        // DATA for any identity other than the current session's is dropped.
        case tunnel2::KIND_DATA:
            if (matches) {
                on_data(snapshot, report);
            }
            return;
        case tunnel2::KIND_EVENT:
            // Events for another identity still reach on_event, without a session, so LINK_UP and
            // CONTROL_COMPLETE can be matched by request id.
            on_event(matches ? snapshot : nullptr, report);
            return;
        default:
            return;
    }
}

void Link::on_data(const std::shared_ptr<Session>& session, const Report& report) {
    // The outcome is decided under the sink lock and acted on after it, because end() takes the
    // same lock.
    enum class Outcome { Delivered, Gap, Full, Closed } outcome = Outcome::Delivered;
    std::uint64_t expected = 0;
    {
        auto sink = session->sink.lock();
        // An emptied sink means the session has ended, and late DATA is dropped.
        if (!sink->has_value()) {
            return;
        }
        // push reports a gap with the counter it expected; an empty success leaves nothing to
        // deliver yet.
        auto pushed = (*sink)->rx.push(report);
        if (!pushed) {
            outcome = Outcome::Gap;
            expected = pushed.error().expected;
        } else if (pushed->empty()) {
            return;
        } else if (auto sent = (*sink)->sender.try_send(std::move(*pushed)); !sent) {
            // try_send never waits, so a slow consumer cannot stall the reader task; a full
            // channel or a gone receiver ends the session instead.
            outcome = sent.error().kind == tovra::rt::mpsc::TrySendError<Inbound>::Kind::Full
                          ? Outcome::Full
                          : Outcome::Closed;
        }
    }
    switch (outcome) {
        case Outcome::Delivered:
            return;
        case Outcome::Gap:
            tovra::log::warn(
                tunnel_link_log, "dongle tunnel: DATA gap; closing",
                {{"expected", std::to_string(expected)}, {"got", std::to_string(report.counter)}});
            break;
        case Outcome::Full:
            tovra::log::warn(tunnel_link_log, "dongle tunnel: the session fell behind; closing");
            break;
        case Outcome::Closed:
            break;
    }
    // Every outcome but Delivered ends the session; Closed does so without a log line.
    session->end();
}

void Link::on_event(const std::shared_ptr<Session>& session, const Report& report) {
    const auto& bytes = report.payload;
    // The first payload byte is the event code; an empty payload is taken as code 0.
    switch (bytes.empty() ? 0 : bytes[0]) {
        case payload::event::LINK_UP: {
            const auto up = payload::decode_link_up(bytes);
            if (!up) {
                tovra::log::warn(tunnel_link_log, "dongle tunnel: short LINK_UP");
                return;
            }
            std::optional<LinkUpWait> fitting;
            std::shared_ptr<Session> released;
            {
                auto wait = waiter.lock();
                // A LINK_UP counts only when it carries the awaited OPEN's request id and this
                // link's boot nonce; otherwise the waiter stays in place.
                if (!wait->has_value() || (*wait)->request_id != up->request_id ||
                    up->nonce != boot_nonce_) {
                    return;
                }
                fitting = std::exchange(*wait, std::nullopt);
                // The opened session becomes current only when the event's identity equals its
                // own, and the reply is sent either way. current_ is locked while waiter is held,
                // so the lock order is waiter then current_; the previous session is released when
                // released leaves scope, after both locks.
                if (fitting->session && fitting->session->identity == report.identity) {
                    released = std::exchange(*current_.lock(), fitting->session);
                }
            }
            (void)std::move(fitting->reply).send(std::pair{report.identity, *up});
            return;
        }
        case payload::event::LINK_DOWN: {
            if (!session) {
                return;
            }
            const auto down = payload::decode_link_down(bytes);
            tovra::log::info(
                tunnel_link_log, "dongle tunnel: headset link down",
                {{"reason", down ? "Some(" + std::to_string(down->reason) + ")" : "None"}});
            // The session is ended first; the slot is then cleared only if it still holds this
            // session, so a newer session set in between survives.
            session->end();
            std::shared_ptr<Session> released;
            {
                auto now = current_.lock();
                if (*now == session) {
                    released = std::exchange(*now, nullptr);
                }
            }
            return;
        }
        case payload::event::TX_ACCEPTED: {
            if (!session) {
                return;
            }
            const auto accepted = payload::decode_tx_accepted(bytes);
            if (!accepted) {
                tovra::log::warn(tunnel_link_log, "dongle tunnel: short TX_ACCEPTED");
                return;
            }
            // The time is taken here, so the deadline checks in on_tx_accepted use the event's
            // arrival time.
            session->on_tx_accepted(*accepted, Clock::now());
            return;
        }
        case payload::event::CONTROL_COMPLETE: {
            const auto done = payload::decode_control_complete(bytes);
            if (!done) {
                tovra::log::warn(tunnel_link_log, "dongle tunnel: short CONTROL_COMPLETE");
                return;
            }
            // CONTROL_COMPLETE needs no session; it must carry this link's boot nonce and is
            // delivered once, to the waiter under its request id.
            if (done->nonce != boot_nonce_) {
                return;
            }
            std::optional<rt::oneshot::Sender<payload::ControlComplete>> slot;
            {
                auto waiting = completions.lock();
                if (auto it = waiting->find(done->request_id); it != waiting->end()) {
                    slot.emplace(std::move(it->second));
                    waiting->erase(it);
                }
            }
            if (slot) {
                (void)std::move(*slot).send(*done);
            }
            return;
        }
        case payload::event::CAPACITY:
            // CAPACITY and BATCH_DONE apply only to a current session whose identity matches the
            // report's.
            if (session) {
                on_capacity(*session, bytes);
            }
            return;
        case payload::event::BATCH_DONE:
            if (session) {
                on_batch_done(*session, bytes);
            }
            return;
        default:
            return;
    }
}

}  // namespace tovra_app_lib::dongle::tunnel
