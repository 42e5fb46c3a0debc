#pragma once
// The update driver's hold on one dongle's update collection: every HID call runs on the
// runtime's blocking pool, the link is lent to one call at a time, and a read that is still
// running when its caller stops waiting belongs to the link, so its report is neither lost nor
// read twice.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "tovra/dongle_dfu/link.hpp"
#include "tovra/runtime/runtime.hpp"

namespace tovra::dongle_dfu::io {

using Duration = rt::Duration;

// What a blocking HID task answers when it ended without giving its result back.
LinkError task_failed();

struct LinkTimings {
    // A read holds a blocking-pool thread at most this long...
    std::chrono::milliseconds read_slice{50};
    // ...and the next one starts after this pause.
    Duration read_pause = std::chrono::milliseconds(5);
};

class Link {
  public:
    using ReadResult = std::expected<Report, LinkError>;

    Link(rt::Runtime& runtime, std::shared_ptr<LinkOpener> opener, DeviceId id,
         LinkTimings timings = {});
    Link(Link&&) noexcept;
    Link& operator=(Link&&) = delete;
    ~Link();

    // Drops any link held, then opens the collection anew.
    rt::Task<std::expected<void, LinkError>> open();
    // Empties the slot and gives the link; a read in flight is waited for and its result kept
    // for next_report.
    rt::Task<std::unique_ptr<UpgradeLink>> take();
    // Sends the disconnect command on a link still held (its failure is not reported), drops it.
    rt::Task<void> close();
    // Drops the link at once, without any command.
    rt::Task<void> release();
    using Operation = std::move_only_function<std::expected<void, LinkError>(UpgradeLink&)>;

    // Runs the operation with the link on the blocking pool. A capturing lambda must be named
    // before it is passed: g++ 12 destroys one written inside the co_await expression twice.
    rt::Task<std::expected<void, LinkError>> call(Operation operation);
    // Drains up to 32 waiting input reports.
    rt::Task<std::expected<void, LinkError>> discard_stale();
    // The next input report. Never completes while no link is held: other wake-ups must end the
    // wait. Stopping the wait leaves the read in flight to the link.
    rt::Task<ReadResult> next_report();

    // Puts back a result that a caller took from next_report but did not use; it comes out of
    // the next next_report first.
    void put_back(ReadResult result);

    bool is_empty() const { return std::holds_alternative<std::monostate>(slot_); }
    bool is_busy() const;
    // A read is in flight and has its result, not yet taken.
    bool read_finished() const;
    bool has_stash() const { return stash_.has_value(); }
    const DeviceId& device_id() const { return id_; }

  private:
    struct ReadOutcome {
        std::unique_ptr<UpgradeLink> link;  // null when the read ended abnormally
        std::expected<std::optional<Report>, LinkError> result;
    };
    using Busy = rt::JoinHandle<ReadOutcome>;

    void start_read(std::unique_ptr<UpgradeLink> link);

    rt::Runtime* runtime_;
    std::shared_ptr<LinkOpener> opener_;
    DeviceId id_;
    LinkTimings timings_;
    std::variant<std::monostate, std::unique_ptr<UpgradeLink>, Busy> slot_;
    std::optional<ReadResult> stash_;
};

}  // namespace tovra::dongle_dfu::io
