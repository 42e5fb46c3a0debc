/*
 * Tests the report and update links that HidOpener opens over the simulated dongle. The tests
 * cover finding a collection by device id, which collection and report type each write lands on,
 * and which injected reports each read returns or drops. They also cover how timeouts are
 * honoured, how simulated faults map to LinkError, and how a throw during open poisons one opener.
 * Each test plugs a dongle into a simulator, opens links through an opener, then either inspects
 * the simulator's write log or injects reports for the links to read. A last table test pins down
 * map_hid_error.
 */
#include "tovra/dongle_hid/link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.hpp"

namespace tovra::dongle_hid::testing {
namespace {

using namespace std::chrono_literals;
using sim::Collection;
using sim::ReportType;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A report of `len` bytes filled with `fill`, with the report id in byte 0; report(0x21) is 0x21
// followed by 62 bytes of 0x5A.
Bytes report(std::uint8_t id, std::size_t len = REPORT_LEN, std::uint8_t fill = 0x5A) {
    Bytes r(len, fill);
    r[0] = id;
    return r;
}

class Links : public SimTest {
  protected:
    // Each call makes a fresh opener and so a fresh HID context, which the poisoning test relies
    // on to show that one context's failure does not reach another.
    std::shared_ptr<HidOpener> opener() {
        auto o = HidOpener::create(simulator);
        EXPECT_TRUE(o.has_value());
        return *o;
    }
    const std::string serial = "MD01-0123456789AB";
    // Initialised from `serial`, which is declared first and so is already constructed here.
    const DeviceId id = id_of(serial);
};

TEST_F(Links, OpenReportsFindsTheCollectionOrAnswersNotFound) {
    auto o = opener();
    // Nothing is plugged yet, so the lookup finds no matching collection.
    EXPECT_EQ(o->open_reports(id, false).error(), LinkError::not_found());
    const int d = simulator.plug({.serial = serial, .tunnel = false});
    // Opening refreshes the list: a dongle plugged after the opener was made is found.
    auto control = o->open_reports(id, false);
    ASSERT_TRUE(control.has_value());
    // The dongle was plugged with tunnel = false, so only the tunnel lookup fails.
    EXPECT_EQ(o->open_reports(id, true).error(), LinkError::not_found());
    // A serial differing in its last character gives a different id, which matches no plugged
    // dongle.
    EXPECT_EQ(o->open_reports(id_of("MD01-0123456789AC"), false).error(), LinkError::not_found());
    EXPECT_EQ(simulator.open_devices(d, Collection::Control), 1);
    control->reset();
    // Resetting the owned link closes its device, so the simulator's open count on Control falls
    // back to 0.
    EXPECT_EQ(simulator.open_devices(d, Collection::Control), 0);
}

TEST_F(Links, ReportLinksWriteAndReadTheirOwnReports) {
    // Both layouts must behave alike: one HID node per collection, or every collection behind a
    // single node.
    for (auto layout : {sim::Layout::NodeEach, sim::Layout::OneNode}) {
        sim::Simulator s;
        const int d = s.plug({.serial = serial, .layout = layout});
        auto o = std::move(*HidOpener::create(s));
        auto control = std::move(*o->open_reports(id, false));
        auto tunnel = std::move(*o->open_reports(id, true));

        ASSERT_TRUE(control->write(report(0x21)).has_value());
        ASSERT_TRUE(tunnel->write(report(0x23)).has_value());
        // The simulator logs every write in order, with its collection, report type and bytes.
        const auto w = s.written();
        ASSERT_EQ(w.size(), 2U);
        EXPECT_EQ(w[0].collection, Collection::Control);
        EXPECT_EQ(w[0].bytes, report(0x21));
        EXPECT_EQ(w[1].collection, Collection::Tunnel);
        EXPECT_EQ(w[1].type, ReportType::Output);

        // The tunnel report is injected first, yet each link reads only the report of its own
        // collection.
        s.inject(d, Collection::Tunnel, report(0x24, REPORT_LEN, 1));
        s.inject(d, Collection::Control, report(0x22, REPORT_LEN, 2));
        EXPECT_EQ(control->read(1s).value(), report(0x22, REPORT_LEN, 2));
        EXPECT_EQ(tunnel->read(1s).value(), report(0x24, REPORT_LEN, 1));
        // Nothing more for either: what the node's other collection got was dropped.
        EXPECT_EQ(control->read(0ms).value(), std::nullopt);
        EXPECT_EQ(tunnel->read(0ms).value(), std::nullopt);
    }
}

TEST_F(Links, ForeignReportIdsAreDroppedUntilTheDeadline) {
    const int d = simulator.plug({.serial = serial});
    auto link = std::move(*opener()->open_reports(id, false));
    // None of these ids is the control link's 0x22; 0x00 is included as well.
    for (std::uint8_t foreign : {0x24, 0x06, 0x99, 0x00}) {
        simulator.inject(d, Collection::Control, report(foreign));
    }
    const auto start = Clock::now();
    // All four are discarded, and the read waits out its whole 60 ms before returning nullopt.
    EXPECT_EQ(link->read(60ms).value(), std::nullopt);
    // The remaining wait is passed in whole milliseconds, rounded down.
    EXPECT_GE(Clock::now() - start, 59ms);

    // A foreign report arriving while the read waits does not end it early.
    std::thread late([&] {
        // The first report, at about 20 ms, is foreign; the control report follows at about 40 ms,
        // so the read must keep waiting past the first.
        std::this_thread::sleep_for(20ms);
        simulator.inject(d, Collection::Control, report(0x24));
        std::this_thread::sleep_for(20ms);
        simulator.inject(d, Collection::Control, report(0x22, REPORT_LEN, 7));
    });
    EXPECT_EQ(link->read(10s).value(), report(0x22, REPORT_LEN, 7));
    late.join();
}

TEST_F(Links, WriteAndReadFailures) {
    const int d = simulator.plug({.serial = serial});
    auto o = opener();
    auto link = std::move(*o->open_reports(id, false));

    // The simulated device reports 62 bytes sent of 63, which surfaces as an Io error carrying
    // both counts.
    simulator.set_faults(d, Collection::Control, {.write_count = 62});
    EXPECT_EQ(link->write(report(0x21)).error(), LinkError::io("short HID write: 62 of 63"));

    simulator.set_faults(d, Collection::Control, {.write_fails = true});
    EXPECT_EQ(link->write(report(0x21)).error(), LinkError::disconnected());
    // An empty report is an Io error even while writes fail, the same outcome as the zero-bytes
    // case of map_hid_error.
    EXPECT_EQ(link->write({}).error().kind, LinkError::Kind::Io);

    simulator.set_faults(d, Collection::Control, {.read_fails = true});
    EXPECT_EQ(link->read(1s).error(), LinkError::disconnected());

    // Faults are cleared first so that the tunnel link can still be opened before the unplug.
    simulator.set_faults(d, Collection::Control, {});
    auto tunnel = std::move(*o->open_reports(id, true));
    // After unplugging, links already open on either collection answer disconnected, and a new
    // open finds nothing.
    simulator.unplug(d);
    EXPECT_EQ(link->read(1s).error(), LinkError::disconnected());
    EXPECT_EQ(tunnel->write(report(0x23)).error(), LinkError::disconnected());
    EXPECT_EQ(o->open_reports(id, false).error(), LinkError::not_found());
}

TEST_F(Links, UpdateLinkSendsItsFramesAndReceivesReportSix) {
    for (auto layout : {sim::Layout::NodeEach, sim::Layout::OneNode}) {
        sim::Simulator s;
        const int d = s.plug({.serial = serial, .layout = layout});
        auto o = std::move(*HidOpener::create(s));
        auto link = o->open(id);
        ASSERT_TRUE(link.has_value());

        // Report id 3 in a 63-byte command goes out as a Feature report, and id 5 in 255-byte data
        // as an Output report: 62 and 254 bytes plus the id byte.
        Bytes command(63, 0);
        command[0] = 3;
        command[1] = 0x07;
        Bytes data(255, 0xAB);
        data[0] = 5;
        ASSERT_TRUE((*link)->send_command(command).has_value());
        ASSERT_TRUE((*link)->send_data(data).has_value());
        const auto w = s.written();
        ASSERT_EQ(w.size(), 2U);
        EXPECT_EQ(w[0].type, ReportType::Feature);
        EXPECT_EQ(w[0].collection, Collection::Update);
        EXPECT_EQ(w[0].bytes, command);
        EXPECT_EQ(w[1].type, ReportType::Output);
        EXPECT_EQ(w[1].bytes, data);

        // In the one-node layout the control and tunnel reports reach this link too.
        s.inject(d, Collection::Control, report(0x22));
        s.inject(d, Collection::Update, report(0x07, 13));
        s.inject(d, Collection::Update, report(0x06, 13, 9));
        EXPECT_EQ((*link)->recv(1s).value(), report(0x06, 13, 9));
        // A zero timeout is one read that does not wait.
        const auto start = Clock::now();
        // Nothing is queued, so the single non-waiting read returns nullopt well under 500 ms.
        EXPECT_EQ((*link)->recv(0ms).value(), std::nullopt);
        EXPECT_LT(Clock::now() - start, 500ms);
    }
}

TEST_F(Links, OpenChecksTheUpdateLayout) {
    using enum ReportType;
    EXPECT_EQ(opener()->open(id).error(), LinkError::not_found());
    // Declares Feature 3 of 62 bytes, Output 5 of 254 bytes and Input 6 of 11 bytes; open rejects
    // this layout.
    simulator.plug({.serial = serial,
                    .update_descriptor = sim::collection_descriptor(
                        1, {{3, Feature, 62}, {5, Output, 254}, {6, Input, 11}})});
    EXPECT_EQ(opener()->open(id).error(), LinkError::io("unexpected report layout"));
    // debug() renders the kind with its text quoted.
    EXPECT_EQ(opener()->open(id).error().debug(), "Io(\"unexpected report layout\")");
}

TEST_F(Links, AFaultWhileOpeningBreaksTheOpenerForGood) {
    const int d = simulator.plug({.serial = serial});
    auto o = opener();
    // Opening the Update collection throws, and the runtime_error propagates out of open.
    simulator.set_faults(d, Collection::Update, {.throw_on_open = true});
    EXPECT_THROW((void)o->open(id), std::runtime_error);
    simulator.set_faults(d, Collection::Update, {});
    // Even with the fault cleared, every later call on this opener returns this Io error.
    const auto poisoned = LinkError::io("HID API lock poisoned");
    EXPECT_EQ(o->open(id).error(), poisoned);
    EXPECT_EQ(o->open_reports(id, false).error(), poisoned);
    EXPECT_EQ(o->open_reports(id, true).error(), poisoned);
    // Another context is not affected.
    EXPECT_TRUE(opener()->open(id).has_value());
    EXPECT_EQ(list().size(), 1U);
}

TEST_F(Links, ARefreshFailureIsAnIoError) {
    simulator.plug({.serial = serial});
    // The simulator's refresh failure reaches open as an Io error with the simulator's own text.
    simulator.set_refresh_fails(true);
    auto e = opener()->open(id).error();
    EXPECT_EQ(e.kind, LinkError::Kind::Io);
    EXPECT_EQ(e.text, "enumeration failed (simulated)");
}

TEST(MapHidError, LocalFailuresAreIoTheRestDisconnected) {
    using K = HidError::Kind;
    struct Case {
        HidError error;
        LinkError link;
    };
    // Failures found by local checks (zero-length data, a short send, setting the blocking mode)
    // become Io errors with a prefixed message; errors from the API, init, open, wide-char
    // conversion and the OS all become disconnected, and their text is dropped.
    const std::vector<Case> cases = {
        {{K::ZeroSizeData, {}}, LinkError::io("refusing to write zero bytes")},
        {{K::IncompleteSend, "sent 3 of 4"}, LinkError::io("incomplete HID write: sent 3 of 4")},
        {{K::SetBlockingMode, "bad fd"}, LinkError::io("cannot set the HID blocking mode: bad fd")},
        {{K::Api, "broken pipe"}, LinkError::disconnected()},
        {{K::Api, {}}, LinkError::disconnected()},
        {{K::Init, {}}, LinkError::disconnected()},
        {{K::Open, "gone"}, LinkError::disconnected()},
        {{K::WideChar, {}}, LinkError::disconnected()},
        {{K::Os, "EIO"}, LinkError::disconnected()},
    };
    for (const auto& c : cases) {
        // The HID error's message labels whichever case fails.
        EXPECT_EQ(map_hid_error(c.error), c.link) << c.error.message();
    }
}

}  // namespace
}  // namespace tovra::dongle_hid::testing
