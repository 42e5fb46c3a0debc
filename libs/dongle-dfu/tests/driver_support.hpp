/*
 * DriverTest runs the real driver against a scripted DfuResponder on its own runtime, blocking the
 * test thread until run_upgrade or query_version ends and returning its result. RecordingSink
 * captures progress and phases from the driver for later checks, and fast() and patient() keep
 * cases short.
 */
#pragma once
// Shared pieces of the driver tests: a recording sink, shrunk timings, images and a runtime.

#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "print.hpp"
#include "tovra/dongle_dfu/driver.hpp"
#include "tovra/testing/dfu_responder.hpp"

namespace tovra::dongle_dfu::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::DfuLogEntry;
using testing::DfuResponder;
using testing::DfuRule;
using testing::DfuScript;

// The driver calls progress and phase from runtime threads while the test reads, hence the mutex;
// getters return copies. The hooks run with the mutex held, so they must not call the getters.
class RecordingSink final : public UpgradeSink {
  public:
    void progress(std::uint32_t sent, std::uint32_t total) override {
        std::lock_guard lock(mutex_);
        progress_.push_back(sent);
        total_ = total;
        if (on_progress) {
            on_progress(sent);
        }
    }
    void phase(UpgradePhase p) override {
        std::lock_guard lock(mutex_);
        phases_.push_back(p);
        if (on_phase) {
            on_phase(p);
        }
    }
    std::vector<std::uint32_t> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    std::vector<UpgradePhase> phases() const {
        std::lock_guard lock(mutex_);
        return phases_;
    }
    std::uint32_t total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }

    // Called on the driver's task, as the sink's own calls are.
    std::function<void(std::uint32_t)> on_progress;
    std::function<void(UpgradePhase)> on_phase;

  private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> progress_;
    std::vector<UpgradePhase> phases_;
    std::uint32_t total_ = 0;
};

// Every duration shrunk; the machine's own logic is unchanged.
inline Timings fast() {
    Timings t;
    t.silence = 400ms;
    t.connect_answer = 300ms;
    t.reopen_tick = 20ms;
    t.reboot = 3s;
    t.abort_grace = 200ms;
    t.retry_pause = 30ms;
    // Each recv waits at most 20 ms, and Link pauses 2 ms after an empty slice before reading
    // again.
    t.link = {.read_slice = std::chrono::milliseconds(20), .read_pause = 2ms};
    return t;
}

// fast() with limits no case waits for: a loaded machine cannot turn a slow answer into a
// timeout. Cases about the silence limit pass fast() itself.
inline Timings patient() {
    Timings t = fast();
    t.silence = 10s;
    t.connect_answer = 10s;
    return t;
}

// Same size and seed give the same bytes; each byte is the low 8 bits of one mt19937 output.
inline std::shared_ptr<const Bytes> image_of(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return std::make_shared<const Bytes>(std::move(b));
}

// Occurrences of x in v, e.g. 2 for {1, 2, 1} and 1.
inline int count(const std::vector<std::uint8_t>& v, std::uint8_t x) {
    return static_cast<int>(std::count(v.begin(), v.end(), x));
}

class DriverTest : public ::testing::Test {
  protected:
    // Uses the id of a default DfuScript, so the responder must answer to that id; block_on's
    // result is unwrapped with value(), so a failure there throws instead of becoming a
    // FailReason.
    std::expected<void, FailReason> upgrade(
        const std::shared_ptr<DfuResponder>& dongle, std::shared_ptr<const Bytes> image,
        std::shared_ptr<UpgradeSink> sink = std::make_shared<NoSink>(),
        rt::CancellationToken cancel = {}, Timings timings = patient()) {
        return runtime
            .block_on(run_upgrade(runtime, dongle, DfuScript{}.id, std::move(image),
                                  std::move(sink), std::move(cancel), timings))
            .value();
    }

    std::expected<DongleVersion, FailReason> query(const std::shared_ptr<DfuResponder>& dongle,
                                                   Timings timings = Timings::for_query()) {
        return runtime.block_on(query_version(runtime, dongle, DfuScript{}.id, timings)).value();
    }

    // Two workers drive the tasks; Link's opens, calls and reads each occupy one of the four
    // blocking threads while they run.
    rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 4}};
};

}  // namespace tovra::dongle_dfu::test
