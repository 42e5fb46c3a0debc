/*
 * Simulates the tunnel collection of a dongle on top of Simulator. The constructor installs
 * State::on_written as the Tunnel responder, so each host write is parsed as a tunnel frame:
 * CONTROL requests are answered by answer(), and DATA fragments are reassembled by on_data and
 * forwarded to a headset socket or, inside a streaming batch, re-cut into native PDUs. Answers go
 * back to the host at once or are queued in `late`, which the run_late thread injects when due.
 * Headset bytes come back as DATA through run_headset or a per-session run_device_link thread. One
 * mutex guards State; setters script answers, accessors expose what was seen, and the destructor
 * stops and joins every thread.
 */
#include "tovra/dongle_sim/tunnel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <utility>

#include "tovra/headset_sim/headset.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/upgrade.hpp"

namespace tovra::dongle_sim {

namespace {

namespace proto = tovra::protocol;
namespace vmu = tovra::protocol::vmu;
using Clock = std::chrono::steady_clock;

// Frame kinds: CONTROL carries requests and their replies, DATA carries session fragments, EVENT
// carries unsolicited notices to the host.
constexpr std::uint8_t KIND_CONTROL = 1;
constexpr std::uint8_t KIND_DATA = 2;
constexpr std::uint8_t TUNNEL_KIND_EVENT = 3;

// Bits of a DATA frame's flags; a one-fragment message carries both.
constexpr std::uint8_t FLAG_FIRST = 1;
constexpr std::uint8_t FLAG_LAST = 2;
// Largest payload of one DATA frame, used both when cutting headset bytes into frames and when
// sizing the default stream window.
constexpr std::size_t FRAGMENT = 41;

// Request codes of CONTROL frames, dispatched in answer().
constexpr std::uint8_t STATUS = 3;
constexpr std::uint8_t OPEN = 1;
constexpr std::uint8_t CLOSE = 2;
constexpr std::uint8_t BEGIN = 4;
constexpr std::uint8_t END = 5;
constexpr std::uint8_t HEARTBEAT = 6;
constexpr std::uint8_t STREAM_OPT_IN = 7;
constexpr std::uint8_t BATCH = 8;

// Operations of a BATCH request.
constexpr std::uint8_t OP_BEGIN = 1;
constexpr std::uint8_t OP_STATUS = 2;
constexpr std::uint8_t OP_CANCEL = 3;

// Batch states; DRAINING still counts as active, so it keeps taking parents and blocks a new
// BEGIN.
constexpr std::uint8_t BATCH_ACTIVE = 1;
constexpr std::uint8_t BATCH_DONE = 2;
constexpr std::uint8_t BATCH_FAILED = 3;
constexpr std::uint8_t BATCH_CANCELLED = 4;
constexpr std::uint8_t BATCH_DRAINING = 5;

// OPEN_NO_LINK replaces a successful OPEN when the attached device is unreachable;
// LINK_DOWN_REMOTE is the reason sent when a device link's socket ends.
constexpr std::uint8_t OPEN_NO_LINK = 32;
constexpr std::uint8_t LINK_DOWN_REMOTE = 0x13;

// Fragments needed for `len` bytes, rounded up and at least one: 100 → 3, 41 → 1, 0 → 1.
std::uint32_t fragments(std::size_t len) {
    return static_cast<std::uint32_t>(std::max<std::size_t>(1, (len + FRAGMENT - 1) / FRAGMENT));
}

}  // namespace

// One socket to the headset; closed with its last holder, so a write in progress never meets a
// descriptor number that was reused.
struct HeadsetEnd {
    explicit HeadsetEnd(int f) : fd(f) {}
    // A negative fd marks an end that owns nothing.
    ~HeadsetEnd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    HeadsetEnd(const HeadsetEnd&) = delete;
    HeadsetEnd& operator=(const HeadsetEnd&) = delete;
    // Wakes the reader and tells the headset the link is gone.
    void hang_up() const { ::shutdown(fd, SHUT_RDWR); }
    // Closed only by the destructor; hang_up shuts the socket down but keeps the number reserved.
    int fd = -1;
};

// All tunnel state, read and written under `mutex`; `wake` is waited on only by run_late.
struct TunnelDongle::State {
    // Used only to inject reports into this dongle's Tunnel collection, always with `mutex`
    // released.
    Simulator* simulator = nullptr;
    int dongle = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Set by the destructor; every loop checks it, and connect_device refuses new links once it is
    // set.
    bool stopping = false;

    // Defaults until set_boot_pair. Every frame to the host carries the pair; boot_pair() packs
    // `second` above `first`.
    std::uint32_t boot_first = 0x11111111;
    std::uint32_t boot_second = 0x22222222;
    // open_ticket is advanced in answer() each time an OPEN takes the ticket this page shows.
    wire::CorePage core{.caps = 0x000F, .open_ticket = 0x77};
    wire::TxPage tx;
    wire::LeasePage lease;
    wire::TargetPage target;
    // Per page: the bytes served instead of the built-in page, and whether the request's nonce is
    // written into them.
    std::map<std::uint8_t, std::pair<Bytes, bool>> raw_pages;
    // A nonzero status refuses the page and wins over a raw override; 0 serves it normally.
    std::map<std::uint8_t, std::uint8_t> page_status;

    // How many of the next CONTROL requests get their answers kept in `held`, keyed by the
    // request's counter, until release or drop_held.
    int hold = 0;
    std::map<std::uint32_t, std::vector<Bytes>> held;
    // Minimum delay of each CONTROL answer; zero sends without delay.
    std::chrono::milliseconds delay{0};
    // Reports to the host at their time; a receipt leaves the count of parents in flight when it
    // goes.
    struct Pending {
        Clock::time_point at;
        Bytes report;
        // Pending entries are popped by run_late in `at` order.
        bool receipt = false;
        std::shared_ptr<HeadsetEnd> headset;  // set: bytes for the headset, not a report
    };
    // Kept sorted by `at` through sort_late, with equal instants in insertion order.
    std::deque<Pending> late;
    // Pacing of the headset link; with both rate and latency zero, deliver does nothing.
    HeadsetLinkSetup headset_link;
    // The instant the paced headset link finishes its last queued transmission.
    Clock::time_point headset_link_free{};

    // Default answer to OPEN, used when no scripted answer is queued; set by set_open.
    std::uint8_t open_result = 0;
    std::optional<std::uint32_t> open_ticket;  // none: the OPEN's own
    bool open_link_up = true;
    // Scripted OPEN answers, each used by one OPEN in order.
    std::deque<OpenAnswer> opens;
    // Whether a successful OPEN is followed by LINK_UP, on which ticket, and with what grant; a
    // scripted ticket sends the event without opening a session.
    LinkUpSetup up;
    bool tx_auto = true;  // the TX page follows the session until the test sets one

    // One batch of the stream, as the dongle keeps it.
    struct Batch {
        std::uint32_t id = 0;
        // Image bytes the host announced in BEGIN.
        std::uint32_t planned = 0;
        // Image bytes taken so far; take_parent never lets it exceed `planned`.
        std::uint32_t accepted = 0;
        std::uint32_t accepted_parent = 0;  // parents taken
        // Highest parent ordinal the host may send. It starts at the stream's slots and is raised
        // as receipts leave.
        std::uint32_t parent_grant = 0;
        std::uint8_t state = BATCH_ACTIVE;
        std::deque<Bytes> gathered;         // receipts waiting for `gather`
        std::optional<Bytes> out_of_order;  // a receipt waiting for the next parent's
        // DRAINING counts as active, so parents are still taken after a CANCEL that left the batch
        // draining.
        bool active() const { return state == BATCH_ACTIVE || state == BATCH_DRAINING; }
        // Parents taken minus receipts still held back. Example: 5 taken, 2 gathered and one out
        // of order gives 2.
        std::uint32_t receipted_parent() const {
            const auto waiting =
                static_cast<std::uint32_t>(gathered.size() + (out_of_order ? 1 : 0));
            return accepted_parent - waiting;
        }
    };
    // Created by an accepted STREAM_OPT_IN; replaced by the next one, together with its batch.
    struct Stream {
        // The nonce of the opt-in; BATCH requests from another nonce are refused.
        std::uint64_t owner = 0;
        std::uint32_t lease = 0;
        // logical caps a whole parent message in bytes; native is the PDU size used to re-cut
        // parents for the headset.
        std::uint16_t logical = 0, native = 0;
        std::uint8_t slots = 1;  // as granted: 1 to 4
        // Fragments granted ahead of the session's next expected counter.
        std::uint32_t window = 0;
        std::optional<Batch> batch;
    };

