#pragma once
// The update driver: runs one Protocol over one dongle's update collection. It feeds queued
// events to the protocol, carries out the actions over its io::Link, watches the silence,
// validation and reboot deadlines, survives the link loss of the dongle's reboot and turns
// cancellation into the protocol's abort. upgrade_once and run_upgrade write an image;
// query_version reads the firmware version.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "tovra/dongle_dfu/io.hpp"
#include "tovra/dongle_dfu/machine.hpp"
#include "tovra/dongle_dfu/version.hpp"

namespace tovra::dongle_dfu {

using namespace std::chrono_literals;

// Receives what an update reports; called on the driver's task, so it must return quickly.
class UpgradeSink {
  public:
    virtual ~UpgradeSink() = default;
    virtual void progress(std::uint32_t sent, std::uint32_t total) = 0;
    virtual void phase(UpgradePhase phase) = 0;
};

class NoSink final : public UpgradeSink {
  public:
    void progress(std::uint32_t, std::uint32_t) override {}
    void phase(UpgradePhase) override {}
};

struct Outcome {
    enum class Kind : std::uint8_t { Continue, Done, Version };
    Kind kind = Kind::Continue;
    DongleVersion version;  // Version only

    static Outcome continue_run() { return {}; }
    static Outcome done() { return {Kind::Done}; }
    static Outcome version_of(DongleVersion v) { return {Kind::Version, v}; }
};

using DriveResult = std::expected<Outcome, FailReason>;

enum class RebootPhase : std::uint8_t {
    None = 0,      // no reboot going on
    Awaiting = 1,  // announced; the link is still the one from before it
    Lost = 2,      // the link is gone and is being reopened
};

struct Timings {
    // Longest time without hearing from the dongle.
    io::Duration silence = 60s;
    io::Duration connect_answer = 1s;
    // How often a lost collection is looked for during the reboot.
    io::Duration reopen_tick = 1s;
    // From the first AwaitReboot until the dongle must be back.
    io::Duration reboot = 45s;
    // What the dongle has after ABORT_REQ to confirm it.
    io::Duration abort_grace = 5s;
    // Before run_upgrade's second run after "sync_id_different".
    io::Duration retry_pause = 3s;
    io::LinkTimings link{};

    static Timings for_query() {
        Timings t;
        t.silence = 1s;
        return t;
    }
};

class Driver {
  public:
    Driver(rt::Runtime& runtime, io::Link link,
           std::shared_ptr<const std::vector<std::uint8_t>> image,
           std::shared_ptr<UpgradeSink> sink, rt::CancellationToken cancel, Timings timings);

    void push(Event event) { queue_.push_back(std::move(event)); }

    // Repeats pump until the protocol ends or fails; closes the link before it returns.
    rt::Task<DriveResult> run(Protocol& protocol);
    // Feeds every queued event to the protocol, then waits one turn.
    rt::Task<DriveResult> pump(Protocol& protocol);
    // Waits for the first of cancellation, the reopen tick, the deadline, the delay and a report.
    rt::Task<DriveResult> turn();
    rt::Task<DriveResult> dispatch(std::vector<Action> actions);
    // One attempt to get the update collection back during a reboot.
    rt::Task<void> try_reopen();
    // Opens if needed, drains, sends the connect command and queues its answer.
    rt::Task<std::expected<void, FailReason>> open_transport();
    void heard_from_device();

    RebootPhase reboot_phase() const { return reboot_phase_; }
    io::Link& link() { return link_; }

  private:
    enum class DeadlineKind : std::uint8_t { Silence, Reboot };

    // The next report, or none when `until` passes first; a result that comes in while the
    // wait is given up is kept in the link.
    rt::Task<std::optional<io::Link::ReadResult>> report_until(rt::Instant until);
    FailReason deadline_failure(DeadlineKind kind) const;

    rt::Runtime* runtime_;
    io::Link link_;
    std::deque<Event> queue_;
    Timings timings_;
    rt::Instant silence_deadline_;
    std::optional<rt::Instant> delay_deadline_;
    std::optional<rt::Instant> reboot_deadline_;
    std::shared_ptr<const std::vector<std::uint8_t>> image_;
    std::shared_ptr<UpgradeSink> sink_;
    rt::CancellationToken cancel_;
    bool cancel_seen_ = false;
    bool abort_sent_ = false;
    bool reboot_expected_ = false;
    RebootPhase reboot_phase_ = RebootPhase::None;
};

// The packet an input report carries, or Protocol("malformed_packet").
std::expected<VmuPacket, FailReason> decode(std::span<const std::uint8_t> report);

// One complete update run.
rt::Task<std::expected<void, FailReason>> upgrade_once(
    rt::Runtime& runtime, std::shared_ptr<LinkOpener> opener, DeviceId id,
    std::shared_ptr<const std::vector<std::uint8_t>> image, std::shared_ptr<UpgradeSink> sink,
    rt::CancellationToken cancel, Timings timings = {});

// upgrade_once, run once more after the pause when the dongle held another image's sync id.
rt::Task<std::expected<void, FailReason>> run_upgrade(
    rt::Runtime& runtime, std::shared_ptr<LinkOpener> opener, DeviceId id,
    std::shared_ptr<const std::vector<std::uint8_t>> image, std::shared_ptr<UpgradeSink> sink,
    rt::CancellationToken cancel, Timings timings = {});

// The dongle's firmware version over its update collection.
rt::Task<std::expected<DongleVersion, FailReason>> query_version(
    rt::Runtime& runtime, std::shared_ptr<LinkOpener> opener, DeviceId id,
    Timings timings = Timings::for_query());

}  // namespace tovra::dongle_dfu
