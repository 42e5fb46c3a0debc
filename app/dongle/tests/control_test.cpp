// The control session against the simulator's control collection, through the real HID links
// and the report pump. Durations are shrunk; every wait is on a condition.

#include "tovra/dongle_sim/control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "dongle/control/session.hpp"
#include "dongle/records.hpp"
#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_hid/link.hpp"
#include "tovra/log/log.hpp"
#include "tovra/runtime/runtime.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::dongle::control {
namespace {

namespace hid = tovra::dongle_hid;
namespace sim = tovra::dongle_sim;
namespace wire = tovra::dongle_sim::wire;
namespace rt = tovra::rt;
namespace op = v2::opcode;
using namespace std::chrono_literals;
using tovra::test_support::wait_until;

// Builds a 32-bit mask with one bit set per listed index; for example bits({2, 3}) is 0b1100,
// which is 12. Every index used must be below 32 for the shift to stay in range.
constexpr std::uint32_t bits(std::initializer_list<unsigned> list) {
    std::uint32_t out = 0;
    for (unsigned b : list) {
        out |= 1U << b;
    }
    return out;
}

// Status read by subscription, peer, the commands and the microphone mute.
wire::InfoRecord full_info() {
    wire::InfoRecord info;
    info.firmware = {1, 4, 2};
    // Bits 2, 3 and 4 are the ones the tests below tie to GET_STATUS, SUBSCRIBE_STATUS and
    // GET_PEER; with both status bits set the session subscribes instead of reading once.
    info.commands = bits({2, 3, 4, 10, 16, 17, 20});
    info.capabilities = bits({10, 11});
    return info;
}

// The valid bit and state bit of a status record that these tests set to report the USB microphone
// as active.
constexpr std::uint32_t MIC_VALID = bits({13});
constexpr std::uint16_t MIC_STATE = 1U << 11;

// Four 5 s bounds; the simulator answers at once, so they come into play only when something
// hangs.
ControlTimings quick() {
    // Answers come at once; these bound only a failing test.
    return ControlTimings{5s, 5s, 5s, 5s};
}

// Shortens the first and fourth bounds to 1 s, so requests the simulator leaves unanswered time
// out quickly.
ControlTimings short_requests() {
    return ControlTimings{1s, 5s, 5s, 1s};
}

// A report of the control collection's input id that is no control frame (major 9).
wire::Bytes malformed() {
    // Fed to the session to check that an unreadable report is logged and skipped without ending
    // the session.
    wire::Bytes r(63, 0);
    r[0] = 0x22;
    r[1] = 9;
    return r;
}

void install_debug_log() {
    // The static initializer runs once per process, so every fixture and test shares one installed
    // log, filtered to debug for tovra_app_lib; console output is on only when CONTROL_TEST_LOG is
    // set in the environment.
    static bool installed = [] {
        tovra::log::Options o;
        o.filter = *tovra::log::Filter::parse("tovra_app_lib=debug");
        o.console = std::getenv("CONTROL_TEST_LOG") != nullptr;
        (void)tovra::log::install(std::move(o));
        return true;
    }();
    (void)installed;
}

class ControlTest : public ::testing::Test {
  protected:
    ControlTest() { install_debug_log(); }

    // Teardown cancels a session that is still held and waits for it to end before shutting the
    // runtime down, so no session task outlives the runtime it runs on.
    ~ControlTest() override {
        if (session) {
            session->cancel().cancel();
            EXPECT_TRUE(wait_until([&] { return session->ended(); }));
        }
        runtime.shutdown();
    }

    // Opens the dongle's non-tunnel report link through the fixture's opener and spawns a session
    // over it. Each publish is appended under the mutex because the callback may run on a runtime
    // thread while the test thread reads the list.
    void start(ControlTimings timings = quick(), SessionOptions options = {}) {
        auto link = opener->open_reports(id, false);
        ASSERT_TRUE(link.has_value());
        auto spawned = ControlHandle::spawn(
            runtime, std::move(*link), timings,
            [this](const Live& live) {
                std::lock_guard lock(mutex);
                published.push_back(live);
            },
            options);
        ASSERT_TRUE(spawned.has_value());
        session = *spawned;
    }

    // Starts and waits for the first publish.
    void start_live(ControlTimings timings = quick(), SessionOptions options = {}) {
        start(timings, options);
        ASSERT_TRUE(wait_until([&] { return publishes() >= 1; }));
    }

    std::size_t publishes() {
        std::lock_guard lock(mutex);
        return published.size();
    }
    Live last_published() {
        std::lock_guard lock(mutex);
        return published.back();
    }
    // Waits for a publish whose status has this sequence.
    bool wait_status(std::uint32_t sequence) {
        // Only the newest publish counts: it must carry a status, and that status must have this
        // sequence.
        return wait_until([&] {
            std::lock_guard lock(mutex);
            return !published.empty() && published.back().status &&
                   published.back().status->sequence == sequence;
        });
    }