    // The session the headset is reached through.
    struct Open {
        // Host DATA for any other ticket is ignored.
        std::uint32_t ticket = 0;
        Bytes message;
        std::uint32_t message_first = 0;
        bool message_in_batch = false;  // the message began while a batch was active
        std::uint32_t expected = 1;     // the next host fragment's counter
        std::uint32_t out = 1;          // the next DATA counter to the host
        std::uint32_t accepted = 0;
        std::uint16_t accepted_length = 0;
        // Highest fragment counter the host may send; only ever raised while the session lasts.
        std::uint32_t grant_end = 0;
        // Raised by each accepted message; reported in pages, receipts and stream replies.
        std::uint32_t revision = 0;
        // Route 2 ties the lease to the device link in run_device_link.
        std::uint8_t route = 0;
        // Distinguishes this session from later ones, so a link thread of an ended session neither
        // sends data nor ends a newer session.
        std::uint64_t generation = 0;
        std::shared_ptr<HeadsetEnd> headset;  // with a device attached: this session's own link
        std::optional<Stream> stream;
    };
    std::optional<Open> session;
    // Source of the generation numbers; only grows.
    std::uint64_t generations = 0;
    std::shared_ptr<HeadsetEnd> fixed_headset;  // attach_headset's, shared by every session
    std::shared_ptr<headset_sim::Device> device;
    // One thread per session opened with a device attached; joined only in the destructor.
    std::vector<std::thread> device_links;
    bool lease_follows_le_link = true;
    // How a plain message's TX_ACCEPTED is sent: on arrival, late by accept_late, or never.
    Accept accept = Accept::OnTime;
    std::chrono::milliseconds accept_late{0};
    // Every completed host message, batch parents included, with their total size in `delivered`.
    std::vector<Bytes> messages;
    std::uint64_t delivered = 0;
    // Reports per second on the HID link; 0 means no pacing. The slots are the last ones used by
    // host writes (`in_slot`) and by answers (`out_slot`).
    std::uint32_t rate = 0;
    Clock::time_point rate_origin{};
    Clock::time_point in_slot{};
    Clock::time_point out_slot{};
    // Scripted BEGIN answers, used in order; when none are queued, next_lease_id hands out
    // consecutive lease ids.
    std::deque<BeginAnswer> begins;
    std::optional<std::uint32_t> next_lease_id;
    std::uint8_t end_result = 0;
    std::uint8_t heartbeat_result = 0;

    StreamSetup stream_setup;
    // One-shot receipt behaviour per parent ordinal, removed when used; ordinals are not tied to a
    // batch id.
    std::map<std::uint32_t, std::pair<Receipt, std::chrono::milliseconds>> receipt_script;
    StreamStats stats;
    // Batch parents started and not yet receipted. The largest value reached goes to
    // stats.max_in_flight.
    std::size_t in_flight = 0;

    // Every parsed CONTROL request; ends and heartbeats count requests per lease id, whatever the
    // answer.
    std::vector<TunnelSeen> seen;
    std::map<std::uint32_t, std::size_t> ends;
    std::map<std::uint32_t, std::size_t> heartbeats;

    std::uint64_t boot_pair() const {
        return static_cast<std::uint64_t>(boot_second) << 32 | boot_first;
    }

    // Every report to the host uses id 0x24, the Tunnel collection's input report in
    // standard_descriptor.
    Bytes frame(std::uint8_t kind, std::uint8_t stream, std::uint32_t counter, std::uint32_t ticket,
                Bytes payload) const {
        return wire::tunnel_frame(wire::TunnelFrame{.report_id = 0x24,
                                                    .kind = kind,
                                                    .stream = stream,
                                                    .counter = counter,
                                                    .boot_first = boot_first,
                                                    .boot_second = boot_second,
                                                    .ticket = ticket,
                                                    .payload = std::move(payload)});
    }

    // Events always go on stream 1 with counter 1.
    Bytes event_frame(std::uint32_t ticket, Bytes payload) const {
        return frame(TUNNEL_KIND_EVENT, 1, 1, ticket, std::move(payload));
    }

    // The open session ends; its headset link (a device's) goes with it. Under the lock.
    void end_session() {
        // Only the session's own device link is hung up; the socket from attach_headset stays
        // open. The hang-up ends that link thread's reads, and since the session is already gone
        // it sends no LINK_DOWN.
        if (session && session->headset) {
            session->headset->hang_up();
        }
        session.reset();
        // Receipts queued in `late` may still leave after this, which receipt_gone absorbs by not
        // going below zero.
        in_flight = 0;
    }

    Bytes page(const wire::TunnelRequest& r) {
        // The page's configured status is checked first, then a raw override, then the built-in
        // pages.
        if (auto s = page_status.find(r.page); s != page_status.end() && s->second != 0) {
            return wire::status_refusal(s->second, r.nonce, r.page);
        }
        if (auto raw = raw_pages.find(r.page); raw != raw_pages.end()) {
            auto bytes = raw->second.first;
            // The nonce is written little-endian into bytes 2 to 9, only when there are at least
            // ten bytes.
            if (raw->second.second && bytes.size() >= 10) {
                for (std::size_t i = 0; i < 8; ++i) {
                    bytes[2 + i] = static_cast<std::uint8_t>(r.nonce >> (8 * i));
                }
            }
            return bytes;
        }
        // Each built-in page is a copy that takes the request's nonce, so the stored page keeps
        // its own.
        switch (r.page) {
            case 0: {
                auto p = core;
                p.nonce = r.nonce;
                return wire::core_page(p);
            }
            case 1: {
                auto p = tx;
                // With tx_auto and an open session, page 1 reports the session's counters;
                // `accepted` stays empty until a message completes.
                if (tx_auto && session) {
                    p = wire::TxPage{.revision = session->revision,
                                     .next_counter = session->expected,
                                     .grant_end = session->grant_end};
                    if (session->accepted != 0) {
                        p.accepted = std::pair{session->accepted, session->accepted_length};
                    }
                }
                p.nonce = r.nonce;
                return wire::tx_page(p);
            }
            case 3: {
                auto p = lease;
                p.nonce = r.nonce;
                return wire::lease_page(p);
            }
            case 4: {
                auto p = target;
                p.nonce = r.nonce;
                return wire::target_page(p);
            }
            // Unknown pages are refused with status 1.
            default:
                return wire::status_refusal(1, r.nonce, r.page);
        }
    }

    // With check_lease off every request passes. Otherwise the lease page must be in state 2,
    // which BEGIN sets, with this lease id and held by this nonce.
    bool lease_held(std::uint64_t nonce, std::uint32_t lease_id) const {
        return !stream_setup.check_lease ||
               (lease.state == 2 && lease.lease_id == lease_id && lease.holder == nonce);
    }

    // ---- STREAM_V2 ----

    // What goes to the host: at once (or in the report rate's slots), or `after` later.
    struct Out {
        Bytes report;
        bool receipt = false;
        // A zero delay means at once, or in the next report-rate slot when pacing is on.
        std::chrono::milliseconds after{0};
    };

    // Called at the first fragment of a message that starts inside an active batch.
    void note_parent_started() {
        ++in_flight;
        stats.max_in_flight = std::max(stats.max_in_flight, in_flight);
    }

    // Floors at zero, because end_session resets the count while receipts may still be queued.
    void receipt_gone() {
        if (in_flight > 0) {
            --in_flight;
        }
    }

