#pragma once
// The dongle's tunnel collection, played: control replies matched by counter (at once, held for
// the test to release in any order, or never), the CORE, TX, LEASE and TARGET pages from values
// the test sets (or raw payloads that break the rules), the boot pair it stamps, OPEN with its
// LINK_UP, BEGIN with its CONTROL_COMPLETE, and END and HEARTBEAT counted per lease id. Data and
// events go to the host when the test says. With a headset attached (one end of a socketpair whose
// other end a headset simulator serves) it also carries the open session: the host's fragments
// are put together into whole messages for the headset, each accepted with TX_ACCEPTED (on time,
// late or never), and the headset's bytes come back as DATA. Its HID link can be held to a fixed
// report rate each way.
//
// STREAM_V2: the opt-in (request 7) and the batch requests (request 8: BEGIN, STATUS, CANCEL) are
// answered for the open session from the test's settings, each whole message of an active batch
// is a parent (one upgrade DATA frame) that the dongle takes within its slots and grants, carries
// to the headset as native upgrade PDUs of at most the opt-in's `native` bytes, receipts with
// TX_ACCEPTED (on time, gathered, late, out of order or never), follows with CAPACITY and closes
// the batch with BATCH_DONE once the planned bytes are in. A headset `Device` attached to the
// dongle is reached over a fresh socketpair for every session opened to it, and its going away
// (a reboot) ends the session with LINK_DOWN.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovra/dongle_sim/simulator.hpp"
#include "tovra/dongle_sim/wire.hpp"

namespace tovra::headset_sim {
class Device;
}

namespace tovra::dongle_sim {

// One request the host sent on the tunnel collection.
struct TunnelSeen {
    wire::TunnelFrame frame;
    wire::TunnelRequest request;
};

// How BEGIN is answered.
struct BeginAnswer {
    std::uint8_t result = 0;  // 0 granted, 1 pending a completion, 2 and above refused
    // With result 1: the CONTROL_COMPLETE sent after the reply; none sends none.
    struct Completion {
        std::uint8_t result = 0;
        std::uint8_t lease_state = 2;
        std::uint32_t lease_id = 0;
        std::optional<std::uint64_t> nonce;  // none: the BEGIN's nonce
    };
    std::optional<Completion> completion;
    // The lease the page shows afterwards (held by the BEGIN's nonce); none leaves it unchanged.
    std::optional<std::uint32_t> lease_id;
};

// One OPEN answered from the script before the standing answer of set_open.
struct OpenAnswer {
    std::uint8_t result = 0;
    std::optional<std::uint32_t> ticket;  // none: the ticket the OPEN was sent with
    bool link_up = true;
};

// What LINK_UP carries.
struct LinkUpSetup {
    std::uint16_t frame_limit = 1024;
    std::uint32_t grant_end = 64;  // also the window the grant keeps ahead of the last accepted
    std::uint16_t stream_param = 300;
    std::optional<std::uint32_t> ticket;  // another session's ticket in place of the opened one's
    bool send = true;
};

enum class Accept : std::uint8_t { OnTime, Late, Withheld };

// How the receipt (TX_ACCEPTED) of one parent goes out.
enum class Receipt : std::uint8_t {
    OnTime,      // once the parent's last fragment is in (and `gather` lets it go)
    Late,        // that much later
    Withheld,    // never; STATUS replies and BATCH_DONE still count the parent as accepted
    OutOfOrder,  // right after the next parent's receipt (at the batch's end when none follows)
};

// How CANCEL is answered.
enum class Cancel : std::uint8_t {
    Drain,      // state 4 (cancelled) at once
    DoneLater,  // state 5 (draining), then BATCH_DONE with result 1 `cancel_after` later
    Never,      // state 5, and the batch stays draining
};

// Refusal statuses of the stream requests (a 10-byte refusal echoing the request's nonce).
inline constexpr std::uint8_t REFUSE_NO_SESSION = 0x02;  // no open session
inline constexpr std::uint8_t REFUSE_NO_LEASE = 0x04;    // nonce and lease id not the held lease's
inline constexpr std::uint8_t REFUSE_STREAM_OFF = 0x03;  // a batch request before the opt-in
inline constexpr std::uint8_t REFUSE_BUSY = 0x05;        // BEGIN while a batch is active
inline constexpr std::uint8_t REFUSE_NO_BATCH = 0x06;    // STATUS or CANCEL of another batch

struct StreamSetup {
    // The opt-in's reply: a refusal with `refuse_opt_in` when not 0, else these fields (owner,
    // lease and next_hid from the request and the session; hid_grant = next_hid - 1 + window).
    std::uint8_t refuse_opt_in = 0;
    std::uint16_t logical = 1024;
    std::uint16_t native = 250;
    std::uint8_t children = 1, initial_window = 4, max_window = 8, slots = 4;
    std::uint16_t deadline_ms = 2000;
    // Fragments granted past the last one taken; 0: `slots` parents of `logical` bytes.
    std::uint32_t window = 0;
    std::function<void(wire::EnableReply&)> edit_opt_in;  // changes each reply before it goes
    std::optional<Bytes> raw_opt_in;                      // goes in place of the reply