    template <class T>
    T run(rt::Task<T> task) {
        // Blocks until the task completes and unwraps block_on's result, marking the test failed
        // when that result holds nothing.
        auto r = runtime.block_on(std::move(task));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    template <class T>
    T join(rt::JoinHandle<T>& handle) {
        // Both layers must hold a value: the join's own result and the task's result inside it.
        auto r = runtime.block_on(handle.join());
        EXPECT_TRUE(r.has_value() && r->has_value());
        return std::move(**r);
    }

    // How many requests with this opcode the simulated dongle has received so far.
    std::size_t count(std::uint8_t opcode) const { return control.requests(opcode).size(); }
    bool wait_requests(std::uint8_t opcode, std::size_t n) {
        return wait_until([&] { return count(opcode) >= n; });
    }
    std::uint16_t last_id(std::uint8_t opcode) const {
        return control.requests(opcode).back().request_id;
    }

    void status_event(wire::StatusRecord s) {
        // Waits for the publish of this event, so the event must be one the session accepts;
        // events the session should drop are sent through control.status_event directly.
        control.status_event(s);
        ASSERT_TRUE(wait_status(s.sequence));
    }

    const std::string serial = "MD01-0123456789AB";
    const hid::DeviceId id = *hid::device_id_from_serial(serial);
    // The members are built in this order: the simulator, the dongle plugged into it, the opener
    // and the control script over that dongle, then the runtime. They are destroyed in reverse
    // order, after the destructor body has already shut the runtime down.
    sim::Simulator simulator;
    int dongle = simulator.plug({.serial = serial});
    std::shared_ptr<hid::HidOpener> opener = *hid::HidOpener::create(simulator);
    sim::ControlDongle control{simulator, dongle};
    rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
    tovra::log::Capture log;
    std::mutex mutex;
    std::vector<Live> published;
    std::shared_ptr<ControlHandle> session;
};

TEST_F(ControlTest, GetInfoTimingOutTwiceThenAnsweringStartsWithOnePublish) {
    wire::InfoRecord info;
    info.commands = bits({16});  // no status, peer or microphone bits
    control.set_info(info);
    // The first two GET_INFO requests go unanswered and each times out after the shortened bound;
    // the session retries, and the third request's answer starts it.
    control.silence(2);
    start_live(short_requests());
    EXPECT_EQ(count(op::GET_INFO), 3U);
    // Nothing but GET_INFO was read; a command answered without a request shows the session
    // idle, and still one publish.
    EXPECT_EQ(run(session->get_peer()),
              std::unexpected(ControlError{"dongle_unsupported", "GET_PEER"}));
    // Still only the three GET_INFO requests: with bit 4 clear, GET_PEER is refused inside the
    // session before any request is sent.
    EXPECT_EQ(control.requests().size(), 3U);
    EXPECT_EQ(publishes(), 1U);
    const auto live = session->live().borrow();
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->status);
    EXPECT_FALSE(live->peer);
    EXPECT_EQ(live->info.commands, bits({16}));
    // This info record sets no firmware, so the live value reports none.
    EXPECT_EQ(live->info.firmware, std::nullopt);
    EXPECT_FALSE(session->ended());
}

TEST_F(ControlTest, StartFailures) {
    struct Case {
        const char* name;
        std::function<void(sim::ControlDongle&)> setup;
        std::size_t get_info;
        ControlError error;
    };
    const Case cases[] = {
        {"three timeouts",
         [](auto& c) { c.silence(3); },
         3,
         {"dongle_timeout", "no response to opcode 0x01"}},
        {"refused",
         [](auto& c) { c.script(op::GET_INFO, sim::refused(0x12, 0)); },
         1,
         {"dongle_unsupported", "opcode 0x01 result 0x12 reason 0x00"}},
        {"undecodable",
         [](auto& c) {
             // A three-byte payload cannot be decoded, and the expected detail names the 44 bytes
             // a GET_INFO record needs.
             c.set_info_payload({1, 2, 3});
         },
         1,
         {"dongle_protocol", "GET_INFO: TooShort { need: 44, got: 3 }"}},
        {"status read timed out",
         [](auto& c) {
             c.set_info(full_info());
             // GET_INFO is answered, but the first status request, a subscription since full_info
             // sets both status bits, never is; that also fails the start.
             c.script(op::SUBSCRIBE_STATUS, {.silent = true});
         },
         1,
         {"dongle_timeout", "no response to opcode 0x03"}},
    };
    // Each case gets its own simulator, dongle and opener, so the fixture's dongle stays
    // untouched. Every case must end the session with exactly one start-failure record, no
    // publish, no live value and no control device left open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Simulator s;
        const int d = s.plug({.serial = serial});
        sim::ControlDongle dongle_control(s, d);
        c.setup(dongle_control);
        auto o = *hid::HidOpener::create(s);
        tovra::log::Capture capture;
        std::atomic<int> publishes{0};
        auto handle = *ControlHandle::spawn(runtime, std::move(*o->open_reports(id, false)),
                                            short_requests(), [&](const Live&) { ++publishes; });
        ASSERT_TRUE(wait_until([&] { return handle->ended(); }));
        EXPECT_EQ(dongle_control.requests(op::GET_INFO).size(), c.get_info);
        const auto records = capture.matching("dongle control session did not start");
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].field("code"), c.error.code);
        EXPECT_EQ(records[0].field("detail"), c.error.detail);
        EXPECT_EQ(publishes.load(), 0);
        EXPECT_FALSE(handle->live().borrow());
        EXPECT_EQ(s.open_devices(d, sim::Collection::Control), 0);
    }
}

