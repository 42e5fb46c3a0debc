#pragma once
// The headset upgrade driver: runs the pure upgrade machine against a leased link, with its
// timers, the user's confirmations, cancel, progress, a trace on standard error (DFU_TRACE) and a
// new link after the headset drops or reboots. Every outcome goes to a DfuSink.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "headset/session/lease.hpp"
#include "link/transport.hpp"
#include "state/app_state.hpp"
#include "tovra/protocol/packet.hpp"
#include "tovra/protocol/upgrade.hpp"

namespace tovra::rt {
class Runtime;
}

namespace tovra_app_lib::gaia_runtime::dfu {

namespace vmu = tovra::protocol::vmu;
using namespace std::chrono_literals;

// An input of the driver that does not come from the link.
struct RuntimeEvent {
    struct Timer {
        std::uint8_t id = 0;
    };
    struct Chunk {
        std::vector<std::uint8_t> data;
        std::uint32_t offset = 0;
        bool last = false;
    };
    struct Confirm {
        bool proceed = false;
        vmu::ConfirmKind kind = vmu::ConfirmKind::TransferComplete;
    };
    struct Settled {};

    std::variant<Timer, Chunk, Confirm, Settled> value;
};

// What the driver reports.
struct DfuEvent {
    struct Progress {
        std::uint32_t bytes_sent = 0;
        std::uint32_t total = 0;
        std::uint32_t percent = 0;
        bool operator==(const Progress&) const = default;
    };
    struct Stage {
        std::string stage;  // "rebooting", "committing" or "reconnecting"
        bool operator==(const Stage&) const = default;
    };
    struct AskConfirm {
        vmu::ConfirmKind kind = vmu::ConfirmKind::TransferComplete;
        bool operator==(const AskConfirm&) const = default;
    };
    struct Completed {
        bool operator==(const Completed&) const = default;
    };
    struct Failed {
        std::string reason;
        std::optional<std::string> detail;
        bool operator==(const Failed&) const = default;
    };

    std::variant<Progress, Stage, AskConfirm, Completed, Failed> value;
    bool operator==(const DfuEvent&) const = default;
};

class DfuSink {
  public:
    virtual ~DfuSink() = default;
    // Awaited before the driver goes on; never fails.
    virtual tovra::rt::Task<void> emit(DfuEvent event) = 0;
};

using session::Reconnector;

// The driver's limits; tests shrink them.
struct DfuTimings {
    tovra::rt::Duration idle_timeout = 60s;          // no inbound bytes and no runtime event
    tovra::rt::Duration abort_timeout = 5s;          // the headset's answer to a user abort
    tovra::rt::Duration write_timeout = 15s;         // one frame write
    tovra::rt::Duration stream_write_timeout = 25s;  // the least write limit on a batch stream
    tovra::rt::Duration batch_timeout = 25s;  // each begin-batch and the settle of the last one
    tovra::rt::Duration reconnect_timeout = 330s;  // one call of the reconnector
    std::uint32_t max_reconnects = 5;              // link losses in a row without upgrade traffic
    tovra::rt::Duration reply_wait = 10s;          // each wait of the stream opt-in's request
};

// Where trace lines go; standard error unless a test takes them.
using TraceWriter = std::function<void(std::string_view)>;

// The upgrade failure as a reason code and detail.
struct FailStrings {
    std::string reason;
    std::optional<std::string> detail;
};
FailStrings fail_strings(const vmu::UpgradeFailure& failure);

// Bytes as two lower-case hexadecimal digits each, joined by blanks.
std::string hex(std::span<const std::uint8_t> bytes);

// A duration as its debug text: "25s", "300ms", "1.5s".
std::string duration_text(tovra::rt::Duration d);

// Inbound packets the machine is given; the rest are dropped.
bool for_machine(const tovra::protocol::GaiaPacket& packet);

// Outside events of the upgrade handle (the user's confirmations).
using OutsideEvent = tovra_app_lib::DfuEvent;

class DfuDriver {
  public:
    // `events` is the sending side of the handle's queue; the driver keeps it, so the queue never
    // ends under it.
    DfuDriver(tovra::rt::Runtime& runtime, vmu::UpgradeMachine machine,
              std::shared_ptr<transport::Transport> link,
              std::shared_ptr<const std::vector<std::uint8_t>> image,
              tovra::rt::mpsc::Sender<OutsideEvent> events, DfuTimings timings = {});
    DfuDriver(DfuDriver&&) noexcept;
    DfuDriver& operator=(DfuDriver&&) noexcept;
    ~DfuDriver();

    // The driver's own cancel signal; the creator may put a shared one in its place before run.
    tovra::rt::Notify& cancel_signal();
    void set_cancel_signal(tovra::rt::Notify cancel);
    void set_trace_writer(TraceWriter writer);

    // Gives the link back from a driver that will not run.
    static std::shared_ptr<transport::Transport> into_transport(DfuDriver driver);

    // Runs the update to its end; every outcome goes to the sink. At its end the link has been
    // disconnected.
    static tovra::rt::Task<void> run(DfuDriver driver, transport::Inbound inbound,
                                     tovra::rt::mpsc::Receiver<OutsideEvent> events,
                                     std::shared_ptr<DfuSink> sink,
                                     std::shared_ptr<Reconnector> reconnector);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace tovra_app_lib::gaia_runtime::dfu