    // opt_ins counts every request, refused ones included. Refusals come in this order: no
    // session, a scripted refusal, no lease.
    Bytes enable_answer(const wire::TunnelRequest& r) {
        ++stats.opt_ins;
        const auto& s = stream_setup;
        if (!session) {
            return wire::stream_refusal(STREAM_OPT_IN, REFUSE_NO_SESSION, r.nonce);
        }
        if (s.refuse_opt_in != 0) {
            return wire::stream_refusal(STREAM_OPT_IN, s.refuse_opt_in, r.nonce);
        }
        if (!lease_held(r.nonce, r.lease)) {
            return wire::stream_refusal(STREAM_OPT_IN, REFUSE_NO_LEASE, r.nonce);
        }
        Stream st;
        st.owner = r.nonce;
        st.lease = r.lease;
        st.logical = s.logical;
        st.native = s.native;
        // Granted slots are kept within 1 to 4 whatever the setup asks for.
        st.slots = std::clamp<std::uint8_t>(s.slots, 1, 4);
        // Default window is slots times the fragments of one logical message: logical 100 and 2
        // slots give 2 × 3 = 6.
        st.window = s.window != 0 ? s.window : st.slots * fragments(s.logical);
        // The grant only grows: with expected 10 and window 6 it reaches at least 15.
        session->grant_end = std::max(session->grant_end, session->expected - 1 + st.window);
        // An earlier stream and its batch are replaced.
        session->stream = st;
        wire::EnableReply reply{.owner = r.nonce,
                                .lease = r.lease,
                                .logical = s.logical,
                                .native = s.native,
                                .children = s.children,
                                .initial_window = s.initial_window,
                                .max_window = s.max_window,
                                .slots = s.slots,
                                .next_hid = session->expected,
                                .hid_grant = session->grant_end,
                                .deadline_ms = s.deadline_ms,
                                .revision = session->revision};
        // The edit hook changes only the reply; the stream stored above keeps the setup's values.
        if (s.edit_opt_in) {
            s.edit_opt_in(reply);
        }
        // raw_opt_in replaces the whole reply, yet the stream is already enabled.
        if (s.raw_opt_in) {
            return *s.raw_opt_in;
        }
        return wire::enable_reply(reply);
    }

    Bytes batch_reply_of(const Stream& st, const Batch& b, std::uint8_t state,
                         std::uint8_t operation) {
        // `state` is passed in, so a scripted reply state can differ from the batch's own.
        wire::BatchReply reply{.owner = st.owner,
                               .state = state,
                               .lease = st.lease,
                               .batch = b.id,
                               .planned = b.planned,
                               .accepted = b.accepted,
                               .accepted_parent = b.accepted_parent,
                               .parent_grant = b.parent_grant,
                               .revision = session->revision};
        // The edit hook sees which operation the reply answers.
        if (stream_setup.edit_batch) {
            stream_setup.edit_batch(reply, operation);
        }
        return wire::batch_reply(reply);
    }

    // Receipts held back go now, in order.
    void flush_receipts(Batch& b, std::vector<Out>& out) {
        // Gathered receipts go first, then an out-of-order one. in_flight drops when outgoing or
        // run_late sends them.
        while (!b.gathered.empty()) {
            ++stats.receipts;
            out.push_back({std::move(b.gathered.front()), true});
            b.gathered.pop_front();
        }
        if (b.out_of_order) {
            ++stats.receipts;
            out.push_back({std::move(*b.out_of_order), true});
            b.out_of_order.reset();
        }
    }

    void batch_answer(const wire::TunnelRequest& r, std::vector<Out>& out) {
        // Every path puts exactly one reply first in `out`; answer() sends that one as the CONTROL
        // reply and the rest as events.
        auto control_refusal = [&](std::uint8_t status) {
            out.push_back({wire::stream_refusal(BATCH, status, r.nonce)});
        };
        const auto& s = stream_setup;
        // Requests are counted before any check, so refused ones count too.
        switch (r.operation) {
            case OP_BEGIN:
                ++stats.begins;
                break;
            case OP_STATUS:
                ++stats.statuses;
                break;
            case OP_CANCEL:
                ++stats.cancels;
                break;
            default:
                break;
        }
        // Checks run in this order: session, stream, lease and owner, then the operation's own
        // checks.
        if (!session) {
            return control_refusal(REFUSE_NO_SESSION);
        }
        if (!session->stream) {
            return control_refusal(REFUSE_STREAM_OFF);
        }
        auto& st = *session->stream;
        if (!lease_held(r.nonce, r.lease) || r.nonce != st.owner) {
            return control_refusal(REFUSE_NO_LEASE);
        }
        if (r.operation == OP_BEGIN) {
            if (s.refuse_begin != 0) {
                return control_refusal(s.refuse_begin);
            }
            // An active or draining batch blocks a new one; a done, failed or cancelled one is
            // replaced.
            if (st.batch && st.batch->active()) {
                return control_refusal(REFUSE_BUSY);
            }
            // The first parent grant is the stream's slot count.
            st.batch = Batch{.id = r.batch, .planned = r.value, .parent_grant = st.slots};
            ++stats.batches;
            // begin_state changes only the reply; the batch itself starts ACTIVE.
            out.push_back(
                {batch_reply_of(st, *st.batch, s.begin_state.value_or(BATCH_ACTIVE), OP_BEGIN)});
            return;
        }
        // STATUS and CANCEL must name the current batch.
        if (!st.batch || st.batch->id != r.batch) {
            return control_refusal(REFUSE_NO_BATCH);
        }
        auto& b = *st.batch;
        if (r.operation == OP_STATUS) {
            if (s.refuse_status != 0) {
                return control_refusal(s.refuse_status);
            }
            out.push_back({batch_reply_of(st, b, s.status_state.value_or(b.state), OP_STATUS)});
            return;
        }
        // CANCEL
        if (s.refuse_cancel != 0) {
            return control_refusal(s.refuse_cancel);
        }
        // A batch no longer ACTIVE, draining included, only reports its state.
        if (b.state != BATCH_ACTIVE) {
            out.push_back({batch_reply_of(st, b, b.state, OP_CANCEL)});
            return;
        }
        // Receipts still held are released now and appended after the reply and any BATCH_DONE.
        std::vector<Out> receipts;
        flush_receipts(b, receipts);
        switch (s.cancel) {
            // Drain: the batch is cancelled at once and the reply says so.
            case Cancel::Drain:
                b.state = BATCH_CANCELLED;
                ++stats.batches_cancelled;
                out.push_back({batch_reply_of(st, b, BATCH_CANCELLED, OP_CANCEL)});
                break;
            // DoneLater: the reply says DRAINING, but the batch is already cancelled, and
            // BATCH_DONE with result 1 follows after cancel_after.
            case Cancel::DoneLater: {
                out.push_back({batch_reply_of(st, b, BATCH_DRAINING, OP_CANCEL)});
                b.state = BATCH_CANCELLED;
                ++stats.batches_cancelled;
                if (auto done = done_of(st, b, 1)) {
                    out.push_back({std::move(*done), false, s.cancel_after});
                }
                break;
            }
            // Never: the batch stays DRAINING, so it keeps taking parents and still blocks BEGIN.
            case Cancel::Never:
                b.state = BATCH_DRAINING;
                out.push_back({batch_reply_of(st, b, BATCH_DRAINING, OP_CANCEL)});
                break;
        }
        out.insert(out.end(), std::make_move_iterator(receipts.begin()),
                   std::make_move_iterator(receipts.end()));
    }

    // BATCH_DONE for the batch, unless the test turned it off.
    std::optional<Bytes> done_of(const Stream& st, const Batch& b, std::uint8_t result) {
        // With the setup's `done` off, no BATCH_DONE is sent and none is counted.
        if (!stream_setup.done) {
            return std::nullopt;
        }
        wire::BatchDone done{.owner = st.owner,
                             .lease = st.lease,
                             .batch = b.id,
                             .result = result,
                             .planned = b.planned,
                             .accepted = b.accepted,
                             .accepted_parent = b.accepted_parent,
                             .revision = session->revision};
        if (stream_setup.edit_done) {
            stream_setup.edit_done(done);
        }
        ++stats.dones;
        return event_frame(session->ticket, wire::batch_done(done));
    }

