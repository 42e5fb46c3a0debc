#pragma once
// One headset session open through a dongle's tunnel link. The transport, the link's reader,
// the heartbeat and the batched stream share it; each field has its own short lock, never held
// across a wait. Waiters subscribe to `progress` and re-check their condition on every change.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dongle/tunnel/batch_state.hpp"
#include "tovra/dongle_protocol/tunnel2.hpp"
#include "tovra/dongle_protocol/tunnel2_payload.hpp"
#include "tovra/runtime/mpsc.hpp"
#include "tovra/runtime/watch.hpp"

namespace tovra_app_lib::dongle::tunnel {

using tovra::dongle_protocol::tunnel2::HostTx;
using tovra::dongle_protocol::tunnel2::Identity;
using tovra::dongle_protocol::tunnel2::RxStream;

// The bytes of one inbound fragment.
using Inbound = std::vector<std::uint8_t>;
inline constexpr std::size_t INBOUND_CAPACITY = 1598;

// The session's inbound channel, bounded to INBOUND_CAPACITY fragments.
std::pair<tovra::rt::mpsc::Sender<Inbound>, tovra::rt::mpsc::Receiver<Inbound>> inbound_channel();

struct Sink {
    tovra::rt::mpsc::Sender<Inbound> sender;
    RxStream rx;  // expects counter 1 first
};

// A value behind its own mutex; the lock lives as long as the handle.
template <class T>
class Guarded {
  public:
    class Lock {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Guarded;
        Lock(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Lock lock() { return Lock(mutex_, value_); }

  private:
    std::mutex mutex_;
    T value_{};
};

class Session {
  public:
    Session(Identity identity, tovra::rt::mpsc::Sender<Inbound> inbound);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A receiver that has seen the current count.
    tovra::rt::watch::Receiver<std::uint64_t> subscribe() const { return progress_.subscribe(); }
    void bump();

    // LINK_UP: the sender window opens with the dongle's grant.
    void open_tx(std::uint32_t grant_end);

    // Idempotent: the first call drops the sink (closing the inbound channel once the reader
    // lets go of it) and bumps; later calls do nothing.
    void end();
    bool is_ended() const { return ended_.load(std::memory_order_acquire); }

    bool in_flight();

    // A STATUS TX reply. A revision below the stored one is stale news and changes nothing.
    void on_accepted(std::uint32_t accepted, std::uint32_t grant_end, bool drained,
                     std::uint32_t revision);

    // A TX_ACCEPTED event. While a batch run has parents in flight it is the receipt of the oldest
    // one and goes to the run's ledger; the sender window is not touched then. `now` is checked
    // against that parent's receipt deadline.
    void on_tx_accepted(const tovra::dongle_protocol::tunnel2_payload::TxAccepted& event,
                        Clock::time_point now);

    Guarded<std::optional<HostTx>> tx;
    Guarded<std::optional<Sink>> sink;
    Guarded<std::optional<StreamState>> batch;
    const Identity identity;

  private:
    // Every bump sends under this lock so the count never goes backwards.
    std::mutex progress_mutex_;
    tovra::rt::watch::Sender<std::uint64_t> progress_;
    std::atomic<bool> ended_{false};
};

// A batch that cannot go on takes its session with it: logs `what` and `detail`, ends the
// session and answers the failure's text, "dongle stream: {what}: {detail}".
std::string fail_batch(Session& session, std::string_view what, std::string_view detail);

}  // namespace tovra_app_lib::dongle::tunnel
