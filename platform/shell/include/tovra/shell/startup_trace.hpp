#pragma once
// Start-up trace: each step of start-up with its time since the process started. Steps are kept
// in memory until a writer is set (logging starts late in start-up); from then on they go to the
// writer as they happen. Recording a step costs one clock read.

#include <chrono>
#include <vector>

namespace tovra::shell {

struct StartupStep {
    const char* name;  // a literal: steps are kept without copying
    std::chrono::microseconds since_start;
};

// Records one step (any thread).
void startup_step(const char* name);

using StartupWriter = void (*)(const StartupStep&);
// Hands every step recorded so far to `writer`, then each later one as it is recorded; null
// stops writing (later steps are dropped). Steps beyond the first 64 before a writer is set are
// dropped.
void write_startup_steps(StartupWriter writer);

// The steps recorded and not yet written (tests).
std::vector<StartupStep> pending_startup_steps();

// Microseconds from the process's start to `now` on the boot-time clock; the start is known to
// the kernel's clock tick (10 ms on most systems).
std::chrono::microseconds since_process_start();

}  // namespace tovra::shell