TEST_F(ControlTest, LinkErrorFailsTheStartAtOnce) {
    // A link error fails the start at once, without the three attempts that timeouts get, so at
    // most one GET_INFO goes out. Later commands answer link_lost with the session-ended detail.
    control.link_error();
    start(short_requests());
    ASSERT_TRUE(wait_until([&] { return session->ended(); }));
    EXPECT_LE(count(op::GET_INFO), 1U);
    const auto records = log.matching("dongle control session did not start");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].field("code"), "dongle_link_lost");
    EXPECT_EQ(publishes(), 0U);
    EXPECT_EQ(run(session->get_peer()),
              std::unexpected(ControlError{"dongle_link_lost", "control session ended"}));
}

TEST_F(ControlTest, StatusReadFollowsTheCommandBits) {
    struct Case {
        std::uint32_t commands;
        std::optional<std::uint8_t> opcode;
        std::vector<std::uint8_t> payload;
    };
    // Bit 3, alone or together with bit 2, subscribes with payload 0x01; bit 2 alone reads once
    // with an empty GET_STATUS; with neither bit no status request is sent and the status stays
    // empty.
    const Case cases[] = {
        {bits({2, 3}), op::SUBSCRIBE_STATUS, {0x01}},
        {bits({3}), op::SUBSCRIBE_STATUS, {0x01}},
        {bits({2}), op::GET_STATUS, {}},
        {bits({16}), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands);
        sim::Simulator s;
        const int d = s.plug({.serial = serial});
        sim::ControlDongle dongle_control(s, d);
        wire::InfoRecord info;
        info.commands = c.commands;
        dongle_control.set_info(info);
        dongle_control.set_status({.sequence = 7, .valid = bits({0}), .mode = 1});
        auto o = *hid::HidOpener::create(s);
        auto handle = *ControlHandle::spawn(runtime, std::move(*o->open_reports(id, false)),
                                            quick(), nullptr);
        auto live = handle->live();
        ASSERT_TRUE(wait_until([&] { return live.borrow().has_value(); }));
        const auto requests = dongle_control.requests();
        // GET_INFO plus at most the one status request, since these info records set no peer bit.
        ASSERT_EQ(requests.size(), c.opcode ? 2U : 1U);
        if (c.opcode) {
            EXPECT_EQ(requests[1].opcode, *c.opcode);
            EXPECT_EQ(requests[1].payload, c.payload);
            ASSERT_TRUE(live.borrow()->status);
            EXPECT_EQ(live.borrow()->status->sequence, 7U);
        } else {
            EXPECT_FALSE(live.borrow()->status);
        }
        handle->cancel().cancel();
        ASSERT_TRUE(wait_until([&] { return handle->ended(); }));
    }
}

TEST_F(ControlTest, RefusedStatusReadStartsWithoutStatusAndTheRestIsRead) {
    control.set_info(full_info());
    // A refused subscription does not fail the start the way an unanswered one does: the session
    // goes on to the peer and microphone reads and publishes once, with no status.
    control.script(op::SUBSCRIBE_STATUS, sim::refused(0x14, 0));
    control.set_peer({.connected = true, .transport = 1, .name = "Tovra HQZ40"});
    control.set_mic({.enabled = 1});
    start_live();
    const auto requests = control.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[0].opcode, op::GET_INFO);
    EXPECT_EQ(requests[1].opcode, op::SUBSCRIBE_STATUS);
    EXPECT_EQ(requests[2].opcode, op::GET_PEER);
    EXPECT_EQ(requests[3].opcode, op::GET_LOCAL_MIC_MUTE);
    const auto live = last_published();
    EXPECT_FALSE(live.status);
    ASSERT_TRUE(live.peer);
    EXPECT_EQ(live.peer->name, "Tovra HQZ40");
    ASSERT_TRUE(live.local_mic_mute);
    EXPECT_TRUE(live.local_mic_mute->enabled);
    EXPECT_EQ(publishes(), 1U);
}

TEST_F(ControlTest, RequestIdsWrapFrom65535To1) {
    wire::InfoRecord info;
    info.commands = bits({2, 4});
    control.set_info(info);
    // Starting from 65533 makes the first id 65534; after 65535 the next id is 1, so 0 is skipped.
    start_live(quick(), {.last_request_id = 65533});
    ASSERT_TRUE(run(session->get_peer()).has_value());
    std::vector<std::uint16_t> ids;
    for (const auto& r : control.requests()) {
        ids.push_back(r.request_id);
    }
    // GET_INFO, GET_STATUS, GET_PEER at the start, then the command's GET_PEER.
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{65534, 65535, 1, 2}));
    // No zero id reached the wire: the simulator's reader refuses one, so every report was read.
    EXPECT_EQ(simulator.control_requests(dongle).size(), 4U);
}