    // Batch replies: refusals when not 0, else the batch's state and counts. BEGIN grants
    // `slots` parents.
    std::uint8_t refuse_begin = 0, refuse_status = 0, refuse_cancel = 0;
    std::optional<std::uint8_t> begin_state;   // BEGIN answered in this state (else 1)
    std::optional<std::uint8_t> status_state;  // STATUS answered in this state (else the batch's)
    Cancel cancel = Cancel::Drain;
    std::chrono::milliseconds cancel_after{50};
    std::function<void(wire::BatchReply&, std::uint8_t operation)> edit_batch;

    // Events. Receipts wait until `gather` parents are unreceipted or the batch is all in.
    std::uint32_t gather = 1;
    Receipt receipt = Receipt::OnTime;  // every parent's, unless scripted for its ordinal
    std::chrono::milliseconds late{0};
    bool capacity = true;  // CAPACITY after each parent's receipt, granting as parents retire
    std::function<void(wire::Capacity&)> edit_capacity;
    bool done = true;  // BATCH_DONE once the planned bytes are in (or the batch failed)
    std::function<void(wire::BatchDone&)> edit_done;

    // Stream requests whose nonce and lease id are not the held lease's are refused (0x04).
    bool check_lease = true;
};

// The radio link from the dongle to the headset: each message (a plain one, or a parent's native
// PDUs) takes its bytes' time at `bytes_per_second` once the link is free and reaches the
// headset `latency` after its last byte. A plain message is accepted (TX_ACCEPTED) when it has
// reached the headset; a parent is receipted when it is in, whatever the link. Zero: no pacing.
struct HeadsetLinkSetup {
    std::uint64_t bytes_per_second = 0;
    std::chrono::microseconds latency{0};
};

// The current session's stream as the dongle holds it (zero while the stream is off).
struct StreamView {
    bool on = false;
    std::uint64_t owner = 0;
    std::uint32_t lease = 0;
    std::uint16_t logical = 0, native = 0;
    std::uint8_t slots = 0;
    std::uint32_t batch = 0;  // the last batch begun, 0 before the first
    std::uint8_t state = 0;   // 1 active, 2 done, 3 failed, 4 cancelled, 5 draining
    std::uint32_t planned = 0, accepted = 0;
    std::uint32_t accepted_parent = 0;   // the last parent taken
    std::uint32_t receipted_parent = 0;  // the last parent whose receipt went (or was withheld)
    std::uint32_t parent_grant = 0;
    std::uint32_t next_hid = 0, hid_grant = 0, revision = 0;
};

struct StreamStats {
    std::size_t opt_ins = 0, begins = 0, statuses = 0, cancels = 0;  // requests, refused ones too
    std::size_t batches = 0, batches_done = 0, batches_cancelled = 0, batches_failed = 0;
    std::size_t parents = 0;                              // taken in batches
    std::size_t receipts = 0, capacities = 0, dones = 0;  // events sent
    // Parents whose first fragment was in and whose receipt had not yet gone to the host, at most.
    std::size_t max_in_flight = 0;
    std::size_t native_pdus = 0;          // upgrade DATA PDUs written to the headset
    std::size_t largest_pdu = 0;          // in the PDU's native (unframed) form
    std::uint64_t native_bytes = 0;       // all PDUs in that form
    std::uint64_t image_bytes = 0;        // carried in parents
    std::vector<std::string> violations;  // what the host sent that the dongle refused
};

class TunnelDongle {
  public:
    // Installs itself as the responder of the dongle's tunnel collection.
    TunnelDongle(Simulator& simulator, int dongle);
    ~TunnelDongle();
    TunnelDongle(const TunnelDongle&) = delete;
    TunnelDongle& operator=(const TunnelDongle&) = delete;

    // The boot pair stamped on every report; {0, 0} plays a dongle that has not booted a pair.
    void set_boot_pair(std::uint32_t first, std::uint32_t second);
    std::uint64_t boot_pair() const;

