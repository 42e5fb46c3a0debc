/*
 * Provides the test fixture shared by the HID tests. It holds a Simulator, plus helpers that turn
 * a serial into a DeviceId and a DeviceId into text. It also offers a way to enumerate dongles
 * through a freshly refreshed HID context built over that simulator. Logging is installed once for
 * each test suite.
 */
#pragma once
// The dongle simulator under the HID seam, with debug records of this library captured.

#include <gtest/gtest.h>

#include <string>

#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_sim/simulator.hpp"
#include "tovra/log/log.hpp"

namespace tovra::dongle_hid::testing {

namespace sim = dongle_sim;

inline DeviceId id_of(const std::string& serial) {
    // The serial must parse, because the result is dereferenced without a check.
    return *device_id_from_serial(serial);
}

inline std::string text(const DeviceId& id) {
    return id.to_string();
}

class SimTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Keeps warnings from everything and debug records from dongle_hid, with console output
        // turned off.
        log::install({.filter = *log::Filter::parse("warn,dongle_hid=debug"), .console = false});
    }

    std::unique_ptr<HidApi> context() {
        auto api = new_hid_api(simulator);
        EXPECT_TRUE(api.has_value());
        // Refreshing makes the context see dongles plugged before this call.
        EXPECT_TRUE((*api)->refresh().has_value());
        return std::move(*api);
    }

    std::vector<DongleInfo> list() {
        auto api = context();
        return enumerate(*api);
    }

    sim::Simulator simulator;
};

}  // namespace tovra::dongle_hid::testing