TEST_F(ControlTest, ExchangeMatchesTheResponseToItsRequest) {
    wire::InfoRecord info;
    info.commands = bits({4});
    control.set_info(info);
    control.set_peer({.connected = true, .transport = 1, .name = "Tovra HQZ40"});
    start_live();

    // The right id with another opcode fails the request.
    control.script(op::GET_PEER, {.opcode = 0x05});
    EXPECT_EQ(
        run(session->get_peer()),
        std::unexpected(ControlError{"dongle_protocol", "response opcode 0x05 for request 0x04"}));

    // A response to another id (a late one), a malformed report and a status event arrive ahead
    // of the answer: the late one is dropped with its record, the broken one logged, the event
    // applied once, and the request still gets its answer.
    control.script(op::GET_PEER,
                   {.before = {wire::control_frame(2, op::GET_PEER, 999, 0, wire::peer_record({})),
                               malformed(),
                               wire::control_frame(3, op::STATUS_EVENT, 0, 0,
                                                   wire::status_record({.sequence = 4}))}});
    // Counted before the command, so the one extra publish from the status event in the burst can
    // be checked.
    const auto before = publishes();
    auto peer = run(session->get_peer());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->name, "Tovra HQZ40");
    const auto late = log.matching("late dongle response dropped");
    ASSERT_EQ(late.size(), 1U);
    EXPECT_EQ(late[0].field("request_id"), "999");
    // The dropped response is logged with its own id, 999, and its opcode.
    EXPECT_EQ(late[0].field("opcode"), "0x04");
    EXPECT_EQ(log.matching("dongle control: unreadable report").size(), 1U);
    EXPECT_EQ(publishes(), before + 1);
    EXPECT_EQ(last_published().status->sequence, 4U);

    // A response arriving while idle is the same late answer.
    control.response(op::GET_PEER, 1000, 0, {});
    // While idle, unreadable reports are logged as well, and neither kind of stray report ends the
    // session.
    control.raw(malformed());
    ASSERT_TRUE(
        wait_until([&] { return log.matching("late dongle response dropped").size() == 2; }));
    ASSERT_TRUE(
        wait_until([&] { return log.matching("dongle control: unreadable report").size() == 2; }));
    EXPECT_FALSE(session->ended());
}

TEST_F(ControlTest, StatusSequenceAgeAndPeerRefresh) {
    auto info = full_info();
    control.set_info(info);
    // Starting at 0xFFFFFFFA, six below the 32-bit wrap, lets the events below cross it.
    control.set_status({.sequence = 0xFFFFFFFA, .valid = bits({3}), .connection = 0});
    control.set_peer({.connected = false, .transport = 1, .name = "Tovra HQZ40"});
    start_live();
    EXPECT_EQ(count(op::GET_PEER), 1U);

    // Five lower: neither stored nor published.
    control.status_event({.sequence = 0xFFFFFFF5, .valid = bits({3}), .connection = 3});
    // This newer event is awaited, so by the check below the older one has surely been handled,
    // and it was never published.
    status_event({.sequence = 0xFFFFFFFB, .valid = bits({3}), .connection = 0});
    {
        std::lock_guard lock(mutex);
        for (const auto& live : published) {
            EXPECT_NE(live.status->sequence, 0xFFFFFFF5U);
        }
    }
    // The ignored event carried connection 3, yet it caused no peer read.
    EXPECT_EQ(count(op::GET_PEER), 1U);

    // Wrapping: 0 after 0xFFFFFFFF is newer.
    status_event({.sequence = 0xFFFFFFFF, .valid = bits({3}), .connection = 0});
    // 0 must count as newer than 0xFFFFFFFF, or status_event would time out waiting for its
    // publish: the sequences are compared across the wrap.
    status_event({.sequence = 0, .valid = bits({3}), .connection = 0});

    // Connected now: the peer is read again at the next pass and published.
    control.set_peer({.connected = true, .transport = 1, .name = "Tovra HQZ40"});
    status_event({.sequence = 1, .valid = bits({3}), .connection = 3});
    ASSERT_TRUE(wait_until([&] { return last_published().peer->connected; }));
    // Connection 3 made the session read the peer again, so the count goes from one to two.
    EXPECT_EQ(count(op::GET_PEER), 2U);

    // Disconnecting while the dongle's peer record still says connected: stored as not connected.
    const auto n = publishes();
    // Connection 4 causes a third peer read. The dongle's record still says connected, but the
    // test waits for at least two more publishes and then finds the stored peer not connected.
    status_event({.sequence = 2, .valid = bits({3}), .connection = 4});
    ASSERT_TRUE(wait_requests(op::GET_PEER, 3));
    ASSERT_TRUE(wait_until([&] { return publishes() >= n + 2; }));
    EXPECT_FALSE(last_published().peer->connected);

    // A nameless connected peer is read again even when nothing else changed.
    control.set_peer({.connected = true, .transport = 1});
    // Sequences 3 and 4 both carry connection 3 with nothing else changed, yet each causes a peer
    // read, because the stored peer has no name.
    status_event({.sequence = 3, .valid = bits({3}), .connection = 3});
    ASSERT_TRUE(wait_requests(op::GET_PEER, 4));
    ASSERT_TRUE(wait_until([&] { return last_published().peer->connected; }));
    status_event({.sequence = 4, .valid = bits({3}), .connection = 3});
    ASSERT_TRUE(wait_requests(op::GET_PEER, 5));
}

