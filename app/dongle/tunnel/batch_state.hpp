#pragma once
// The batched upload's state as a tunnel session keeps it: the stream's settings once opted in,
// and the run of the batch being uploaded. The stream that drives it owns the rules; the session
// only holds it under its batch lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "tovra/dongle_protocol/stream2.hpp"

namespace tovra_app_lib::dongle::tunnel {

using Clock = std::chrono::steady_clock;

struct ReceiptDeadline {
    std::uint32_t ordinal = 0;
    Clock::time_point at;
};

struct BatchRun {
    explicit BatchRun(tovra::dongle_protocol::stream2::StreamLedger l, Clock::time_point now)
        : ledger(std::move(l)), last_progress(now), started(now) {}

    tovra::dongle_protocol::stream2::StreamLedger ledger;
    std::deque<ReceiptDeadline> deadlines;  // one per parent in flight, oldest first
    Clock::time_point last_progress;
    Clock::time_point started;
    std::size_t max_in_flight = 0;
    bool begun = false;
    bool completed = false;
    bool cancelling = false;
    bool cancelled = false;

    // Forgets the deadlines of receipted parents; their receipt is progress.
    void retire(Clock::time_point now);
};

struct StreamState {
    std::optional<BatchRun> run;
    Clock::duration receipt_deadline{};
    std::uint16_t logical = 0;
    std::uint8_t slots = 0;
    std::uint32_t lease_id = 0;
    std::uint32_t interior = 0;
    std::uint32_t next_batch = 1;
};

}  // namespace tovra_app_lib::dongle::tunnel
