/*
 * Test scaffolding that plugs a simulated dongle, opens its tunnel report collection through the
 * HID opener and starts a real tunnel Link on a two-worker runtime. TunnelRig's fields are
 * initialised in declaration order, so the serial, device id, plugged handle, opener and tunnel
 * dongle all exist before the runtime. start() hands the opened collection to Link::start, and
 * open_session makes a fresh Session the link's current one. SimOpener and FixedPeer count their
 * calls for tests to check.
 */
#pragma once
// A tunnel link on the simulator's tunnel collection, through the real HID link and pump.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "dongle/service.hpp"
#include "dongle/tunnel/link.hpp"
#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_hid/link.hpp"
#include "tovra/dongle_sim/tunnel.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::dongle::tunnel::testing {

namespace hid = tovra::dongle_hid;
namespace sim = tovra::dongle_sim;
namespace wire = tovra::dongle_sim::wire;
namespace rt = tovra::rt;
using namespace std::chrono_literals;
using tovra::test_support::wait_until;

inline void install_debug_log() {
    // The static local runs the lambda once per process, so however many fixtures are built,
    // logging is installed a single time.
    static bool installed = [] {
        tovra::log::Options o;
        // The parse result is dereferenced unchecked; the fixed filter text is expected to parse.
        o.filter = *tovra::log::Filter::parse("tovra_app_lib=debug");
        // Only whether TUNNEL_TEST_LOG is set matters, not its value.
        o.console = std::getenv("TUNNEL_TEST_LOG") != nullptr;
        (void)tovra::log::install(std::move(o));
        return true;
    }();
    (void)installed;
}

// Replies come at once; the wait bounds only a failing test. Heartbeats stay out of the way.
inline LinkTimings quick() {
    LinkTimings t;
    t.reply_wait = 10s;
    t.heartbeat_every = 1h;
    return t;
}

// Opens the simulator's tunnel collection as the dongle service would.
class SimOpener final : public TunnelOpener {
  public:
    explicit SimOpener(std::shared_ptr<hid::HidOpener> opener) : opener_(std::move(opener)) {}
    std::expected<std::unique_ptr<hid::ReportLink>, LinkError> open_tunnel(
        const DeviceId& id) override {
        // Counted atomically so a test can compare the number of opens after the link has run.
        ++opened;
        return opener_->open_reports(id, true);
    }
    std::atomic<int> opened{0};

  private:
    std::shared_ptr<hid::HidOpener> opener_;
};

// The control session's answer, as the test sets it.
class FixedPeer final : public PeerSource {
  public:
    rt::Task<transport::Result<Address>> selected_peer(DeviceId) override {
        ++asked;
        co_return answer;
    }
    // Defaults to a fixed address; a test may assign an error result instead.
    transport::Result<Address> answer = Address{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};
    std::atomic<int> asked{0};
};

class TunnelRig : public ::testing::Test {
  protected:
    TunnelRig() { install_debug_log(); }
    ~TunnelRig() override { runtime.shutdown(); }

    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    std::shared_ptr<Link> start(LinkTimings timings = quick()) {
        auto collection = opener->open_reports(id, true);
        EXPECT_TRUE(collection.has_value());
        auto link = Link::start(runtime, std::move(*collection), timings);
        EXPECT_TRUE(link.has_value());
        return *link;
    }

    // The identity the simulated dongle names a session with.
    Identity identity(std::uint32_t ticket) const { return {dongle.boot_pair(), ticket}; }

    // A session installed as the link's current one.
    std::shared_ptr<Session> open_session(Link& link, std::uint32_t ticket,
                                          rt::mpsc::Receiver<Inbound>* inbound = nullptr) {
        // Without an inbound pointer the receiver is dropped on return, leaving the session's
        // inbound channel with no reader.
        auto [tx, rx] = inbound_channel();
        auto session = std::make_shared<Session>(identity(ticket), std::move(tx));
        if (inbound) {
            *inbound = std::move(rx);
        }
        link.set_current(session);
        return session;
    }

    // Blocks the calling thread on the task; for a void task only the expectation is checked.
    template <class T>
    T run(rt::Task<T> task) {
        auto r = runtime.block_on(std::move(task));
        EXPECT_TRUE(r.has_value());
        if constexpr (!std::is_void_v<T>) {
            return std::move(*r);
        }
    }
    template <class T>
    T join(rt::JoinHandle<T>& handle) {
        // Two layers of result: block_on's own and the joined task's, and both must hold a value.
        auto r = runtime.block_on(handle.join());
        EXPECT_TRUE(r.has_value() && r->has_value());
        return std::move(**r);
    }

    const std::string serial = "MD01-0123456789AB";
    const hid::DeviceId id = *hid::device_id_from_serial(serial);
    sim::Simulator simulator;
    // Uses serial, which is declared above it and so already initialised.
    int dongle_handle = simulator.plug({.serial = serial});
    std::shared_ptr<hid::HidOpener> opener = *hid::HidOpener::create(simulator);
    sim::TunnelDongle dongle{simulator, dongle_handle};
    rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
    tovra::log::Capture log;
};

}  // namespace tovra_app_lib::dongle::tunnel::testing