TEST_F(ControlTest, ModeChangesAnsweredAtOnce) {
    control.set_info(full_info());
    start_live();
    struct Case {
        sim::ControlAnswer answer;
        ModeResult want;
    };
    // Immediate answers: status 0 is applied and status 2 no change. A refusal with result 3 is
    // stored-not-active for reason 0 but transport_fixed for reason 1, and result 23 maps to a
    // timeout.
    const Case cases[] = {
        {{.status = 0}, ModeOutcome::Applied},
        {{.status = 2}, ModeOutcome::NoChange},
        {sim::refused(3, 0), ModeOutcome::StoredNotActive},
        {sim::refused(3, 1), std::unexpected(ControlError{"dongle_transport_fixed",
                                                          "opcode 0x10 result 0x03 reason 0x01"})},
        {sim::refused(23, 0),
         std::unexpected(ControlError{"dongle_timeout", "opcode 0x10 result 0x17 reason 0x00"})},
    };
    for (const auto& c : cases) {
        control.script(op::SET_MODE, c.answer);
        EXPECT_EQ(run(session->set_mode(1, 0xFF)), c.want) << int(c.answer.status);
    }
    EXPECT_EQ(outcome_text(ModeOutcome::StoredNotActive), "stored_not_active");

    // The transport is sent one higher; keeping the policy is 0xFF.
    (void)run(session->set_mode(2, 0));
    (void)run(session->set_mode(0, 2));
    // Seven SET_MODE requests in all: the five from the table, then the two just above.
    const auto requests = control.requests(op::SET_MODE);
    ASSERT_EQ(requests.size(), 7U);
    EXPECT_EQ(requests[0].payload, (wire::Bytes{1, 0xFF}));
    // set_mode(2, 0) sends {2, 1} and set_mode(0, 2) sends {0, 3}: the second argument goes out
    // one higher, while 0xFF goes out unchanged.
    EXPECT_EQ(requests[5].payload, (wire::Bytes{2, 1}));
    EXPECT_EQ(requests[6].payload, (wire::Bytes{0, 3}));

    struct Pairing {
        std::uint8_t status;
        UnitResult want;
    };
    // Pairing results 0, 5 and 15 all count as success, while 19 is reported as busy.
    const Pairing pairings[] = {
        {0, {}},
        {5, {}},
        {15, {}},
        {19, std::unexpected(ControlError{"dongle_busy", "opcode 0x11 result 0x13 reason 0x00"})},
    };
    for (const auto& p : pairings) {
        control.script(op::START_PAIRING, sim::refused(p.status, 0));
        EXPECT_EQ(run(session->start_pairing()), p.want) << int(p.status);
    }
}

TEST_F(ControlTest, AcceptedCommandsFinishByEventOrStatusEcho) {
    control.set_info(full_info());
    start_live();
    struct Case {
        const char* name;
        bool by_event;
        std::uint8_t result, reason, scope;
        ModeResult want;
    };
    const Case cases[] = {
        {"event applied", true, 0, 0, 0, ModeOutcome::Applied},
        {"event stored, scope 1", true, 23, 0, 1, ModeOutcome::StoredNotActive},
        {"event result 23 scope 0", true, 23, 0, 0,
         std::unexpected(ControlError{"dongle_timeout", "opcode 0x10 result 0x17 reason 0x00"})},
        {"echo no change", false, 2, 0, 0, ModeOutcome::NoChange},
        {"echo no headset", false, 33, 2, 0,
         std::unexpected(ControlError{"dongle_no_headset", "opcode 0x10 result 0x21 reason 0x02"})},
    };
    std::uint32_t sequence = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Status 1 accepts the command without finishing it; the result comes later, either by a
        // completion event or by the done fields of a status snapshot.
        control.script(op::SET_MODE, {.status = 1});
        // Counted before the command leaves: a runtime thread may send it before this one reads.
        const auto n = count(op::SET_MODE) + 1;
        auto pending = runtime.spawn(session->set_mode(1, 1));
        ASSERT_TRUE(wait_requests(op::SET_MODE, n));
        const auto rid = last_id(op::SET_MODE);
        // A completion for another request leaves it waiting.
        control.completion(static_cast<std::uint16_t>(rid + 100), 0, op::SET_MODE, 0, 0);
        ASSERT_TRUE(
            wait_until([&] { return !log.matching("completion for no pending command").empty(); }));
        // A snapshot that still reports it pending does not finish it either.
        status_event({.sequence = ++sequence,
                      .pending = 1,
                      .pending_id = rid,
                      .done_id = rid,
                      .done_opcode = op::SET_MODE});
        // status_event has already waited for the snapshot's publish, so the snapshot was applied
        // before this check.
        EXPECT_FALSE(pending.is_finished());
        if (c.by_event) {
            control.completion(rid, c.result, op::SET_MODE, c.reason, c.scope);
        } else {
            control.status_event({.sequence = ++sequence,
                                  .done_id = rid,
                                  .done_opcode = op::SET_MODE,
                                  .done_result = c.result,
                                  .done_scope = c.scope,
                                  .done_reason = c.reason});
        }
        EXPECT_EQ(join(pending), c.want);
    }

    control.script(op::START_PAIRING, {.status = 1});
    auto pairing = runtime.spawn(session->start_pairing());
    ASSERT_TRUE(wait_requests(op::START_PAIRING, 1));
    // Accepted with status 1, then completed with result 7, which counts as success for pairing.
    control.completion(last_id(op::START_PAIRING), 7, op::START_PAIRING, 0, 0);
    EXPECT_EQ(join(pairing), UnitResult());
}

