// start_upgrade for a headset behind a dongle, through the application's command table: the
// connect command opens the headset through the simulated dongle's tunnel (a headset simulator
// behind it), and the update goes through the real session, the tunnel transport and, on LE, the
// dongle's batched stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <mutex>

#include "dongle/backend.hpp"
#include "dongle/service.hpp"
#include "dongle/tunnel/connector.hpp"
#include "dongle/tunnel_book.hpp"
#include "firmware/engine/dfu.hpp"
#include "firmware/engine/gaia_runtime.hpp"
#include "headset/connect.hpp"
#include "headset/session/config.hpp"
#include "headset/session/session.hpp"
#include "main/commands.hpp"
#include "state/app_state.hpp"
#include "tovra/dongle_hid/enumerate.hpp"
#include "tovra/dongle_sim/tunnel.hpp"
#include "tovra/headset_sim/headset.hpp"
#include "tovra/log/log.hpp"
#include "tovra/protocol/upgrade.hpp"
#include "tovra/shell/ipc.hpp"
#include "tovra/test_support/fake_app.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::firmware::testing {
namespace {

namespace hid = tovra::dongle_hid;
namespace sim = tovra::dongle_sim;
namespace wire = tovra::dongle_sim::wire;
namespace hs = tovra::headset_sim;
namespace rt = tovra::rt;
namespace req = tovra::dongle_protocol::tunnel2_payload::request;
using nlohmann::json;
using tovra::shell::Reply;
using tovra::test_support::wait_until;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The peer address every target page in these tests reports for the headset.
const wire::Mac headset_mac{0x00, 0x1A, 0x7D, 0x01, 0x02, 0x03};

// The command layer's error shape, compared against the answers call() returns.
json err(std::string code, json detail = nullptr) {
    return json{{"code", std::move(code)}, {"detail", std::move(detail)}};
}

// Byte i is i * 13 + 5 truncated to 8 bits. A transfer that drops or reorders chunks then fails
// the byte-for-byte comparison with the headset's stored image.
Bytes image_of(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return b;
}

// The application: real managed state, events recorded; each progress event is checked against
// what the dongle had taken of the image at that moment.
class DongleApp final : public tovra::test_support::FakeApp {
  public:
    DongleApp(rt::Runtime& runtime, sim::TunnelDongle& dongle)
        : FakeApp(runtime), dongle_(&dongle) {}
    using FakeApp::emit;
    // Inspects two events before recording them as FakeApp would.
    bool emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (event == "upgrade://error") {
            // Records how many END requests the dongle had seen when an error event was emitted.
            // The cancel test expects 1, meaning END was already sent.
            ends_at_error.store(dongle_->requests(req::END).size());
        }
        if (event == "upgrade://progress") {
            // ahead is set when a progress event claims more bytes sent than the dongle has taken.
            // taken > 0 leaves out the classic path, where the dongle's stream counts stay 0.
            const std::uint64_t sent = payload["bytes_sent"];
            const auto taken = dongle_->stream_stats().image_bytes;
            if (taken > 0 && sent > taken) ahead.store(true);
        }
        return FakeApp::emit_ordered(event, payload);
    }

    // Both are managed by the app, so the commands find this state and this session manager.
    std::shared_ptr<AppState> state = manage(std::make_shared<AppState>());
    std::shared_ptr<session::SessionManager> sessions =
        manage(std::make_shared<session::SessionManager>());
    std::atomic<bool> ahead{false};
    // END requests the dongle had seen when the first upgrade error went to the page.
    std::atomic<std::size_t> ends_at_error{0};

  private:
    sim::TunnelDongle* dongle_;
};

