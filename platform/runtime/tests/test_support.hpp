#pragma once
// Helpers for the runtime tests: a runtime per test.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra::rt::testing {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
  protected:
    Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};

    // Runs the task to its end from the test thread; a panic or abort fails the test.
    template <class T>
    T run(Task<T> task) {
        auto r = rt.block_on(std::move(task));
        if (!r) {
            ADD_FAILURE() << r.error().message();
            throw std::runtime_error(r.error().message());
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*r);
        }
    }
};

using tovra::test_support::wait_until;

}  // namespace tovra::rt::testing