TEST_F(ControlTest, CompletionDeadlineIsExtendedOnceWhileTheDonglesReportsItPending) {
    for (bool still_pending : {true, false}) {
        SCOPED_TRACE(still_pending);
        sim::Simulator s;
        const int d = s.plug({.serial = serial});
        sim::ControlDongle c(s, d);
        c.set_info(full_info());
        auto o = *hid::HidOpener::create(s);
        // Only the second bound is shortened, and the expected failure is the missing completion.
        auto handle = *ControlHandle::spawn(runtime, std::move(*o->open_reports(id, false)),
                                            ControlTimings{5s, 1s, 5s, 5s}, nullptr);
        auto live = handle->live();
        ASSERT_TRUE(wait_until([&] { return live.borrow().has_value(); }));
        c.script(op::SET_MODE, {.status = 1});
        auto pending = runtime.spawn(handle->set_mode(0, 0xFF));
        ASSERT_TRUE(wait_until([&] { return !c.requests(op::SET_MODE).empty(); }));
        const auto rid = c.requests(op::SET_MODE).back().request_id;
        // With the command still pending in the status, the deadline is extended once and a second
        // GET_STATUS is read before the timeout; otherwise the timeout follows the first read.
        c.set_status({.sequence = 1,
                      .pending = static_cast<std::uint8_t>(still_pending),
                      .pending_id = rid});
        EXPECT_EQ(join(pending),
                  std::unexpected(ControlError{"dongle_timeout", "no completion for opcode 0x10"}));
        EXPECT_EQ(c.requests(op::GET_STATUS).size(), still_pending ? 2U : 1U);
        handle->cancel().cancel();
        ASSERT_TRUE(wait_until([&] { return handle->ended(); }));
    }
}

TEST_F(ControlTest, PendingCommandMakesOthersBusyButPeerIsStillRead) {
    control.set_info(full_info());
    control.set_peer({.connected = true, .transport = 2, .name = "Tovra HQZ40"});
    start_live();
    control.script(op::SET_MODE, {.status = 1});
    auto pending = runtime.spawn(session->set_mode(1, 0xFF));
    ASSERT_TRUE(wait_requests(op::SET_MODE, 1));
    // While SET_MODE waits for its completion, other commands are refused at once as busy without
    // sending anything, but GET_PEER is still sent and answered.
    const ControlError busy{"dongle_busy", "another command is still running"};
    EXPECT_EQ(run(session->set_mode(0, 0xFF)), std::unexpected(busy));
    EXPECT_EQ(run(session->start_pairing()), std::unexpected(busy));
    EXPECT_EQ(run(session->set_local_mic_mute(true)), std::unexpected(busy));
    auto peer = run(session->get_peer());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->transport, 2);
    EXPECT_EQ(count(op::SET_MODE), 1U);
    EXPECT_EQ(count(op::SET_LOCAL_MIC_MUTE), 0U);
    control.completion(last_id(op::SET_MODE), 0, op::SET_MODE, 0, 0);
    EXPECT_EQ(join(pending), ModeOutcome::Applied);
}

TEST_F(ControlTest, GeneralRefusalTableWithTheMicrophoneFlagBothWays) {
    control.set_info(full_info());
    start_live();
    struct Row {
        std::uint8_t result, reason;
        const char* plain;
        const char* mic;  // with the USB microphone active and no call
    };
    const Row rows[] = {
        {25, 0, "dongle_call_active", "dongle_mic_active"},
        {33, 4, "dongle_call_active", "dongle_mic_active"},
        {19, 2, "dongle_busy", "dongle_busy"},
        {33, 1, "dongle_transport_fixed", "dongle_transport_fixed"},
        {33, 2, "dongle_no_headset", "dongle_no_headset"},
        {23, 2, "dongle_no_headset", "dongle_no_headset"},
        {33, 3, "dongle_headset_unsupported", "dongle_headset_unsupported"},
        {33, 5, "dongle_broadcast_active", "dongle_broadcast_active"},
        {33, 6, "dongle_busy", "dongle_busy"},
        {33, 7, "dongle_updating", "dongle_updating"},
        {33, 9, "dongle_superseded", "dongle_superseded"},
        {33, 10, "dongle_superseded", "dongle_superseded"},
        {23, 0, "dongle_timeout", "dongle_timeout"},
        {33, 11, "dongle_timeout", "dongle_timeout"},
        {20, 0, "dongle_not_ready", "dongle_not_ready"},
        {18, 0, "dongle_unsupported", "dongle_unsupported"},
        {33, 8, "dongle_rejected", "dongle_rejected"},
        {4, 0, "dongle_rejected", "dongle_rejected"},
    };
    std::uint32_t sequence = 0;
    // The first pass marks the call bits together with the microphone, the second the microphone
    // alone. Rows with result 25, or 33 with reason 4, answer call_active in the first pass and
    // mic_active in the second; every other row answers the same code both times.
    for (bool mic : {false, true}) {
        // A call together with the microphone is a call.
        status_event({.sequence = ++sequence,
                      .valid = MIC_VALID | (mic ? 0U : bits({11})),
                      .state = static_cast<std::uint16_t>(MIC_STATE | (mic ? 0U : 1U << 2))});
        for (const auto& r : rows) {
            control.script(op::SET_MODE, sim::refused(r.result, r.reason));
            // refusal_detail builds the expected detail from opcode, result and reason, as the
            // check after the loop pins for 0x10, 0x19 and 0.
            EXPECT_EQ(run(session->set_mode(0, 0xFF)),
                      std::unexpected(ControlError{mic ? r.mic : r.plain,
                                                   refusal_detail(0x10, r.result, r.reason)}))
                << "mic " << mic << " result " << int(r.result) << " reason " << int(r.reason);
        }
    }
    EXPECT_EQ(refusal_detail(0x10, 0x19, 0), "opcode 0x10 result 0x19 reason 0x00");
}

