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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tovra/dongle_sim/simulator.hpp"
#include "tovra/dongle_sim/wire.hpp"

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
    std::uint16_t stream_param = 0;
    std::optional<std::uint32_t> ticket;  // another session's ticket in place of the opened one's
    bool send = true;
};

enum class Accept : std::uint8_t { OnTime, Late, Withheld };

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