    // One whole parent of the active batch: checked, carried to the headset as native PDUs (into
    // `to_headset`), receipted, followed by CAPACITY and, once the planned bytes are in,
    // BATCH_DONE. Under the lock.
    void take_parent(const Bytes& message, std::uint32_t first, std::uint32_t last,
                     std::vector<Out>& out, Bytes& to_headset) {
        // Precondition: a session with a stream and a batch, checked by on_data. `to_headset` gets
        // the PDUs only when every check passes.
        auto& s = *session;
        auto& st = *s.stream;
        auto& b = *st.batch;
        const std::uint32_t ordinal = b.accepted_parent + 1;
        // A refused parent records a violation, gives up its in-flight slot because no receipt
        // will come, fails the batch and sends BATCH_DONE with the failed state. Nothing goes to
        // the headset.
        auto refuse = [&](const std::string& why) {
            stats.violations.push_back("batch " + std::to_string(b.id) + " parent " +
                                       std::to_string(ordinal) + ": " + why);
            receipt_gone();
            b.state = BATCH_FAILED;
            ++stats.batches_failed;
            if (auto done = done_of(st, b, BATCH_FAILED)) {
                out.push_back({std::move(*done)});
            }
        };
        proto::GaiaReader reader;
        reader.push(message);
        auto packet = reader.next();
        // The message must decode as one GAIA packet whose command id, top bit cleared, is
        // UPGRADE_CONTROL.
        if (!packet || (packet->command_id & 0x7FFF) != vmu::UPGRADE_CONTROL) {
            return refuse("not an upgrade frame");
        }
        auto v = vmu::VmuPacket::decode(packet->payload);
        if (!v || v->opcode != vmu::opcode::DATA || v->data.empty()) {
            return refuse("not an upgrade DATA packet with data");
        }
        // The first data byte is the more-data flag, so the image is the rest.
        const auto image = static_cast<std::uint32_t>(v->data.size() - 1);
        // Checks run in this order: logical length, parent grant, HID fragment grant, remaining
        // planned bytes. The first failure decides the violation text.
        if (message.size() > st.logical) {
            return refuse("length " + std::to_string(message.size()) + " over the logical limit " +
                          std::to_string(st.logical));
        }
        if (ordinal > b.parent_grant) {
            return refuse("beyond the parent grant " + std::to_string(b.parent_grant));
        }
        if (last > s.grant_end) {
            return refuse("fragment " + std::to_string(last) + " beyond the grant " +
                          std::to_string(s.grant_end));
        }
        // accepted never exceeds planned, so the subtraction cannot wrap.
        if (image > b.planned - b.accepted) {
            return refuse(std::to_string(image) + " bytes beyond the planned " +
                          std::to_string(b.planned));
        }

        // The image in native PDUs: each carries what fits beside its 8 bytes of header (the
        // GAIA vendor and command, the VMU opcode and length, the more-data flag).
        const std::size_t native = st.native & ~1U;
        // native is rounded down to even. Example: native 245 → 244, step 236, so a 500-byte image
        // goes as 236 + 236 + 28 in three PDUs. A native of 8 or less sends the whole image in one
        // PDU, and the max with 1 keeps the loop moving.
        const std::size_t step = native > 8 ? native - 8 : std::max<std::size_t>(image, 1);
        // Only the last PDU carries the parent's more-data flag; earlier ones carry 0. A zero-byte
        // image still yields one PDU holding just the flag.
        const std::uint8_t more = v->data[0];
        std::size_t at = 1;
        do {
            const std::size_t n = std::min(step, v->data.size() - at);
            vmu::VmuPacket pdu{vmu::opcode::DATA, Bytes(n + 1)};
            pdu.data[0] = at + n == v->data.size() ? more : std::uint8_t{0};
            const std::span<const std::uint8_t> part(v->data.data() + at, n);
            std::ranges::copy(part, pdu.data.begin() + 1);
            proto::GaiaPacket p{pdu.encode(), packet->vendor_id, packet->command_id};
            // The statistics use the BLE encoding of each PDU, while the bytes written to the
            // headset use the BR/EDR encoding.
            const auto pdu_size = proto::encode_ble(p).size();
            stats.largest_pdu = std::max(stats.largest_pdu, pdu_size);
            stats.native_bytes += pdu_size;
            ++stats.native_pdus;
            const auto framed = proto::encode_bredr(p, false);
            to_headset.insert(to_headset.end(), framed.begin(), framed.end());
            at += n;
        } while (at < v->data.size());

        // From here the parent counts as taken: bytes, ordinal, revision and fragment grant all
        // advance.
        ++stats.parents;
        stats.image_bytes += image;
        b.accepted += image;
        b.accepted_parent = ordinal;
        ++s.revision;
        s.grant_end = std::max(s.grant_end, s.expected - 1 + st.window);

        // The receipt covers every fragment of the parent, from its first to its last counter.
        auto receipt = event_frame(
            s.ticket, wire::tx_accepted({.first = first,
                                         .accepted = last,
                                         .length = static_cast<std::uint16_t>(message.size()),
                                         .grant_end = s.grant_end,
                                         .revision = s.revision}));
        // A script entry for this ordinal overrides the setup once and is then removed.
        auto mode = std::pair{stream_setup.receipt, stream_setup.late};
        if (auto it = receipt_script.find(ordinal); it != receipt_script.end()) {
            mode = it->second;
            receipt_script.erase(it);
        }
        const bool all_in = b.accepted == b.planned;
        std::chrono::milliseconds after{0};
        // OnTime waits in `gathered`; Late leaves after its delay whatever the gather count;
        // Withheld is never sent and frees its in-flight slot now; OutOfOrder waits until after
        // the next parent's receipt, and any earlier waiting one goes now.
        switch (mode.first) {
            case Receipt::OnTime:
                b.gathered.push_back(std::move(receipt));
                break;
            case Receipt::Late:
                ++stats.receipts;
                after = mode.second;
                out.push_back({std::move(receipt), true, after});
                break;
            case Receipt::Withheld:
                receipt_gone();
                break;
            case Receipt::OutOfOrder:
                if (b.out_of_order) {
                    ++stats.receipts;
                    out.push_back({std::move(*b.out_of_order), true});
                }
                b.out_of_order = std::move(receipt);
                break;
        }
        // Gathered receipts go once `gather` have piled up or the batch is complete. Example:
        // gather 3 holds the receipts of parents 1 and 2, and parent 3 releases all three. With
        // gather 0 every receipt goes at once.
        const bool release = b.gathered.size() >= stream_setup.gather || all_in;
        if (release && !b.gathered.empty()) {
            // A waiting out-of-order receipt goes after this parent's receipts, so the host sees
            // them swapped. When this parent is itself out of order, the waiting one is this
            // parent's and stays.
            const bool behind = b.out_of_order && mode.first != Receipt::OutOfOrder;
            while (!b.gathered.empty()) {
                ++stats.receipts;
                out.push_back({std::move(b.gathered.front()), true});
                b.gathered.pop_front();
            }
            if (behind) {
                ++stats.receipts;
                out.push_back({std::move(*b.out_of_order), true});
                b.out_of_order.reset();
            }
        }
        // The last parent lets a waiting out-of-order receipt go as well.
        if (all_in && b.out_of_order) {
            ++stats.receipts;
            out.push_back({std::move(*b.out_of_order), true});
            b.out_of_order.reset();
        }

        // The grant never shrinks. Example: 2 slots with 3 parents taken and one receipt held
        // gives receipted 2, so the grant is at least 4.
        b.parent_grant = std::max(b.parent_grant, b.receipted_parent() + st.slots);
        if (stream_setup.capacity) {
            wire::Capacity c{.owner = st.owner,
                             .lease = st.lease,
                             .batch = b.id,
                             .accepted_parent = b.receipted_parent(),
                             .parent_grant = b.parent_grant,
                             .next_hid = s.expected,
                             .hid_grant = s.grant_end,
                             .revision = s.revision,
                             .slots = st.slots};
            if (stream_setup.edit_capacity) {
                stream_setup.edit_capacity(c);
            }
            ++stats.capacities;
            // CAPACITY and BATCH_DONE take the Late receipt's delay, so they never overtake it.
            out.push_back({event_frame(s.ticket, wire::capacity(c)), false, after});
        }
        // A complete batch is done with result 0.
        if (all_in) {
            b.state = BATCH_DONE;
            ++stats.batches_done;
            if (auto done = done_of(st, b, 0)) {
                out.push_back({std::move(*done), false, after});
            }
        }
    }

