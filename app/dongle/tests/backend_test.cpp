/*
 * Checks the HID backend over the dongle simulator and over the system HID library. It covers
 * listing attached dongles with their product and collection flags, opening report links per
 * collection, and the one update opener the backend hands out. It also shows how a failed refresh
 * or a throwing open surfaces, and what the backend without HID answers. Each test builds its own
 * simulator and backend. The process-wide installed library is the only state a test changes, and
 * that test puts the system library back before it ends.
 */
#include "dongle/backend.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_sim/simulator.hpp"
#include "tovra/log/log.hpp"

namespace tovra_app_lib::dongle {
namespace {

namespace hid = tovra::dongle_hid;
namespace sim = tovra::dongle_sim;

// Turns a simulator serial into the id the backend reports for it; the result is dereferenced
// unchecked, so every serial used here must parse.
DeviceId id_of(const std::string& serial) {
    return *hid::device_id_from_serial(serial);
}

TEST(HidBackend, ListsAndOpensThroughTheHidLibrary) {
    auto simulator = std::make_shared<sim::Simulator>();
    auto backend = HidBackend::create(simulator);
    ASSERT_TRUE(backend.has_value());
    // A fresh simulator has nothing plugged in, so the first listing is empty.
    EXPECT_TRUE((*backend)->enumerate().empty());

    simulator->plug({.serial = "A-0123456789AB", .product = "Mosker Dongle"});
    // No product and no tunnel collection: in the listing below this dongle shows a nullopt
    // product and false in the last field, while the third field stays true.
    simulator->plug({.serial = "B-111111111111", .product = std::nullopt, .tunnel = false});
    EXPECT_EQ((*backend)->enumerate(), (std::vector<DongleSummaryRaw>{
                                           {"Mosker Dongle", id_of("A-0123456789AB"), true, true},
                                           {std::nullopt, id_of("B-111111111111"), true, false},
                                       }));

    // The second argument asks for the tunnel collection: false opens a collection this dongle
    // has, true asks for the tunnel one it lacks and gets not_found.
    EXPECT_TRUE((*backend)->open_reports(id_of("B-111111111111"), false).has_value());
    EXPECT_EQ((*backend)->open_reports(id_of("B-111111111111"), true).error(),
              LinkError::not_found());
    // One opener, shared by every update engine.
    auto opener = (*backend)->opener();
    // opener() hands out the same shared pointer on each call, so every caller shares one opener.
    EXPECT_EQ(opener, (*backend)->opener());
    EXPECT_TRUE(opener->open(id_of("A-0123456789AB")).has_value());
}

TEST(HidBackend, ARefreshFailureListsNothingWithAWarning) {
    auto simulator = std::make_shared<sim::Simulator>();
    simulator->plug({});
    auto backend = std::move(*HidBackend::create(simulator));
    // With the simulator's refresh failing, enumerate still returns normally, gives an empty list
    // and logs exactly one warning carrying the simulator's error text in its error field.
    simulator->set_refresh_fails(true);
    tovra::log::Capture capture;
    EXPECT_TRUE(backend->enumerate().empty());
    const auto records = capture.matching("HID device refresh failed");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, tovra::log::Level::warn);
    EXPECT_EQ(records[0].field("error"), "enumeration failed (simulated)");
}

TEST(HidBackend, ListingGoesOnWhenTheOpenerBroke) {
    auto simulator = std::make_shared<sim::Simulator>();
    const int d = simulator->plug({.serial = "A-0123456789AB"});
    auto backend = std::move(*HidBackend::create(simulator));
    // A throw while the update collection opens escapes open_reports as std::runtime_error rather
    // than becoming a LinkError.
    simulator->set_faults(d, sim::Collection::Update, {.throw_on_open = true});
    EXPECT_THROW((void)backend->open_reports(id_of("A-0123456789AB"), false), std::runtime_error);
    simulator->set_faults(d, sim::Collection::Update, {});
    // After that throw, clearing the fault does not help: both open_reports and the update opener
    // answer this io error from then on.
    const auto poisoned = LinkError::io("HID API lock poisoned");
    EXPECT_EQ(backend->open_reports(id_of("A-0123456789AB"), false).error(), poisoned);
    EXPECT_EQ(backend->opener()->open(id_of("A-0123456789AB")).error(), poisoned);
    // Listing is not affected by the earlier throw and still finds the one dongle.
    EXPECT_EQ(backend->enumerate().size(), 1U);
}

// Runs on the real system HID library, so it expects the machine to have no dongle attached; the
// id used is one no attached dongle has, and every open answers not_found.
TEST(HidBackend, OnTheSystemHidLibraryWithoutADongle) {
    auto backend = HidBackend::create();
    ASSERT_TRUE(backend.has_value()) << backend.error();
    EXPECT_TRUE((*backend)->enumerate().empty());
    const DeviceId id{{0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
    EXPECT_EQ((*backend)->open_reports(id, false).error(), LinkError::not_found());
    EXPECT_EQ((*backend)->open_reports(id, true).error(), LinkError::not_found());
    EXPECT_EQ((*backend)->opener()->open(id).error(), LinkError::not_found());
}

TEST(HidBackend, RunsOverTheInstalledLibrary) {
    auto simulator = std::make_shared<sim::Simulator>();
    simulator->plug({.serial = "A-0123456789AB"});
    // install_hid_library replaces the process-wide library that create() without an argument
    // uses; installing nullptr restores the system library, which keeps later tests on the
    // default.
    install_hid_library(simulator);
    EXPECT_EQ(hid_library(), simulator);
    EXPECT_EQ((*HidBackend::create())->enumerate().size(), 1U);
    install_hid_library(nullptr);
    EXPECT_EQ(hid_library(), hid::system_library());
}

// The backend without HID lists nothing and answers not_found for both collections, but its update
// opener fails with an io error whose text and debug form are pinned here.
TEST(NoHidBackend, HasNoDongles) {
    NoHidBackend backend;
    const DeviceId id{{1, 2, 3, 4, 5, 6}};
    EXPECT_TRUE(backend.enumerate().empty());
    EXPECT_EQ(backend.open_reports(id, false).error(), LinkError::not_found());
    EXPECT_EQ(backend.open_reports(id, true).error(), LinkError::not_found());
    const auto error = backend.opener()->open(id).error();
    EXPECT_EQ(error, LinkError::io("HID is not available"));
    EXPECT_EQ(error.debug(), "Io(\"HID is not available\")");
}

}  // namespace
}  // namespace tovra_app_lib::dongle
