#pragma once
// A report pump: a thread of its own that owns one blocking report link, writes what async code
// queues and, between writes, reads input reports in short slices and hands them to async code.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovra/dongle_hid/link.hpp"
#include "tovra/runtime/mpsc.hpp"
#include "tovra/runtime/oneshot.hpp"
#include "tovra/runtime/task.hpp"

namespace tovra::rt {
class Runtime;
}

namespace tovra_app_lib::dongle {

using tovra::dongle_dfu::LinkError;
using tovra::dongle_hid::Report;

using WriteResult = std::expected<void, LinkError>;
// One input report, or the link failure that ended the pump (always the last item).
using Inbound = std::expected<Report, LinkError>;

struct Write {
    Report report;
    tovra::rt::oneshot::Sender<WriteResult> reply;
};

struct PumpOptions {
    // One read waits at most this long, so queued writes and a stop wait no longer.
    std::chrono::milliseconds read_timeout{8};
};

class Pump {
  public:
    // Starts the thread "dongle-{name}" on the link; the inbound receiver goes to the caller.
    // The system's error text when the thread cannot start (the link is then closed).
    static std::expected<std::pair<Pump, tovra::rt::mpsc::Receiver<Inbound>>, std::string> start(
        std::unique_ptr<tovra::dongle_hid::ReportLink> link, const std::string& name,
        PumpOptions options = {});

    Pump(Pump&&) noexcept = default;
    Pump& operator=(Pump&& other) noexcept;
    // As stop: blocks until the thread has ended.
    ~Pump();

    // Queues the write now; the task gives its result (Disconnected once the pump has ended).
    // Writes go out in the order of these calls.
    tovra::rt::Task<WriteResult> queue(Report report);
    tovra::rt::Task<WriteResult> write(Report report) { return queue(std::move(report)); }

    // Ends the thread (within about one read timeout plus the write in hand) and joins it.
    // Blocking: async owners use release().
    void stop() &&;

  private:
    Pump(tovra::rt::mpsc::UnboundedSender<Write> writes, std::shared_ptr<std::atomic<bool>> stop,
         std::thread thread)
        : writes_(std::move(writes)), stop_(std::move(stop)), thread_(std::move(thread)) {}
    void halt();

    tovra::rt::mpsc::UnboundedSender<Write> writes_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

// Stops the pump on the runtime's blocking pool, so the calling task never waits on the join.
tovra::rt::Task<void> release(tovra::rt::Runtime& runtime, Pump pump);

}  // namespace tovra_app_lib::dongle