    // Page values; the nonce is always the request's. A raw payload replaces the page until
    // cleared, with the request's nonce written into it when `echo_nonce` is set; a status other
    // than 0 refuses the page with its head.
    void set_core(wire::CorePage page);
    void set_tx(wire::TxPage page);
    void set_lease(wire::LeasePage page);
    void set_target(wire::TargetPage page);
    void set_page_raw(std::uint8_t page, std::optional<Bytes> payload, bool echo_nonce = false);
    void set_page_status(std::uint8_t page, std::uint8_t status);
    wire::LeasePage lease() const;

    // Replies: the next n requests are held (not answered) until released; `drop` forgets them.
    void hold(int n);
    void release(std::uint32_t counter);
    void drop_held();
    std::vector<std::uint32_t> held() const;
    // Every reply and event that answers a request goes out this long after the request.
    void set_delay(std::chrono::milliseconds delay);

    // OPEN: the reply's result and ticket, and whether LINK_UP follows (request id and nonce
    // echoed, the session's identity being the boot pair and the ticket).
    void set_open(std::uint8_t result, std::uint32_t ticket, bool link_up = true,
                  std::uint32_t grant_end = 16);
    void script_open(OpenAnswer answer);
    void set_link_up(LinkUpSetup setup);
    void script_begin(BeginAnswer answer);
    // Results of END and HEARTBEAT (0 until set).
    void set_end_result(std::uint8_t result);
    void set_heartbeat_result(std::uint8_t result);
    // An END for the held lease clears the lease page.

    // Inbound reports, stamped with the boot pair and the ticket.
    void data(std::uint32_t ticket, std::uint32_t counter, const Bytes& payload);
    void event(std::uint32_t ticket, const Bytes& payload, std::uint32_t counter = 1);
    void link_up(std::uint32_t ticket, const wire::LinkUp& e);
    void link_down(std::uint32_t ticket, std::uint8_t reason);
    void tx_accepted(std::uint32_t ticket, const wire::TxAccepted& e);
    void control_complete(const wire::ControlComplete& e);
    void reply_to(std::uint32_t counter, const Bytes& payload, std::uint32_t ticket = 0);
    void raw(Bytes report);
    // Every read of the tunnel collection fails from now on.
    void link_error();

    // The headset's end of the tunnel: the dongle owns `fd` from now on.
    void attach_headset(int fd);
    // The headset itself: each session opened from now on reaches it over a socketpair of its
    // own (an OPEN while it is unreachable is answered 32, no link to the headset); its link
    // going away ends the session with LINK_DOWN, and on an LE session also ends the lease unless
    // `lease_follows_le_link` is off.
    void attach_device(std::shared_ptr<headset_sim::Device> device);
    void set_lease_follows_le_link(bool on);
    // Paces the link to the headset (plain messages and native PDUs alike).
    void set_headset_link(HeadsetLinkSetup setup);
    // Each BEGIN without a scripted answer grants a new lease (first_id, first_id + 1, ...) held
    // by its nonce.
    void grant_leases(std::uint32_t first_id);

    // STREAM_V2.
    void set_stream(StreamSetup setup);
    // The receipt of the next parent with this ordinal (in any batch), once.
    void script_receipt(std::uint32_t ordinal, Receipt mode,
                        std::chrono::milliseconds late = std::chrono::milliseconds(0));
    StreamView stream() const;
    StreamStats stream_stats() const;
    // How each whole message is accepted; Late sends TX_ACCEPTED `late` after the last fragment.
    void set_accept(Accept mode, std::chrono::milliseconds late = std::chrono::milliseconds(0));
    // The open session's ticket, none without one. A LINK_DOWN for it ends it.
    std::optional<std::uint32_t> session_ticket() const;
    // Whole messages the host sent on the session, in order, and their payload bytes in all.
    std::vector<Bytes> messages() const;
    std::uint64_t delivered_bytes() const;
    // Reports per second each way (0: no limit). Host writes wait for their slot; reports to the
    // host leave in theirs.
    void set_report_rate(std::uint32_t per_second);

    std::vector<TunnelSeen> requests() const;
    std::vector<TunnelSeen> requests(std::uint8_t code) const;
    // STATUS requests of one page.
    std::size_t status_reads(std::uint8_t page) const;
    std::size_t ends(std::uint32_t lease_id) const;
    std::size_t heartbeats(std::uint32_t lease_id) const;

    struct State;

  private:
    Simulator& simulator_;
    int dongle_;
    std::shared_ptr<State> state_;
    std::thread late_;
    std::thread headset_;
};

}  // namespace tovra::dongle_sim