    // ---- the session's traffic ----

    // The reports that answer one request; under the lock.
    std::vector<Out> answer(const wire::TunnelFrame& f, const wire::TunnelRequest& r) {
        std::vector<Out> out;
        // CONTROL replies echo the request's counter and ticket, on stream 0.
        auto control = [&](Bytes payload) {
            out.push_back({frame(KIND_CONTROL, 0, f.counter, f.ticket, std::move(payload))});
        };
        switch (r.code) {
            case OPEN: {
                // A scripted answer, if any, is used; otherwise the defaults from set_open. A
                // result of 0 or 1 counts as success below.
                OpenAnswer a{open_result, open_ticket, open_link_up};
                if (!opens.empty()) {
                    a = opens.front();
                    opens.pop_front();
                }
                // A successful answer becomes OPEN_NO_LINK, link down, when the attached device is
                // unreachable.
                if (a.result <= 1 && device && !device->reachable()) {
                    a = OpenAnswer{.result = OPEN_NO_LINK, .ticket = a.ticket, .link_up = false};
                }
                // The reply carries the scripted ticket, or the OPEN's own.
                const std::uint32_t ticket = a.ticket.value_or(f.ticket);
                control(wire::open_reply(a.result, r.nonce, ticket));
                // LINK_UP follows only for success with link_up and up.send, on up.ticket if set,
                // else on the open ticket.
                if (a.result <= 1 && a.link_up && up.send) {
                    out.push_back({frame(TUNNEL_KIND_EVENT, 1, 1, up.ticket.value_or(ticket),
                                         wire::link_up({.request_id = f.counter,
                                                        .nonce = r.nonce,
                                                        .address = r.address,
                                                        .frame_limit = up.frame_limit,
                                                        .stream_param = up.stream_param,
                                                        .grant_end = up.grant_end}))});
                    // A LINK_UP on a scripted ticket opens no session.
                    if (!up.ticket) {
                        // The old session's device link is hung up before the new one replaces it.
                        end_session();
                        session = Open{.ticket = ticket,
                                       .grant_end = up.grant_end,
                                       .route = r.route,
                                       .generation = ++generations};
                        connect_device();
                        // A ticket opens once: the next OPEN gets one of its own.
                        if (!a.ticket && core.open_ticket == ticket) {
                            ++core.open_ticket;
                        }
                        if (!a.ticket && target.ticket == ticket) {
                            ++target.ticket;
                        }
                    }
                }
                break;
            }
            case CLOSE:
                // CLOSE for another ticket leaves the session alone, and the reply is 0 either
                // way.
                if (session && session->ticket == f.ticket) {
                    end_session();
                }
                control(wire::reply(CLOSE, 0));
                break;
            case STATUS:
                control(page(r));
                break;
            case BEGIN: {
                BeginAnswer a;
                if (!begins.empty()) {
                    a = begins.front();
                    begins.pop_front();
                } else if (next_lease_id) {
                    a.lease_id = (*next_lease_id)++;
                }
                control(wire::reply(BEGIN, a.result));
                // A granted lease id puts the lease page in state 2, held by the request's nonce.
                if (a.lease_id) {
                    lease = wire::LeasePage{.state = 2, .lease_id = *a.lease_id, .holder = r.nonce};
                }
                if (a.result == 1 && a.completion) {
                    // A pending result (1) with a completion script sends CONTROL_COMPLETE, on
                    // ticket 1 when the request had ticket 0.
                    out.push_back({frame(
                        TUNNEL_KIND_EVENT, 1, 1, f.ticket == 0 ? 1 : f.ticket,
                        wire::control_complete({.request_id = f.counter,
                                                .nonce = a.completion->nonce.value_or(r.nonce),
                                                .result = a.completion->result,
                                                .lease_id = a.completion->lease_id,
                                                .lease_state = a.completion->lease_state}))});
                }
                break;
            }
            case END:
                ++ends[r.lease];
                // The lease page is cleared only when it holds this lease; the reply is end_result
                // either way.
                if (lease.state == 2 && lease.lease_id == r.lease) {
                    lease = wire::LeasePage{};
                }
                control(wire::reply(END, end_result));
                break;
            case HEARTBEAT:
                ++heartbeats[r.lease];
                control(wire::reply(HEARTBEAT, heartbeat_result));
                break;
            case STREAM_OPT_IN:
                control(enable_answer(r));
                break;
            case BATCH: {
                std::vector<Out> replies;
                batch_answer(r, replies);
                // The first is the reply; events that it sets off follow it.
                for (std::size_t i = 0; i < replies.size(); ++i) {
                    if (i == 0) {
                        control(std::move(replies[0].report));
                    } else {
                        out.push_back(std::move(replies[i]));
                    }
                }
                break;
            }
            // Any other code gets an empty success reply.
            default:
                control(wire::reply(r.code, 0));
                break;
        }
        return out;
    }

    // A session just opened reaches the attached device over a link of its own. Under the lock.
    void connect_device() {
        // Precondition: `session` has just been set. Once stopping, no thread is started.
        if (!device || stopping) {
            return;
        }
        int fds[2];
        // If no socketpair can be made, the session simply has no device link.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            return;
        }
        // One end goes to the device; the other, wrapped in HeadsetEnd, carries this session's
        // writes and reads.
        device->attach(fds[0]);
        auto end = std::make_shared<HeadsetEnd>(fds[1]);
        session->headset = end;
        // The thread gets the session's generation, so it acts only while this session is open.
        device_links.emplace_back(
            [this, end, generation = session->generation] { run_device_link(end, generation); });
    }

    // The link moves one report per period, at fixed instants as an interrupt endpoint is
    // polled: a report takes the first instant at or after `ready` that the one before left free.
    // How late a thread wakes for its slot never shifts the later ones.
    Clock::time_point next_slot(Clock::time_point previous, Clock::time_point ready) {
        // Callers reach this only with a nonzero rate.
        const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
        const auto since = ready - rate_origin;
        // Rounds up to whole periods from the origin. Example: 1000 reports per second gives 1 ms
        // periods; a report ready at origin + 2.3 ms gets origin + 3 ms, or origin + 4 ms if the
        // previous report took 3 ms.
        const auto ticks = (since + period - std::chrono::nanoseconds(1)) / period;
        return std::max(previous + period, rate_origin + ticks * period);
    }

    void sort_late() {
        // run_late may be waiting on an earlier front instant, so it is woken.
        std::stable_sort(late.begin(), late.end(),
                         [](const Pending& a, const Pending& b) { return a.at < b.at; });
        wake.notify_all();
    }

    // Sends now, or in the report rate's slots, or later as each asks; under the lock. Gives what
    // goes at once.
    std::vector<Bytes> outgoing(std::vector<Out> reports) {
        // A report with its own delay skips the rate slots; with pacing every other report takes
        // the next slot and is queued; only unpaced ones go now. A receipt sent now frees its
        // in-flight slot here, a queued one when run_late sends it.
        std::vector<Bytes> now;
        const auto at = Clock::now();
        bool queued = false;
        for (auto& o : reports) {
            if (o.after.count() > 0) {
                late.push_back({at + o.after, std::move(o.report), o.receipt});
                queued = true;
            } else if (rate != 0) {
                out_slot = next_slot(out_slot, at);
                late.push_back({out_slot, std::move(o.report), o.receipt});
                queued = true;
            } else {
                if (o.receipt) {
                    receipt_gone();
                }
                now.push_back(std::move(o.report));
            }
        }
        if (queued) {
            sort_late();
        }
        // What comes back goes through the responder to the simulator, which delivers it before
        // logging the host's write.
        return now;
    }