class DongleUpgrade : public ::testing::Test {
  protected:
    DongleUpgrade() {
        // Ignoring SIGPIPE turns a write on a closed pipe or socket into an error return instead
        // of killing the test process.
        std::signal(SIGPIPE, SIG_IGN);
        tovra::log::Options o;
        // Debug level for this crate, so the debug records the tests search with log.matching are
        // captured.
        o.filter = *tovra::log::Filter::parse("tovra_app_lib=debug");
        // The log is echoed to the console only when TUNNEL_TEST_LOG is set. Otherwise the
        // destructor prints it on failure.
        o.console = std::getenv("TUNNEL_TEST_LOG") != nullptr;
        (void)tovra::log::install(std::move(o));

        // The headset's max RX of 1000 feeds the chunk sizes that the LE and classic tests
        // compute.
        headset->set_max_rx(1000);
        dongle.set_core({.caps = 0x003F, .open_ticket = 0x77});
        set_route(2);
        dongle.set_link_up({.frame_limit = 1024, .grant_end = 64, .stream_param = 300});
        dongle.grant_leases(7);
        dongle.attach_device(headset);

        // The service reaches the simulated dongle through an HID backend on the same simulator,
        // and its events go to the fake app.
        service = std::make_shared<dongle::DongleService>(
            runtime, *dongle::HidBackend::create(simulator),
            std::make_shared<dongle::ShellEventSink>(app), nullptr);
        app.manage(service);
        app.manage(std::make_shared<gaia_runtime::dfu::DfuTimings>(timings()));
        routes->timings.dongle_pause = 50ms;
        routes->timings.ready_limit = 20s;
        routes->timings.close_timeout = 2s;
        // The connect routes' session configuration, with reboot and reconnect pauses cut to
        // milliseconds and negotiation after a reboot supplied by gaia_runtime.
        routes->config = [](std::string_view id) {
            auto c = session::session_config(id);
            c.reconnect_pause = 100ms;
            c.reboot_grace = 100ms;
            c.reboot_retry_pause = 50ms;
            c.reboot_budget = 30s;
            c.reconnect_budget = 30s;
            c.negotiate_after_reboot = gaia_runtime::negotiate_after_reboot;
            return c;
        };
        // A one-hour heartbeat period keeps link heartbeats out of these short tests.
        connector_timings.link.heartbeat_every = 1h;
        // Connectors are built over this service, with its own tunnel book.
        routes->dongle_connector_of = [this](rt::Runtime& r, dongle::DongleService& s) {
            auto shared = s.shared_from_this();
            return std::make_shared<dongle::tunnel::TunnelConnector>(r, shared, shared, s.book(),
                                                                     connector_timings);
        };
        app.manage(routes);
    }
    ~DongleUpgrade() override {
        (void)runtime.block_on(stop());
        runtime.shutdown();
        if (HasFailure()) {
            for (const auto& r : log.records()) {
                std::string line = r.target + ": " + r.message;
                for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
    }
    rt::Task<void> stop() {
        // The handle is moved out under the state lock, and the lock is released at the end of the
        // block, before the cancel and join are awaited.
        std::optional<DfuHandle> handle;
        {
            auto g = co_await app.state->lock();
            handle = std::move(g->upgrade);
        }
        if (handle) (void)co_await DfuHandle::cancel_and_join(std::move(*handle), 10s);
        // Then the session is closed and the dongle's control link stopped, in that order.
        if (auto h = co_await app.sessions->take()) co_await std::move(*h).close(2s);
        co_await service->stop_control(id);
    }

    static gaia_runtime::dfu::DfuTimings timings() {
        gaia_runtime::dfu::DfuTimings t;
        t.idle_timeout = 20s;
        t.reconnect_timeout = 30s;
        t.reply_wait = 5s;
        return t;
    }

    // Everything but the route is the target page the update accepts. The classic-route tests pass
    // 1, and the constructor passes 2.
    void set_route(std::uint8_t route) {
        dongle.set_target({.offered = 1,
                           .identity_kind = 1,
                           .peer = headset_mac,
                           .route = route,
                           .ready = 1,
                           .reason = 0,
                           .upgrade = 1,
                           .ticket = 0x55});
    }

    // start_upgrade on a thread of its own, its dongle lease's BEGIN held by the dongle: the
    // headset answers nothing until the dongle holds its next control reply, which is BEGIN's
    // (the target was read before the image was taken).
    std::future<json> start_with_begin_held() {
        // Reads stall so the start cannot get past the target read. The hold is set only after the
        // unsigned-file log record shows start_upgrade has reached that point.
        headset->stall_reads(true);
        auto pending = std::async(std::launch::async, [this] { return start(); });
        EXPECT_TRUE(wait_until([&] {
            return log.matching("installing a firmware file without a Tovra signature").size() == 1;
        }));
        // From here the dongle holds its next control reply, which the comment above says is
        // BEGIN's.
        dongle.hold(1);
        headset->stall_reads(false);
        return pending;
    }
    std::string last_status() const {
        const auto all = app.payloads("session://status");
        // The last session status's state, or an empty string before any status event.
        return all.empty() ? std::string() : all.back().value("state", std::string());
    }
    std::size_t ready_count() const {
        std::size_t n = 0;
        // Each comparison adds 0 or 1.
        for (const auto& p : app.payloads("session://status")) n += p["state"] == "ready";
        return n;
    }
    // Branch "file" installs whatever stage() put into staged_firmware.
    json start() { return call("start_upgrade", {{"branch_id", "file"}}); }
    // Runs a command through the application's real command table. The resolver fills a promise
    // that this thread waits on for up to 60 s. A success body is parsed as JSON, so an empty
    // success is null and compares equal to nullptr. A refusal becomes the string "refused: "
    // followed by its body.
    json call(std::string name, json args = json::object()) {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto answer = promise->get_future();
        tovra::shell::Invoke invoke{
            std::move(name), std::move(args),
            tovra::shell::Resolver([promise](Reply r) { promise->set_value(std::move(r)); })};
        EXPECT_TRUE(commands::dispatch(commands::table(), app, invoke));
        if (answer.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return "no answer";
        }
        auto r = answer.get();
        if (r.kind == Reply::Kind::refusal) return "refused: " + r.body;
        return json::parse(r.body);
    }
    void connect() {
        // The device id is the dongle route "dongle:<id>", and the returned snapshot must echo it.
        auto snap = call("connect", {{"device_id", route}, {"device_name", "Tovra HQZ70.3"}});
        ASSERT_EQ(snap["deviceId"], route) << snap.dump();
    }
    // Writes staged_firmware directly, skipping stage_firmware_file, so the image need not be a
    // valid upgrade file. That is why the start logs an unsigned install.
    void stage(Bytes bytes) {
        (void)runtime.block_on([](AppState& s, Bytes b) -> rt::Task<void> {
            auto g = co_await s.lock();
            g->staged_firmware = std::make_shared<const Bytes>(std::move(b));
        }(*app.state, std::move(bytes)));
    }
    // Polls the state: the task has ended when no upgrade handle is installed or its task has
    // finished.
    bool task_ended(rt::Duration limit = 60s) {
        return wait_until(
            [&] {
                return *runtime.block_on([](AppState& s) -> rt::Task<bool> {
                    auto g = co_await s.lock();
                    co_return !g->upgrade || g->upgrade->is_finished();
                }(*app.state));
            },
            limit);
    }
    // Answers every question of the update with "yes" until it has ended.
    void answer_questions() {
        // seen counts the questions already answered, so each confirm event is answered once,
        // however often the loop polls.
        std::size_t seen = 0;
        while (!task_ended(20ms)) {
            auto asked = app.payloads("upgrade://confirm");
            for (; seen < asked.size(); ++seen) {
                (void)call("confirm", {{"kind", asked[seen]["kind"]}, {"proceed", true}});
            }
        }
    }
    // Field of the latest matching record, or "none" when no record or field exists.
    std::string logged(std::string_view message, std::string_view field) const {
        const auto found = log.matching(message);
        return found.empty() ? std::string("none") : found.back().field(field).value_or("none");
    }

    const std::string serial = "MD01-0123456789AB";
    const hid::DeviceId id = *hid::device_id_from_serial(serial);
    const std::string route = "dongle:" + id.to_string();
    // Members are initialized in declaration order. dongle_handle needs simulator, dongle needs
    // both, and app needs runtime and dongle, so these declarations must not be reordered.
    std::shared_ptr<sim::Simulator> simulator = std::make_shared<sim::Simulator>();
    int dongle_handle = simulator->plug({.serial = serial});
    sim::TunnelDongle dongle{*simulator, dongle_handle};
    std::shared_ptr<hs::Device> headset = std::make_shared<hs::Device>(hs::Profile::hqz703());
    rt::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
    tovra::log::Capture log;
    // app keeps a raw pointer to dongle. Declared later, app is destroyed first.
    DongleApp app{runtime, dongle};
    std::shared_ptr<dongle::DongleService> service;
    std::shared_ptr<commands::ConnectRoutes> routes = std::make_shared<commands::ConnectRoutes>();
    dongle::tunnel::ConnectorTimings connector_timings;
};

TEST_F(DongleUpgrade, OnLeTheImageGoesInReceiptedBatchesWithSeveralParentsInFlight) {
    // Receipts go out in threes, so parents are in flight together whatever the machine's pace.
    sim::StreamSetup setup;
    // A gather of 3 is the receipt count the comment above describes.
    setup.gather = 3;
    dongle.set_stream(setup);
    connect();
    const auto image = image_of(70'000);
    stage(image);
    EXPECT_EQ(call("start_upgrade", {{"branch_id", "file"}}), nullptr);
    answer_questions();

    EXPECT_TRUE(app.payloads("upgrade://error").empty()) << app.payloads("upgrade://error")[0];
    ASSERT_EQ(app.payloads("upgrade://state").size(), 1u);
    EXPECT_EQ(app.payloads("upgrade://state")[0]["state"], "completed");
    EXPECT_EQ(headset->upgrade_store().image, image);
    // Max RX 1000 and the stream parameter 300: native 250 in parents of 1024 gives 968, not the
    // negotiated 987.
    EXPECT_EQ(logged("starting firmware upgrade", "chunk"), "968");
    EXPECT_EQ(logged("dongle stream: STREAM_V2 on", "interior"), "968");
    // The stream saw no protocol violations, at least two batches, the whole image, and at least
    // three parents in flight at once.
    const auto stats = dongle.stream_stats();
    EXPECT_TRUE(stats.violations.empty()) << stats.violations[0];
    EXPECT_GE(stats.batches_done, 2u);
    EXPECT_EQ(stats.image_bytes, image.size());
    EXPECT_GE(stats.max_in_flight, 3u);
    const auto completed = log.matching("dongle stream: batch complete");
    // One "batch complete" record per finished batch, and the first batch already had three
    // parents in flight.
    ASSERT_EQ(completed.size(), stats.batches_done);
    EXPECT_GE(std::stoi(completed[0].field("max_in_flight").value_or("0")), 3);
    // No progress event claimed more bytes than the dongle had taken at that moment.
    EXPECT_FALSE(app.ahead.load());
    // The lease ends after the task: END for it, its heartbeat stopped.
    EXPECT_TRUE(wait_until([&] { return !dongle.requests(req::END).empty(); }));
}

TEST_F(DongleUpgrade, OnAClassicRouteTheSameUpdateTakesThePlainPath) {
    set_route(1);
    connect();
    const auto image = image_of(20'000);
    stage(image);
    EXPECT_EQ(call("start_upgrade", {{"branch_id", "file"}}), nullptr);
    answer_questions();

    ASSERT_EQ(app.payloads("upgrade://state").size(), 1u);
    EXPECT_EQ(app.payloads("upgrade://state")[0]["state"], "completed");
    EXPECT_EQ(headset->upgrade_store().image, image);
    // On route 1 the dongle's stream is never opted into and no parents are sent. The chunk comes
    // from max RX alone.
    EXPECT_EQ(dongle.stream_stats().opt_ins, 0u);
    EXPECT_EQ(dongle.stream_stats().parents, 0u);
    EXPECT_EQ(logged("starting firmware upgrade", "chunk"),
              std::to_string(tovra::protocol::upgrade_chunk_size(1000)));
}

TEST_F(DongleUpgrade, TheHeadsetRebootsMidUpdateAndTheLeaseIsTakenAgain) {
    connect();
    const auto image = image_of(90'000);
    stage(image);
    EXPECT_EQ(start(), nullptr);
    // The reboot comes only after 20 % has been reported, so the headset reboots in the middle of
    // the transfer.
    ASSERT_TRUE(wait_until([&] {
        const auto p = app.payloads("upgrade://progress");
        return !p.empty() && p.back()["percent"] >= 20;
    }));
    headset->reboot("3.4.0", 100);
    answer_questions();

    ASSERT_EQ(app.payloads("upgrade://state").size(), 1u) << app.payloads("upgrade://error")[0];
    EXPECT_EQ(app.payloads("upgrade://state")[0]["state"], "completed");
    EXPECT_EQ(headset->upgrade_store().image, image);
    // Lease 7 went with the headset's LE link; 8 was taken on the reopened link and ends last.
    EXPECT_GE(log.matching("dongle: headset-upgrade lease taken again on a new link").size(), 1u);
    EXPECT_GE(log.matching("dongle stream: STREAM_V2 on").size(), 2u);
    const auto last =
        std::stoul(logged("dongle: headset-upgrade lease taken again on a new link", "lease_id"));
    EXPECT_GE(last, 8u);
    // The last lease taken must end exactly once.
    EXPECT_TRUE(wait_until([&] { return dongle.ends(static_cast<std::uint32_t>(last)) == 1; }));
    EXPECT_TRUE(dongle.stream_stats().violations.empty());
}

TEST_F(DongleUpgrade, ATargetThatCannotCarryTheUpdateIsRefused) {
    connect();
    stage(image_of(3000));
    const wire::TargetPage offered{.offered = 1,
                                   .identity_kind = 1,
                                   .peer = headset_mac,
                                   .route = 2,
                                   .ready = 1,
                                   .reason = 0,
                                   .upgrade = 1,
                                   .ticket = 0x55};
    auto without_upgrade = offered;
    without_upgrade.upgrade = 0;
    struct Case {
        const char* what;
        wire::TargetPage page;
        std::uint16_t caps;
    };
    // The first two cases change the target page, the last two the dongle's capability bits.
    const Case refused[] = {
        {"none offered", wire::TargetPage{}, 0x003F},
        {"no upgrade flag", without_upgrade, 0x003F},
        {"no update capability", offered, 0x003D},
        {"LE with 0x02 and 0x10 but not 0x20", offered, 0x001F},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        dongle.set_core({.caps = c.caps, .open_ticket = 0x77});
        dongle.set_target(c.page);
        EXPECT_EQ(start(), err("dongle_upgrade_unsupported"));
    }
    // All four refusals came before the lease, since the dongle never saw a BEGIN.
    EXPECT_EQ(
        log.matching("headset update refused: the dongle's target does not support it").size(), 4u);
    EXPECT_TRUE(dongle.requests(req::BEGIN).empty());

    // The same view on a classic route carries it.
    dongle.set_core({.caps = 0x001F, .open_ticket = 0x77});
    set_route(1);
    EXPECT_EQ(start(), nullptr);
    answer_questions();
    EXPECT_EQ(app.payloads("upgrade://state").size(), 1u);
}

TEST_F(DongleUpgrade, ALinkWithoutAStoredTargetViewSkipsTheTargetCheck) {
    connect();
    stage(image_of(3000));
    const auto link = service->book()->open_link(id);
    ASSERT_NE(link, nullptr);
    *link->target.lock() = std::nullopt;
    // The dongle now reports a target that could not carry the update; it is not asked.
    dongle.set_core({.caps = 0x003D, .open_ticket = 0x77});
    EXPECT_EQ(start(), nullptr);
    answer_questions();
    EXPECT_TRUE(
        log.matching("headset update refused: the dongle's target does not support it").empty());
    ASSERT_EQ(app.payloads("upgrade://state").size(), 1u);
    EXPECT_EQ(app.payloads("upgrade://state")[0]["state"], "completed");
}

TEST_F(DongleUpgrade, ALeaseRefusalAnswersByItsCode) {
    connect();
    stage(image_of(3000));
    // The result code BEGIN is scripted with, and the answer expected for it.
    const std::pair<std::uint8_t, json> cases[] = {
        {0x21, err("upgrade_already_running", "BEGIN refused (0x21)")},
        {0x19, err("dongle_lease_call", "BEGIN refused (0x19)")},
        {0x05, err("dongle_lease_failed", "BEGIN refused (0x05)")},
    };
    for (const auto& [code, answer] : cases) {
        // The leased link goes back to the session, which comes back ready. The status events
        // reach the page after the state changes: the count starts from the ready one, never
        // from a moment before it arrived (the last refusal's return, or the connect's).
        ASSERT_TRUE(wait_until([&] { return last_status() == "ready"; }));
        // The count is taken after a "ready" status is seen, so the later growth can only come
        // from this refusal returning the link.
        const auto ready = ready_count();
        dongle.script_begin({.result = code});
        EXPECT_EQ(start(), answer);
        EXPECT_TRUE(wait_until([&] { return ready_count() > ready; }));
    }
    // A refused lease never starts an update task, so no state event is emitted.
    EXPECT_EQ(log.matching("dongle refused the headset-upgrade lease").size(), 3u);
    EXPECT_TRUE(app.payloads("upgrade://state").empty());
    // The session had its link back each time: a later update goes through.
    EXPECT_EQ(start(), nullptr);
    answer_questions();
    EXPECT_EQ(app.payloads("upgrade://state").size(), 1u);
}

TEST_F(DongleUpgrade, TheTunnelGoneBeforeTheDongleLeaseFailsTheLease) {
    connect();
    stage(image_of(3000));
    auto pending = start_with_begin_held();
    ASSERT_TRUE(wait_until([&] { return dongle.held().size() == 1; }));
    // The tunnel fails while BEGIN's reply is held, and the start answers that as a lease failure.
    dongle.link_error();
    EXPECT_EQ(pending.get(), err("dongle_lease_failed", "disconnected: dongle tunnel closed"));
}

TEST_F(DongleUpgrade, AFailedStreamOptInEndsTheLeaseBeforeTheAnswer) {
    sim::StreamSetup setup;
    // With a native size of 252, the dongle refuses the stream opt-in with STREAM_ENABLE_LIMITS.
    setup.native = 252;
    dongle.set_stream(setup);
    connect();
    stage(image_of(3000));
    EXPECT_EQ(start(),
              err("dongle_upgrade_unsupported", "refused: STREAM_V2 opt-in: STREAM_ENABLE_LIMITS"));
    // Checked right after start() returns, with no wait, so lease 7's END must have been sent
    // before the answer.
    EXPECT_EQ(dongle.ends(7), 1u);
    EXPECT_EQ(logged("dongle stream opt-in failed", "error"),
              "refused: STREAM_V2 opt-in: STREAM_ENABLE_LIMITS");
    EXPECT_EQ(logged("dongle stream: opt-in refused", "error"), "STREAM_ENABLE_LIMITS");
}

TEST_F(DongleUpgrade, ACancelAtTheFinalCheckSendsEndBeforeTheCancelledEvent) {
    connect();
    stage(image_of(3000));
    auto pending = start_with_begin_held();
    ASSERT_TRUE(wait_until([&] { return dongle.held().size() == 1; }));
    // BEGIN is held: the cancel checkpoints are behind the command, only the final check is ahead.
    EXPECT_EQ(call("abort"), nullptr);
    dongle.release(dongle.held()[0]);
    // start_upgrade answers success, while the cancellation reaches the page as its single error
    // event.
    EXPECT_EQ(pending.get(), nullptr);
    ASSERT_EQ(app.payloads("upgrade://error").size(), 1u);
    EXPECT_EQ(app.payloads("upgrade://error")[0]["detail"], "cancelled before transfer");
    EXPECT_EQ(dongle.ends(7), 1u);
    // The dongle had already seen exactly one END when that error event was emitted.
    EXPECT_EQ(app.ends_at_error.load(), 1u);
    EXPECT_EQ(log.matching("starting firmware upgrade").size(), 1u);
}

}  // namespace
}  // namespace tovra_app_lib::firmware::testing