TEST_F(ControlTest, LocalMicMute) {
    control.set_info(full_info());
    control.set_mic({.enabled = 0});
    // Only the fourth bound is 1 s, which lets the unanswered SET_LOCAL_MIC_MUTE below time out
    // quickly.
    start_live(ControlTimings{5s, 5s, 5s, 1s});
    EXPECT_EQ(count(op::GET_LOCAL_MIC_MUTE), 1U);

    // Answered with the record: its value is the answer and is published.
    EXPECT_EQ(run(session->set_local_mic_mute(true)), true);
    // Asking for true sends the payload {0x01, 0x01}.
    EXPECT_EQ(control.requests(op::SET_LOCAL_MIC_MUTE).back().payload, (wire::Bytes{0x01, 0x01}));
    EXPECT_TRUE(last_published().local_mic_mute->enabled);

    // Status 2 with a record that differs from the request: success, the dongle's value, a warning.
    control.set_mic({.enabled = 1});
    control.script(op::SET_LOCAL_MIC_MUTE,
                   {.status = 2, .payload = wire::mic_mute_record({.enabled = 1})});
    // Asked for false, the session returns the dongle's stored true and logs one warning.
    EXPECT_EQ(run(session->set_local_mic_mute(false)), true);
    EXPECT_EQ(log.matching("dongle stored another silent mute value").size(), 1U);

    // Refusals by the live status; each re-reads the state and publishes what the dongle says.
    struct Refusal {
        wire::StatusRecord status;
        std::uint8_t result, reason;
        ControlError want;
    };
    // Result 20 maps to mic_active only while the status marks the microphone. With no marked
    // state, result 25 still maps to call_active.
    const Refusal refusals[] = {
        {{.sequence = 1, .valid = bits({11}) | MIC_VALID, .state = (1U << 12) | MIC_STATE},
         25,
         0,
         {"dongle_call_active", "opcode 0x14 result 0x19 reason 0x00"}},
        {{.sequence = 2, .valid = MIC_VALID, .state = MIC_STATE},
         20,
         0,
         {"dongle_mic_active", "opcode 0x14 result 0x14 reason 0x00"}},
        {{.sequence = 3}, 19, 0, {"dongle_busy", "opcode 0x14 result 0x13 reason 0x00"}},
        {{.sequence = 4}, 25, 0, {"dongle_call_active", "opcode 0x14 result 0x19 reason 0x00"}},
        {{.sequence = 5, .valid = MIC_VALID, .state = MIC_STATE},
         33,
         7,
         {"dongle_updating", "opcode 0x14 result 0x21 reason 0x07"}},
    };
    for (const auto& r : refusals) {
        status_event(r.status);
        const auto reads = count(op::GET_LOCAL_MIC_MUTE);
        // The simulator's value is reset to 0 before each refusal, so the one re-read must publish
        // false.
        control.set_mic({.enabled = 0});
        control.script(op::SET_LOCAL_MIC_MUTE, sim::refused(r.result, r.reason));
        EXPECT_EQ(run(session->set_local_mic_mute(true)), std::unexpected(r.want));
        EXPECT_EQ(count(op::GET_LOCAL_MIC_MUTE), reads + 1);
        EXPECT_FALSE(last_published().local_mic_mute->enabled);
    }

    // A timeout re-reads; an unreadable re-read leaves no value.
    control.script(op::SET_LOCAL_MIC_MUTE, {.silent = true});
    // A two-byte payload the re-read cannot decode: the live value is cleared and the failure is
    // logged once.
    control.script(op::GET_LOCAL_MIC_MUTE, {.payload = wire::Bytes{1, 2}});
    const auto reads = count(op::GET_LOCAL_MIC_MUTE);
    EXPECT_EQ(run(session->set_local_mic_mute(true)),
              std::unexpected(ControlError{"dongle_timeout", "no response to opcode 0x14"}));
    EXPECT_EQ(count(op::GET_LOCAL_MIC_MUTE), reads + 1);
    EXPECT_FALSE(last_published().local_mic_mute);
    EXPECT_EQ(log.matching("dongle control: silent mute unreadable").size(), 1U);

    // A lost link does not re-read.
    control.script(op::SET_LOCAL_MIC_MUTE, {.silent = true});
    auto lost = runtime.spawn(session->set_local_mic_mute(true));
    // Spawned so the link error can come while the request waits. By then nine requests have gone
    // out: two earlier sets, five refusals, one timeout and this one.
    ASSERT_TRUE(wait_requests(op::SET_LOCAL_MIC_MUTE, 9));
    control.link_error();
    auto answer = join(lost);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "dongle_link_lost");
    ASSERT_TRUE(wait_until([&] { return session->ended(); }));
    // The lost link ended the session with no further re-read.
    EXPECT_EQ(count(op::GET_LOCAL_MIC_MUTE), reads + 1);
}