    std::vector<Bytes> outgoing(std::vector<Bytes> reports) {
        std::vector<Out> out;
        for (auto& b : reports) {
            out.push_back({std::move(b)});
        }
        return outgoing(std::move(out));
    }

    // The headset's link for writing: the session's own, or the one attached for all.
    std::shared_ptr<HeadsetEnd> headset_end() const {
        // A device-linked session writes to its own socket; otherwise the socket from
        // attach_headset, if any, is used.
        if (session && session->headset) {
            return session->headset;
        }
        return fixed_headset;
    }

    // With a paced headset link, `bytes` (taking `size` bytes of air time) leave for the headset
    // once the link is free and arrive `latency` after their last byte: they are queued for that
    // instant, and the instant is given. Without pacing nothing changes. Under the lock.
    std::optional<Clock::time_point> deliver(Bytes& bytes, std::size_t size) {
        // Without pacing, `bytes` are left for the caller to write at once.
        if (headset_link.bytes_per_second == 0 && headset_link.latency.count() == 0) {
            return std::nullopt;
        }
        const auto now = Clock::now();
        // Transmission starts when the link is free, and the air time of `size` bytes is added.
        // Example: 1000 bytes per second, 100 bytes and 5 ms latency end sending at now + 100 ms
        // and arrive at now + 105 ms; 100 more bytes sent right after end at now + 200 ms.
        auto start = std::max(now, headset_link_free);
        if (headset_link.bytes_per_second != 0) {
            start += std::chrono::nanoseconds(
                static_cast<std::int64_t>(size * 1'000'000'000ULL / headset_link.bytes_per_second));
        }
        headset_link_free = start;
        const auto arrive = start + headset_link.latency;
        // The bytes are queued for their arrival, or dropped when no headset socket exists. Either
        // way they are cleared, so the caller does not write them a second time.
        if (!bytes.empty()) {
            if (auto end = headset_end()) {
                late.push_back({arrive, std::exchange(bytes, {}), false, std::move(end)});
                sort_late();
            }
            bytes.clear();
        }
        return arrive;
    }

    // One host fragment of the open session: a last fragment completes the message, which goes
    // to the headset (as native PDUs when it is a parent of the active batch) and is accepted.
    // The bytes to write to the headset come back through `to_headset`. Under the lock.
    std::vector<Bytes> on_data(const wire::TunnelFrame& f, Bytes& to_headset) {
        // Fragments of no session or of another ticket are ignored silently.
        if (!session || session->ticket != f.ticket) {
            return {};
        }
        auto& s = *session;
        // A wrong counter is recorded and dropped without advancing `expected`, so later fragments
        // are dropped too until the due one comes.
        if (f.counter != s.expected) {
            stats.violations.push_back("fragment " + std::to_string(f.counter) + " where " +
                                       std::to_string(s.expected) + " was due");
            return {};
        }
        s.expected = f.counter + 1;
        // A first fragment starts a new message. Whether it is a batch parent is decided here,
        // when it starts.
        if ((f.flags & FLAG_FIRST) != 0) {
            s.message.clear();
            s.message_first = f.counter;
            s.message_in_batch = s.stream && s.stream->batch && s.stream->batch->active();
            if (s.message_in_batch) {
                note_parent_started();
            }
        }
        // A fragment without FLAG_FIRST adds to whatever was being gathered.
        s.message.insert(s.message.end(), f.payload.begin(), f.payload.end());
        if ((f.flags & FLAG_LAST) == 0) {
            return {};
        }
        auto whole = std::exchange(s.message, {});
        messages.push_back(whole);
        delivered += whole.size();
        // These feed the automatic TX page.
        s.accepted = f.counter;
        s.accepted_length = static_cast<std::uint16_t>(whole.size());
        // The batch must still be active at the last fragment; otherwise the message goes the
        // plain way.
        if (s.message_in_batch && s.stream && s.stream->batch && s.stream->batch->active()) {
            std::vector<Out> out;
            // The growth of native_bytes is this parent's PDU size, used as its air time; a
            // refused parent adds nothing and sends nothing.
            const auto native_bytes = stats.native_bytes;
            take_parent(whole, s.message_first, f.counter, out, to_headset);
            // Receipted on intake; the PDUs reach the headset at the radio link's pace.
            deliver(to_headset, stats.native_bytes - native_bytes);
            return outgoing(std::move(out));
        }
        to_headset = std::move(whole);
        // A plain message is accepted once the headset has it.
        const auto size = to_headset.size();
        const auto arrived = deliver(to_headset, size);
        // The grant reaches up.grant_end past the message's last fragment: counter 7 with
        // grant_end 4 gives at least 11.
        s.grant_end = std::max(s.grant_end, f.counter + up.grant_end);
        ++s.revision;
        auto event = frame(TUNNEL_KIND_EVENT, 1, 1, s.ticket,
                           wire::tx_accepted({.first = s.message_first,
                                              .accepted = f.counter,
                                              .length = s.accepted_length,
                                              .grant_end = s.grant_end,
                                              .revision = s.revision}));
        // OnTime on a paced link waits for the message's arrival, and at once otherwise.
        switch (accept) {
            case Accept::OnTime:
                if (arrived) {
                    late.push_back({*arrived, std::move(event)});
                    sort_late();
                    return {};
                }
                return outgoing(std::vector<Bytes>{std::move(event)});
            // Late adds accept_late to the arrival time, or to now when unpaced.
            case Accept::Late:
                late.push_back({arrived.value_or(Clock::now()) + accept_late, std::move(event)});
                sort_late();
                return {};
            // Withheld sends no acceptance, though the message was still delivered and counted.
            case Accept::Withheld:
                return {};
        }
        return {};
    }

    // A host write waits for its slot of the report rate.
    void pace_in() {
        // The slot is claimed under the lock and the sleep happens outside it, so other threads
        // carry on. The host's write call waits meanwhile, because the responder runs inside it.
        Clock::time_point slot;
        {
            std::lock_guard lock(mutex);
            if (rate == 0) {
                return;
            }
            in_slot = next_slot(in_slot, Clock::now());
            slot = in_slot;
        }
        std::this_thread::sleep_until(slot);
    }

    std::vector<Bytes> on_written(const Written& w) {
        pace_in();
        // Writes that are not tunnel frames get no answer.
        auto f = wire::read_tunnel_frame(w.bytes);
        if (!f) {
            return {};
        }
        // DATA is never held or delayed like CONTROL answers.
        if (f->kind == KIND_DATA) {
            Bytes to_headset;
            std::vector<Bytes> out;
            std::shared_ptr<HeadsetEnd> end;
            {
                std::lock_guard lock(mutex);
                out = on_data(*f, to_headset);
                end = headset_end();
            }
            // The socket write happens outside the lock, because send may block on a full headset
            // socket.
            if (!to_headset.empty() && end) {
                write_all(end->fd, to_headset);
            }
            return out;
        }
        // Any other frame kind is ignored.
        if (f->kind != KIND_CONTROL) {
            return {};
        }
        // Requests that fail to parse are neither answered nor recorded in `seen`.
        auto r = wire::read_tunnel_request(f->payload);
        if (!r) {
            return {};
        }
        // The lock is held to the end; the answers are only returned, and the simulator delivers
        // them after the responder returns.
        std::lock_guard lock(mutex);
        seen.push_back({*f, *r});
        auto out = answer(*f, *r);
        // A held request's answers wait under its counter. A receipt among them gives up its
        // in-flight slot now, since release sends them raw.
        if (hold > 0) {
            --hold;
            auto& kept = held[f->counter];
            for (auto& o : out) {
                if (o.receipt) {
                    receipt_gone();
                }
                kept.push_back(std::move(o.report));
            }
            return {};
        }
        // Each answer is pushed back to at least the set delay, keeping a longer delay of its own.
        if (delay.count() > 0) {
            for (auto& o : out) {
                o.after = std::max(o.after, delay);
            }
        }
        return outgoing(std::move(out));
    }

    static void write_all(int fd, const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; partial sends are resumed.
            const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return;  // the headset went away; the host learns it from the missing answers
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // The headset's bytes, as DATA of the open session (of `generation` when given). Gives
    // false when the socket ended.
    bool carry(int fd, std::optional<std::uint64_t> generation) {
        // One poll-and-read step, called in a loop by the link threads.
        std::vector<std::uint8_t> buffer(4096);
        pollfd p{fd, POLLIN, 0};
        // The 20 ms poll bounds how long a link thread takes to notice `stopping`; a timeout or
        // poll error just returns to the loop.
        if (::poll(&p, 1, 20) <= 0) {
            return true;
        }
        const auto n = ::read(fd, buffer.data(), buffer.size());
        // End of file or a read error ends the link.
        if (n <= 0) {
            return false;
        }
        std::vector<Bytes> out;
        {
            std::lock_guard lock(mutex);
            // Bytes that arrive with no session, or for an older session, are dropped.
            if (!session || (generation && session->generation != *generation)) {
                return true;  // nobody to carry them to
            }
            // Up to 4096 bytes are cut into DATA frames of 41 bytes with consecutive counters: 100
            // bytes give 41 + 41 + 18 on counters out, out + 1, out + 2.
            for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += FRAGMENT) {
                const auto len = std::min(FRAGMENT, static_cast<std::size_t>(n) - at);
                out.push_back(frame(KIND_DATA, 1, session->out++, session->ticket,
                                    Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                          buffer.begin() + static_cast<std::ptrdiff_t>(at + len))));
            }
            // They go through the same pacing as answers, so they keep their order.
            out = outgoing(std::move(out));
        }
        // Injected with the tunnel mutex released.
        for (auto& b : out) {
            simulator->inject(dongle, Collection::Tunnel, std::move(b));
        }
        return true;
    }

    bool stopped() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // The socket from attach_headset serves whichever session is open; its end does not end the
    // session.
    void run_headset(int fd) {
        while (!stopped() && carry(fd, std::nullopt)) {
        }
    }

    // One session's link to the attached device. When the headset goes away while the session
    // is open, the session ends with LINK_DOWN, and an LE session's lease goes with the link.
    void run_device_link(const std::shared_ptr<HeadsetEnd>& end, std::uint64_t generation) {
        // When the socket ends, the session ends only if it is still this link's generation and
        // the dongle is not stopping.
        while (!stopped() && carry(end->fd, generation)) {
        }
        std::vector<Bytes> out;
        {
            std::lock_guard lock(mutex);
            if (stopping || !session || session->generation != generation) {
                return;
            }
            const auto ticket = session->ticket;
            // On route 2 the lease is cleared too, unless set_lease_follows_le_link turned that
            // off.
            if (session->route == 2 && lease_follows_le_link) {
                lease = wire::LeasePage{};
            }
            end_session();
            // LINK_DOWN goes on the ticket of the ended session, with the remote reason.
            out = outgoing(
                std::vector<Bytes>{event_frame(ticket, wire::link_down(LINK_DOWN_REMOTE))});
        }
        for (auto& b : out) {
            simulator->inject(dongle, Collection::Tunnel, std::move(b));
        }
    }

    // The only consumer of `late`: it sends each entry when its instant comes, earliest first.
    void run_late() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            // With nothing queued it sleeps until sort_late or the destructor wakes it.
            if (late.empty()) {
                wake.wait(lock);
                continue;
            }
            // A new earlier entry wakes it through sort_late, and it checks the front again.
            const auto at = late.front().at;
            if (Clock::now() < at) {
                wake.wait_until(lock, at);
                continue;
            }
            auto pending = std::move(late.front());
            late.pop_front();
            // A receipt frees its in-flight slot as it leaves.
            if (pending.receipt) {
                receipt_gone();
            }
            // Writes and injects run unlocked, because inject takes the simulator's mutex and send
            // may block.
            lock.unlock();
            if (pending.headset) {
                write_all(pending.headset->fd, pending.report);
            } else {
                simulator->inject(dongle, Collection::Tunnel, std::move(pending.report));
            }
            lock.lock();
        }
    }
};

