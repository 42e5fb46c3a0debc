#pragma once
// Keeps the machine from going idle or to sleep while a dongle firmware update runs, through
// systemd-inhibit: the lock lasts as long as the "cat" it runs, which lasts until its standard
// input, a pipe only this object holds, is closed.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace tovra_app_lib::dongle {

struct KeepAwakeOptions {
    // After the pipe is closed, the child is asked this often whether it ended before it is
    // killed.
    int release_tries = 50;
    std::chrono::milliseconds release_interval{10};
};

class KeepAwake {
  public:
    // Starts systemd-inhibit (looked up on PATH). Never fails: when it cannot start, a warning
    // is logged and nothing is held. Should it end before the release (no logind, the lock
    // refused), the same warning is logged then, with how it ended.
    static KeepAwake start(KeepAwakeOptions options = {});

    KeepAwake(KeepAwake&& other) noexcept;
    KeepAwake& operator=(KeepAwake&& other) noexcept;
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;
    // Releases the inhibitor; blocks up to about half a second, then kills the child.
    ~KeepAwake();

    // The child, while the inhibitor is held.
    std::optional<pid_t> pid() const {
        return hold_ ? std::optional<pid_t>(hold_->pid) : std::nullopt;
    }

  private:
    struct HoldProcess {
        pid_t pid = -1;
        int stdin_fd = -1;  // the write end of the child's standard input
        // Set before the release ends the child, so that its exit then is not reported.
        std::shared_ptr<std::atomic<bool>> releasing;
        std::thread watcher;  // waits for the child's exit; not started without a pidfd
    };

    KeepAwake(std::optional<HoldProcess> hold, KeepAwakeOptions options)
        : hold_(std::move(hold)), options_(std::move(options)) {}
    void release();
    // Waits for the child, killing it after the release tries; it is reaped either way.
    void end_child(pid_t pid) const;

    std::optional<HoldProcess> hold_;
    KeepAwakeOptions options_;
};

}  // namespace tovra_app_lib::dongle
