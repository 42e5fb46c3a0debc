#pragma once
// Waiting for a state instead of sleeping until it is probably there.

#include <chrono>
#include <thread>

namespace tovra::test_support {

using namespace std::chrono_literals;

// Polls `condition` every `every` until it holds (true) or `limit` has passed (false). The limit
// only bounds a failing test, so it is generous; it is never the behaviour under test.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::steady_clock::duration limit = 30s,
                std::chrono::steady_clock::duration every = 5ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return condition();
        }
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace tovra::test_support