TEST_F(ControlTest, LinkErrorWhileIdleEndsTheSessionAndAnswersEveryCommand) {
    control.set_info(full_info());
    start_live();
    control.script(op::SET_MODE, {.status = 1});
    auto pending = runtime.spawn(session->set_mode(1, 0xFF));
    ASSERT_TRUE(wait_requests(op::SET_MODE, 1));
    // The peer read waits for an answer that never comes while more commands queue behind it.
    control.script(op::GET_PEER, {.silent = true});
    auto peer = runtime.spawn(session->get_peer());
    // Two GET_PEER requests: the one read at the start and this unanswered one.
    ASSERT_TRUE(wait_requests(op::GET_PEER, 2));
    auto pairing = runtime.spawn(session->start_pairing());
    auto mute = runtime.spawn(session->set_local_mic_mute(true));
    // Exactly one control device is open, the session's own link.
    EXPECT_EQ(simulator.open_devices(dongle, sim::Collection::Control), 1);

    control.link_error();
    ASSERT_TRUE(wait_until([&] { return session->ended(); }));
    const ControlError ended{"dongle_link_lost", "control session ended"};
    EXPECT_EQ(join(pending), std::unexpected(ended));
    auto peer_answer = join(peer);
    ASSERT_FALSE(peer_answer.has_value());
    EXPECT_EQ(peer_answer.error().code, "dongle_link_lost");
    EXPECT_EQ(join(pairing), std::unexpected(ended));
    EXPECT_EQ(join(mute), std::unexpected(ended));
    // After the end, a new command gets the same answer at once.
    EXPECT_EQ(run(session->get_peer()), std::unexpected(ended));
    // The pump was released: the collection's device is closed.
    EXPECT_EQ(simulator.open_devices(dongle, sim::Collection::Control), 0);
    auto live = session->live();
    EXPECT_TRUE(live.is_closed());
    // The live channel is closed but still holds its last value.
    EXPECT_TRUE(live.borrow().has_value());
}

TEST_F(ControlTest, IdleLinkErrorIsLogged) {
    control.set_info(full_info());
    start_live();
    control.link_error();
    ASSERT_TRUE(wait_until([&] { return session->ended(); }));
    const auto records = log.matching("dongle control link ended");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_FALSE(records[0].field("error").value_or("").empty());
    // take_task hands the session's task over; after the logged link end its join yields a value.
    auto task = session->take_task();
    ASSERT_TRUE(task);
    EXPECT_TRUE(runtime.block_on(task->join()).has_value());
}

TEST_F(ControlTest, CancellingStopsTheStartAtOnceAndEndsAServingSession) {
    // The first GET_INFO goes unanswered, so the start is still waiting when it is cancelled.
    control.silence(1);
    // A request that would wait for ten minutes: only the cancellation can end it in time.
    start(ControlTimings{600s, 600s, 600s, 600s});
    ASSERT_TRUE(wait_requests(op::GET_INFO, 1));
    session->cancel().cancel();
    ASSERT_TRUE(wait_until([&] { return session->ended(); }));
    // A cancelled start is not logged as a failed start, publishes nothing and leaves no device
    // open.
    EXPECT_TRUE(log.matching("dongle control session did not start").empty());
    EXPECT_EQ(publishes(), 0U);
    EXPECT_EQ(simulator.open_devices(dongle, sim::Collection::Control), 0);

    control.set_info(full_info());
    // start() replaces the ended session with a new one on the same dongle, which now answers
    // GET_INFO.
    start_live();
    control.script(op::START_PAIRING, {.status = 1});
    auto pairing = runtime.spawn(session->start_pairing());
    ASSERT_TRUE(wait_requests(op::START_PAIRING, 1));
    session->cancel().cancel();
    // A command still pending at cancellation ends with link_lost and the session-ended detail.
    EXPECT_EQ(join(pairing),
              std::unexpected(ControlError{"dongle_link_lost", "control session ended"}));
    ASSERT_TRUE(wait_until([&] { return session->ended(); }));
}

TEST(ShellEventSink, UndeliveredEventIsLogged) {
    install_debug_log();
    tovra::test_support::FakeApp app;
    ShellEventSink sink(app);
    tovra::log::Capture capture;
    sink.emit(ipc::Detached{"0A:1B:2C:3D:4E:5F"});
    // The fake app refuses the next emit. The refused event still appears in the app's list, and
    // the sink logs one record naming it.
    app.refuse_emits(1);
    sink.emit(ipc::StateEvent{ipc::UpgradeState::Failed, std::nullopt});
    const auto events = app.events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].name, "dongle://detached");
    // Detached carries its id as the deviceId field; a StateEvent whose second value is empty
    // leaves that field out of its payload.
    EXPECT_EQ(events[0].payload.dump(), R"({"deviceId":"0A:1B:2C:3D:4E:5F"})");
    EXPECT_EQ(events[1].payload.dump(), R"({"state":"failed"})");
    const auto records = capture.matching("dongle event not delivered");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].field("event"), "dongle_upgrade://state");
}

}  // namespace
}  // namespace tovra_app_lib::dongle::control