// From construction on, every host write to the dongle's Tunnel collection goes through
// on_written. Both the responder and the late thread hold the State through shared_ptr.
TunnelDongle::TunnelDongle(Simulator& simulator, int dongle)
    : simulator_(simulator), dongle_(dongle), state_(std::make_shared<State>()) {
    state_->simulator = &simulator;
    state_->dongle = dongle;
    simulator_.set_responder(dongle_, Collection::Tunnel,
                             [state = state_](const Written& w) { return state->on_written(w); });
    // The late thread starts at once and runs until the destructor.
    late_ = std::thread([state = state_] { state->run_late(); });
}

// Shutdown order: raise `stopping`, wake and join the late thread, join the headset thread, which
// stops within one 20 ms poll, then hang up the session's device link and join all link threads.
TunnelDongle::~TunnelDongle() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    late_.join();
    if (headset_.joinable()) {
        headset_.join();
    }
    // The link threads are taken out under the lock but joined outside it, because each takes the
    // mutex as it ends.
    std::vector<std::thread> links;
    {
        std::lock_guard lock(state_->mutex);
        links = std::move(state_->device_links);
        if (state_->session && state_->session->headset) {
            state_->session->headset->hang_up();
        }
    }
    for (auto& t : links) {
        t.join();
    }
}

void TunnelDongle::set_boot_pair(std::uint32_t first, std::uint32_t second) {
    std::lock_guard lock(state_->mutex);
    state_->boot_first = first;
    state_->boot_second = second;
}

std::uint64_t TunnelDongle::boot_pair() const {
    std::lock_guard lock(state_->mutex);
    return state_->boot_pair();
}

void TunnelDongle::set_core(wire::CorePage page) {
    std::lock_guard lock(state_->mutex);
    state_->core = page;
}

// From now on page 1 serves this page instead of following the session.
void TunnelDongle::set_tx(wire::TxPage page) {
    std::lock_guard lock(state_->mutex);
    state_->tx = page;
    state_->tx_auto = false;
}

void TunnelDongle::set_lease(wire::LeasePage page) {
    std::lock_guard lock(state_->mutex);
    state_->lease = page;
}

void TunnelDongle::set_target(wire::TargetPage page) {
    std::lock_guard lock(state_->mutex);
    state_->target = page;
}

// An empty payload removes the override, so the built-in page is served again.
void TunnelDongle::set_page_raw(std::uint8_t page, std::optional<Bytes> payload, bool echo_nonce) {
    std::lock_guard lock(state_->mutex);
    if (payload) {
        state_->raw_pages[page] = {std::move(*payload), echo_nonce};
    } else {
        state_->raw_pages.erase(page);
    }
}

// Status 0 serves the page normally again.
void TunnelDongle::set_page_status(std::uint8_t page, std::uint8_t status) {
    std::lock_guard lock(state_->mutex);
    state_->page_status[page] = status;
}

wire::LeasePage TunnelDongle::lease() const {
    std::lock_guard lock(state_->mutex);
    return state_->lease;
}

// Applies to the next `n` CONTROL requests, whatever their code.
void TunnelDongle::hold(int n) {
    std::lock_guard lock(state_->mutex);
    state_->hold = n;
}

// Sends the answers held for that counter straight to the host, with no pacing or delay. An
// unknown counter does nothing.
void TunnelDongle::release(std::uint32_t counter) {
    std::vector<Bytes> out;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->held.find(counter);
        if (it == state_->held.end()) {
            return;
        }
        out = std::move(it->second);
        state_->held.erase(it);
    }
    for (auto& b : out) {
        raw(std::move(b));
    }
}

void TunnelDongle::drop_held() {
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
}

