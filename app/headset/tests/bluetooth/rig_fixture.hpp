/*
 * Gives each test its own Bluetooth rig, started in SetUp and destroyed in TearDown, plus a
 * two-worker runtime on which run() drives a task to completion and turns its error into an
 * exception.
 */
#pragma once
// A runtime and the Bluetooth rig for one test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tovra/bluez_rig/rig.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/wait.hpp"

namespace bt_test {

using namespace std::chrono_literals;
using tovra::test_support::wait_until;

class RigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto rig = tovra::bluez_rig::Rig::start();
        // A failed assertion here ends SetUp early, and gtest then skips the test body, so rig_
        // stays empty.
        ASSERT_TRUE(rig) << rig.error();
        rig_ = std::move(*rig);
    }
    void TearDown() override { rig_.reset(); }

    template <class T>
    T run(tovra::rt::Task<T> task) {
        auto r = runtime_.block_on(std::move(task));
        if (!r) throw std::runtime_error(r.error().message());
        return std::move(*r);
    }

    tovra::rt::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 4}};
    std::unique_ptr<tovra::bluez_rig::Rig> rig_;
};

}  // namespace bt_test
