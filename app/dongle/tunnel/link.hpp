#pragma once
// The host's end of one dongle's tunnel collection: it owns the report pump, reads and dispatches
// every inbound report on a task of its own, sends control requests and matches their replies by
// counter, reads the status pages, sends lease commands and CLOSE, and keeps the dongle's current
// headset session. Shared by reference count; its own tasks hold it weakly, so the last holder's
// drop ends them. Every lock here is short and never held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dongle/pump.hpp"
#include "dongle/records.hpp"
#include "dongle/tunnel/session.hpp"
#include "link/transport.hpp"
#include "tovra/dongle_protocol/tunnel2.hpp"
#include "tovra/dongle_protocol/tunnel2_payload.hpp"
#include "tovra/runtime/oneshot.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::rt {
class Runtime;
}

namespace tovra_app_lib::dongle::tunnel {

namespace payload = tovra::dongle_protocol::tunnel2_payload;
using tovra::dongle_protocol::tunnel2::Report;
using transport::TransportError;
template <class T = void>
using Result = transport::Result<T>;

// The first 8 bytes of a fresh random version-4 UUID read big-endian, drawn again while 0.
std::uint64_t random_nonce();

struct LinkTimings {
    std::chrono::steady_clock::duration reply_wait = std::chrono::seconds(1);
    std::chrono::steady_clock::duration close_write_wait = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration heartbeat_every = std::chrono::seconds(5);
    PumpOptions pump{};
};

// The one LINK_UP the link waits for: the session being opened and the OPEN's request id.
struct LinkUpWait {
    std::shared_ptr<Session> session;
    tovra::rt::oneshot::Sender<std::pair<Identity, payload::LinkUp>> reply;
    std::uint32_t request_id = 0;
};

using BootPair = std::pair<std::uint32_t, std::uint32_t>;

struct Boot {
    BootPair boot_pair;
    payload::CorePage core;
};

struct Viewed {
    BootPair boot_pair;
    payload::CorePage core;
    TargetView view;
};

// Disconnected "dongle tunnel closed".
TransportError closed_err();
// SendFailed "dongle tunnel: " and the link error's debug text.
TransportError link_err(const LinkError& error);

class Link : public std::enable_shared_from_this<Link> {
  public:
    // Starts the pump "tunnel" on the collection and the reader task. Bluetooth with the system's
    // text when the pump thread cannot start.
    static Result<std::shared_ptr<Link>> start(tovra::rt::Runtime& runtime,
                                               std::unique_ptr<tovra::dongle_hid::ReportLink> link,
                                               LinkTimings timings = {});

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Lets go of the pump; on a runtime thread its thread is joined on the blocking pool.
    ~Link();

    // Marks the link closed and wakes every waiter; later calls do nothing.
    void close();
    // close, then stops the pump and waits until it has been released.
    tovra::rt::Task<void> shut();

    bool is_closed() const { return closed_.load(std::memory_order_acquire); }
    // The open session, none when there is none or it has ended.
    std::shared_ptr<Session> current();
    void set_current(std::shared_ptr<Session> session);
    // Empties the slot when it still holds this session (ended or not).
    void clear_current(const Session* session);
    Result<std::shared_ptr<Pump>> pump();

    std::uint64_t boot_nonce() const { return boot_nonce_; }
    std::uint32_t caps() const { return caps_.load(std::memory_order_acquire); }
    std::optional<BootPair> boot_pair();
    std::uint32_t next_request_id() { return next_request_.fetch_add(1); }
    tovra::rt::Runtime& runtime() const { return *runtime_; }
    const LinkTimings& timings() const { return timings_; }

    // Sends one control request under `id` and waits for the reply of that counter.
    tovra::rt::Task<Result<Report>> request(std::uint32_t id, Identity identity,
                                            std::vector<std::uint8_t> bytes);
    // request() under the next id.
    tovra::rt::Task<Result<Report>> ctrl(Identity identity, std::vector<std::uint8_t> bytes);
    // CLOSE for a session; the write is awaited briefly and nothing is reported.
    tovra::rt::Task<void> send_close(Identity identity);

    tovra::rt::Task<Result<Boot>> bootstrap();
    // Does not store the view; the opener and the book do.
    tovra::rt::Task<Result<Viewed>> view();
    tovra::rt::Task<Result<payload::TxPage>> tx_page(std::shared_ptr<Session> session);
    tovra::rt::Task<Result<payload::LeasePage>> query_lease(Identity identity);
    Result<Identity> lease_identity();
    // END or HEARTBEAT with the boot nonce and the lease id: the reply's result byte.
    tovra::rt::Task<Result<std::uint8_t>> lease_command(std::uint8_t code, std::uint32_t lease_id);

    // The heartbeat of an open session, a task of its own.
    tovra::rt::JoinHandle<void> spawn_heartbeat(const std::shared_ptr<Session>& session);

    Guarded<std::optional<LinkUpWait>> waiter;
    Guarded<std::map<std::uint32_t, tovra::rt::oneshot::Sender<payload::ControlComplete>>>
        completions;
    Guarded<std::optional<Address>> remembered;
    Guarded<std::optional<TargetView>> target;

    struct Private;
    Link(Private, tovra::rt::Runtime& runtime, std::shared_ptr<Pump> pump, LinkTimings timings);

  private:
    friend struct Reader;
    void handle(const Report& report);
    void on_data(const std::shared_ptr<Session>& session, const Report& report);
    void on_event(const std::shared_ptr<Session>& session, const Report& report);

    tovra::rt::Runtime* runtime_;
    LinkTimings timings_;
    Guarded<std::shared_ptr<Pump>> pump_;
    Guarded<std::shared_ptr<Session>> current_;
    const std::uint64_t boot_nonce_;
    Guarded<std::map<std::uint32_t, tovra::rt::oneshot::Sender<Report>>> replies_;
    Guarded<std::optional<BootPair>> boot_pair_;
    std::atomic<std::uint32_t> caps_{0};
    std::atomic<std::uint32_t> next_request_{1};
    std::atomic<bool> closed_{false};
};

}  // namespace tovra_app_lib::dongle::tunnel