// Counters in ascending order.
std::vector<std::uint32_t> TunnelDongle::held() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::uint32_t> out;
    for (const auto& [counter, reports] : state_->held) {
        out.push_back(counter);
    }
    return out;
}

void TunnelDongle::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->delay = delay;
}

// Sets the defaults used when no scripted OPEN answer is queued; it also sets the LINK_UP grant,
// which a later set_link_up overwrites.
void TunnelDongle::set_open(std::uint8_t result, std::uint32_t ticket, bool link_up,
                            std::uint32_t grant_end) {
    std::lock_guard lock(state_->mutex);
    state_->open_result = result;
    state_->open_ticket = ticket;
    state_->open_link_up = link_up;
    state_->up.grant_end = grant_end;
}

void TunnelDongle::script_open(OpenAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->opens.push_back(answer);
}

void TunnelDongle::set_link_up(LinkUpSetup setup) {
    std::lock_guard lock(state_->mutex);
    state_->up = setup;
}

// The fd is owned from now on and closed when the last holder lets go. A thread starts forwarding
// whatever the headset sends.
void TunnelDongle::attach_headset(int fd) {
    {
        std::lock_guard lock(state_->mutex);
        state_->fixed_headset = std::make_shared<HeadsetEnd>(fd);
    }
    headset_ = std::thread([state = state_, fd] { state->run_headset(fd); });
}

// Only sessions opened afterwards get a device link.
void TunnelDongle::attach_device(std::shared_ptr<headset_sim::Device> device) {
    std::lock_guard lock(state_->mutex);
    state_->device = std::move(device);
}

void TunnelDongle::set_lease_follows_le_link(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->lease_follows_le_link = on;
}

void TunnelDongle::set_headset_link(HeadsetLinkSetup setup) {
    std::lock_guard lock(state_->mutex);
    state_->headset_link = setup;
}

// BEGINs without a scripted answer get consecutive lease ids from first_id.
void TunnelDongle::grant_leases(std::uint32_t first_id) {
    std::lock_guard lock(state_->mutex);
    state_->next_lease_id = first_id;
}

void TunnelDongle::set_stream(StreamSetup setup) {
    std::lock_guard lock(state_->mutex);
    state_->stream_setup = std::move(setup);
}

// Applies once to the parent with this ordinal, in whichever batch reaches it first.
void TunnelDongle::script_receipt(std::uint32_t ordinal, Receipt mode,
                                  std::chrono::milliseconds late) {
    std::lock_guard lock(state_->mutex);
    state_->receipt_script[ordinal] = {mode, late};
}

// Returns a default view when no stream is on; batch fields stay default until a BEGIN is taken.
StreamView TunnelDongle::stream() const {
    std::lock_guard lock(state_->mutex);
    StreamView v;
    const auto& session = state_->session;
    if (!session || !session->stream) {
        return v;
    }
    const auto& st = *session->stream;
    v.on = true;
    v.owner = st.owner;
    v.lease = st.lease;
    v.logical = st.logical;
    v.native = st.native;
    v.slots = st.slots;
    v.next_hid = session->expected;
    v.hid_grant = session->grant_end;
    v.revision = session->revision;
    if (st.batch) {
        const auto& b = *st.batch;
        v.batch = b.id;
        v.state = b.state;
        v.planned = b.planned;
        v.accepted = b.accepted;
        v.accepted_parent = b.accepted_parent;
        v.receipted_parent = b.receipted_parent();
        v.parent_grant = b.parent_grant;
    }
    return v;
}

StreamStats TunnelDongle::stream_stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stats;
}

void TunnelDongle::set_accept(Accept mode, std::chrono::milliseconds late) {
    std::lock_guard lock(state_->mutex);
    state_->accept = mode;
    state_->accept_late = late;
}

std::optional<std::uint32_t> TunnelDongle::session_ticket() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->session) {
        return std::nullopt;
    }
    return state_->session->ticket;
}

std::vector<Bytes> TunnelDongle::messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
}

std::uint64_t TunnelDongle::delivered_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->delivered;
}

// Restarts both slot sequences from now. A rate of 0 turns pacing off for new reports, while
// queued ones keep their instants.
void TunnelDongle::set_report_rate(std::uint32_t per_second) {
    std::lock_guard lock(state_->mutex);
    state_->rate = per_second;
    state_->rate_origin = std::chrono::steady_clock::now();
    state_->in_slot = state_->rate_origin;
    state_->out_slot = state_->rate_origin;
}

void TunnelDongle::script_begin(BeginAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->begins.push_back(answer);
}

void TunnelDongle::set_end_result(std::uint8_t result) {
    std::lock_guard lock(state_->mutex);
    state_->end_result = result;
}

void TunnelDongle::set_heartbeat_result(std::uint8_t result) {
    std::lock_guard lock(state_->mutex);
    state_->heartbeat_result = result;
}

// Sends a DATA frame with the caller's counter; the session's own outgoing counter is not
// advanced.
void TunnelDongle::data(std::uint32_t ticket, std::uint32_t counter, const Bytes& payload) {
    Bytes report;
    {
        std::lock_guard lock(state_->mutex);
        report = state_->frame(KIND_DATA, 1, counter, ticket, payload);
    }
    raw(std::move(report));
}

void TunnelDongle::event(std::uint32_t ticket, const Bytes& payload, std::uint32_t counter) {
    Bytes report;
    {
        std::lock_guard lock(state_->mutex);
        report = state_->frame(TUNNEL_KIND_EVENT, 1, counter, ticket, payload);
    }
    raw(std::move(report));
}

void TunnelDongle::link_up(std::uint32_t ticket, const wire::LinkUp& e) {
    event(ticket, wire::link_up(e));
}

// The matching session is ended, and its device link hung up, before the event is sent.
void TunnelDongle::link_down(std::uint32_t ticket, std::uint8_t reason) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->session && state_->session->ticket == ticket) {
            state_->end_session();
        }
    }
    event(ticket, wire::link_down(reason));
}

void TunnelDongle::tx_accepted(std::uint32_t ticket, const wire::TxAccepted& e) {
    event(ticket, wire::tx_accepted(e));
}

// Sent on ticket 1.
void TunnelDongle::control_complete(const wire::ControlComplete& e) {
    event(1, wire::control_complete(e));
}

// A CONTROL reply on stream 0 for the given request counter.
void TunnelDongle::reply_to(std::uint32_t counter, const Bytes& payload, std::uint32_t ticket) {
    Bytes report;
    {
        std::lock_guard lock(state_->mutex);
        report = state_->frame(KIND_CONTROL, 0, counter, ticket, payload);
    }
    raw(std::move(report));
}

// Goes straight to the simulator, with no hold, delay or pacing.
void TunnelDongle::raw(Bytes report) {
    simulator_.inject(dongle_, Collection::Tunnel, std::move(report));
}

// Replaces every Tunnel fault with read_fails alone, so reads on that collection fail from now on.
void TunnelDongle::link_error() {
    simulator_.set_faults(dongle_, Collection::Tunnel, Faults{.read_fails = true});
}

std::vector<TunnelSeen> TunnelDongle::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

// A filtered copy of everything recorded, in arrival order.
std::vector<TunnelSeen> TunnelDongle::requests(std::uint8_t code) const {
    auto all = requests();
    std::erase_if(all, [&](const TunnelSeen& s) { return s.request.code != code; });
    return all;
}

// Counts STATUS requests for this page, whatever the answer was.
std::size_t TunnelDongle::status_reads(std::uint8_t page) const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(
        state_->seen.begin(), state_->seen.end(),
        [&](const TunnelSeen& s) { return s.request.code == STATUS && s.request.page == page; }));
}

// Zero for a lease id never seen in an END request.
std::size_t TunnelDongle::ends(std::uint32_t lease_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->ends.find(lease_id);
    return it == state_->ends.end() ? 0 : it->second;
}

std::size_t TunnelDongle::heartbeats(std::uint32_t lease_id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->heartbeats.find(lease_id);
    return it == state_->heartbeats.end() ? 0 : it->second;
}

}  // namespace tovra::dongle_sim
