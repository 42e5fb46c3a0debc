// start_upgrade through the command table against sessions of the in-process headset simulator
// and the HTTPS firmware host: the staged file's road to completion, the refusals, the cancel
// checkpoints, the frame limit and the faults of earlier preparations.
#include "tovra/protocol/upgrade.hpp"

#include <gtest/gtest.h>

#include "main/exit_guard.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/packet.hpp"
#include "upgrade_rig.hpp"

namespace tovra_app_lib::firmware::testing {
namespace {

namespace proto = tovra::protocol;
namespace vmu = tovra::protocol::vmu;
using Json = nlohmann::json;

const Json cancelled = {{"reason", "user_aborted"}, {"detail", "cancelled before transfer"}};

// Answers every question of the update with "yes" until it has ended.
void answer_questions(Fixture& f) {
    // payloads() returns every confirm event so far, so seen marks how many were already answered
    // and each question gets exactly one "proceed" reply.
    std::size_t seen = 0;
    // The 20ms limit makes this a poll: each pass answers any new questions, then checks again
    // whether the update task has finished or is absent.
    while (!f.task_ended(20ms)) {
        auto asked = f.app.payloads("upgrade://confirm");
        for (; seen < asked.size(); ++seen) {
            (void)f.call("confirm", {{"kind", asked[seen]["kind"]}, {"proceed", true}});
        }
    }
}

// A reply frame of the headset, written by the test instead of the simulator.
void headset_says(sim::Device& device, proto::GaiaPacket packet) {
    // The frame goes straight onto the simulator's link, bypassing its own handling; tests pair
    // this with ignore() so the reply written here is the only answer the headset gives.
    device.send_raw(proto::encode_bredr(packet, false));
}

// Before anything is staged, "file" is not a known branch. Once bytes are staged, the same branch
// id installs them without a single request to the HTTPS host.
TEST(StartUpgrade, TheStagedFileIsInstalledWithoutTheHostAndTheSessionComesBack) {
    Fixture f;
    f.connect();
    EXPECT_EQ(f.start("file"), err("unknown_branch", "file"));
    EXPECT_FALSE(f.active());

    const auto image = image_of(30'000);
    f.stage(image);
    // A null result only means the command accepted the start. The update then runs on its own
    // task, and answer_questions drives its confirm prompts.
    EXPECT_EQ(f.start("file"), nullptr);
    answer_questions(f);
    ASSERT_TRUE(f.task_ended());

    // The streamed errors()[0] is only evaluated when the expectation fails, which is exactly when
    // the vector is non-empty.
    EXPECT_TRUE(f.errors().empty()) << f.errors()[0];
    // Exactly one state event is expected, the final "completed"; progress is reported on its own
    // channel and should end at 100.
    ASSERT_EQ(f.app.payloads("upgrade://state").size(), 1u);
    EXPECT_EQ(f.app.payloads("upgrade://state")[0]["state"], "completed");
    EXPECT_EQ(f.app.payloads("upgrade://progress").back()["percent"], 100);
    // The simulator's upgrade store must hold the staged bytes exactly, so no chunk may be lost,
    // repeated or reordered.
    EXPECT_EQ(f.rig.device->upgrade_store().image, image);
    EXPECT_TRUE(f.host.request_lines().empty());
    const auto warned = f.rig.log.matching("installing a firmware file without a Tovra signature",
                                           "tovra_app_lib::commands");
    ASSERT_EQ(warned.size(), 1u);
    // The warning names the recorded headset by its Bluetooth name and gives the image size:
    // 30'000 here.
    EXPECT_EQ(warned[0].field("device"), "Tovra HQZ70.3");
    EXPECT_EQ(warned[0].field("bytes"), "30000");
    const auto started = f.rig.log.matching("starting firmware upgrade", "tovra_app_lib::commands");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field("branch"), "file");
    // The chunk comes from the max RX of 1000 that the Fixture constructor sets on the simulator,
    // passed through the same upgrade_chunk_size the code uses.
    EXPECT_EQ(started[0].field("chunk"), std::to_string(proto::upgrade_chunk_size(1000)));
    EXPECT_EQ(started[0].field("lease"), "true");
    // The link went back to the session after the headset's reboot; the file stays staged.
    EXPECT_TRUE(f.session_is(session::SessionStatus::Kind::Ready));
    // After completion the command reports no upgrade. Staging an empty argument object then
    // fails, yet the earlier file stays staged, as the lock check below shows.
    EXPECT_FALSE(f.active());
    EXPECT_EQ(f.call("stage_firmware_file", Json::object())["code"], "firmware_file_invalid");
    EXPECT_TRUE(f.rig.run([](AppState& s) -> rt::Task<bool> {
        auto g = co_await s.lock();
        co_return g->staged_firmware != nullptr;
    }(*f.app.state)));
}

// These refusals must come before any negotiation with the headset. The first block also shows
// they come before any request to the host.
TEST(StartUpgrade, RefusalsBeforeTheHeadsetIsAsked) {
    {
        Fixture f;
        f.serve(image_of(5000));
        // A running dongle update is asked about before anything else, the headset included.
        f.app.dongles->lock()->running = dongle::Running{{}, {}};
        EXPECT_EQ(f.start("stable"), err("upgrade_already_running", "dongle update"));
        EXPECT_FALSE(f.preparing());
        f.app.dongles->lock()->running.reset();
        // With the dongle idle, the next check is for a recorded device, and then for a supported
        // model name.
        EXPECT_EQ(f.start("stable"), err("no_device_connected"));
        f.record("Some Other Headphones");
        EXPECT_EQ(f.start("stable"), err("unsupported_model", "Some Other Headphones"));
        EXPECT_TRUE(f.host.request_lines().empty());
        EXPECT_FALSE(f.active());
    }
    {
        // The manifest, the branch, the image: each failure with its own detail.
        Fixture f;
        f.connect();
        // The key is set but no manifest is served yet. The dongle refusal must still come before
        // the host is contacted.
        f.source->key_der = f.host.public_key_der();
        f.app.dongles->lock()->running = dongle::Running{{}, {}};
        EXPECT_EQ(f.start("stable"), err("upgrade_already_running", "dongle update"));
        EXPECT_TRUE(f.host.request_lines().empty());
        f.app.dongles->lock()->running.reset();
        // A failed manifest fetch carries a "manifest:" prefix in its detail. The failed image
        // fetch below (no file served at the branch path yet) has no prefix.
        f.host.put_status(release_hqz703, "404");
        EXPECT_EQ(f.start("stable"),
                  err("firmware_download_failed", "manifest: http status 404 Not Found"));
        f.host.put(release_hqz703, manifest_with("stable", "3.5.0", "hqz703/stable.bin"));
        EXPECT_EQ(f.start("beta"), err("unknown_branch", "beta"));
        EXPECT_EQ(f.start("stable"), err("firmware_download_failed", "http status 404 Not Found"));
        // Content with a signature file that does not verify against the host's key is refused
        // before the headset is asked anything.
        f.host.put("/fw/hqz703/stable.bin", std::string(100, 'x'));
        f.host.put("/fw/hqz703/stable.bin.sig", std::string(512, 'y'));
        EXPECT_EQ(f.start("stable"),
                  err("firmware_download_failed", "signature verification failed"));
        // negotiated() looks for commands 0x000D and 0x000C; none of the download failures may
        // reach them.
        EXPECT_FALSE(f.negotiated());
        EXPECT_FALSE(f.active());
    }
    {
        // The headset is remembered but its session is gone: the image is fetched first.
        Fixture f;
        // A recorded headset with no installed session: the image is still downloaded once, and
        // only then is not_connected returned.
        f.record("Tovra HQZ70.3");
        f.serve(image_of(5000));
        EXPECT_EQ(f.start("stable"), err("not_connected"));
        EXPECT_EQ(f.host.requests("/fw/hqz703/stable.bin"), 1);
        EXPECT_FALSE(f.active());
    }
}

TEST(StartUpgrade, NegotiationAndLeaseFailures) {
    {
        Fixture f;
        f.connect();
        f.stage(image_of(5000));
        // The headset's status name is carried into the negotiation_failed detail, and the session
        // is handed back as Ready.
        f.rig.device->refuse(0x000D, proto::V3Status::incorrect_state);
        EXPECT_EQ(f.start("file"),
                  err("negotiation_failed", "the device rejected the command (incorrect_state)"));
        EXPECT_FALSE(f.active());
        EXPECT_TRUE(f.session_is(session::SessionStatus::Kind::Ready));
    }
    {
        // A max-RX reply too short to read.
        Fixture f;
        f.connect();
        f.stage(image_of(5000));
        // The simulator leaves 0x000C unanswered, so the reply the test writes once the command
        // has been seen is the only one.
        f.rig.device->ignore(0x000C);
        Call start(f.app, "start_upgrade", {{"branch_id", "file"}});
        ASSERT_TRUE(wait_until([&] {
            auto c = f.rig.device->received_commands();
            return std::find(c.begin(), c.end(), 0x000C) != c.end();
        }));
        // A two-byte payload, three short of the five bytes the reader needs, as the expected
        // detail spells out.
        headset_says(
            *f.rig.device,
            proto::v3_packet(proto::v3_command_id(0, proto::PacketType::response, 0x0C), {3, 0}));
        EXPECT_EQ(start.wait(), err("negotiation_failed",
                                    "protocol error: max rx: buffer too short: need 5, have 2"));
    }
    {
        // The link drops after the negotiation and the session is reconnecting when the lease is
        // asked for: the session's own refusal.
        Fixture f;
        f.connect();
        f.stage(image_of(5000));
        f.rig.device->ignore(0x000C);
        Call start(f.app, "start_upgrade", {{"branch_id", "file"}});
        ASSERT_TRUE(wait_until([&] {
            auto c = f.rig.device->received_commands();
            return std::find(c.begin(), c.end(), 0x000C) != c.end();
        }));
        {
            // The command waits at its second checkpoint until the link is down.
            StateHold hold(f.rig.runtime, *f.app.state);
            // A five-byte payload this time, so the max-RX negotiation succeeds and the command
            // moves on toward the lease.
            headset_says(*f.rig.device, proto::v3_packet(proto::v3_command_id(
                                                             0, proto::PacketType::response, 0x0C),
                                                         {3, 0, 0, 3, 0xE8}));
            // With connects hanging, the session stays Reconnecting instead of coming back Ready
            // before the hold is released.
            f.rig.device->set_connect_hangs(true);
            f.rig.device->drop_link();
            ASSERT_TRUE(f.session_is(session::SessionStatus::Kind::Reconnecting));
        }
        // Once the hold ends, the lease request meets a session that is not ready, and the
        // session's own refusal becomes the command's answer.
        EXPECT_EQ(start.wait(), err("session_not_ready"));
        EXPECT_FALSE(f.active());
        // Lets connects finish again before the fixture ends the session.
        f.rig.device->set_connect_hangs(false);
    }
}

// While the first start is still downloading, any second start is refused, whatever its branch,
// and the first one still completes.
TEST(StartUpgrade, ASecondStartWhileTheFirstPreparesIsRefusedAndTheFirstGoesOn) {
    Fixture f;
    f.connect();
    f.serve(image_of(20'000));
    // The host holds its answer, so the first start stays in preparation until hold(false) is
    // called.
    f.host.hold(true);
    Call first(f.app, "start_upgrade", {{"branch_id", "stable"}});
    ASSERT_TRUE(wait_until([&] { return !f.host.request_lines().empty(); }));
    EXPECT_EQ(f.start("stable"), err("upgrade_already_running"));
    EXPECT_EQ(f.start("file"), err("upgrade_already_running"));
    // While preparing, closing is refused and connect is turned away.
    EXPECT_TRUE(refuse_exit_if_upgrading(f.app, "close"));
    EXPECT_EQ(f.app.payloads("upgrade://close-blocked").size(), 1u);
    EXPECT_EQ(f.call("connect", {{"device_id", "aabbccddee02"}, {"device_name", "X"}}),
              err("upgrade_in_progress"));
    f.host.hold(false);
    // Releasing the host lets the first start finish, and it leaves an update task in the state.
    EXPECT_EQ(first.wait(), nullptr);
    EXPECT_TRUE(f.has_task());
    // And while the task runs.
    EXPECT_TRUE(refuse_exit_if_upgrading(f.app, "quit"));
    EXPECT_EQ(f.call("connect", {{"device_id", "aabbccddee02"}, {"device_name", "X"}}),
              err("upgrade_in_progress"));
    answer_questions(f);
    EXPECT_EQ(f.app.payloads("upgrade://state").back()["state"], "completed");
    // Once the update has completed, exit is no longer refused.
    EXPECT_FALSE(refuse_exit_if_upgrading(f.app, "close"));
}

TEST(StartUpgrade, AnAbortDuringTheDownloadEndsThePreparationQuietly) {
    Fixture f;
    f.connect();
    f.serve(image_of(20'000));
    f.host.hold(true);
    Call start(f.app, "start_upgrade", {{"branch_id", "stable"}});
    ASSERT_TRUE(wait_until([&] { return !f.host.request_lines().empty(); }));
    // The abort is answered at once, but start_upgrade stays unanswered until the held download
    // returns. It then answers null and reports the cancellation only as an error event.
    EXPECT_EQ(f.call("abort"), nullptr);
    EXPECT_FALSE(start.answered());
    f.host.hold(false);
    EXPECT_EQ(start.wait(), nullptr);
    EXPECT_EQ(f.errors(), std::vector<Json>{cancelled});
    EXPECT_FALSE(f.negotiated());
    EXPECT_FALSE(f.has_task());
    EXPECT_FALSE(f.active());
    EXPECT_EQ(f.rig.log.matching("firmware upgrade cancelled before transfer").size(), 1u);
}

TEST(StartUpgrade, AnAbortAfterTheLeaseGivesTheLinkBackAndLeavesNoTask) {
    Fixture f;
    auto config = upgrade_config();
    // The drain limit is longer than the pending request's own 60s timeout, so the lease can only
    // come from the test's reply, never from a timeout.
    config.lease_drain_timeout = 120s;
    f.connect(config);
    f.stage(image_of(5000));
    // A request of the page's that the headset leaves unanswered holds the session's drain, so
    // the lease is granted only when the test answers it.
    constexpr std::uint16_t other = proto::v3_command_id(0x10, proto::PacketType::command, 5);
    // This command is left unanswered so its request holds the session's drain open.
    f.rig.device->ignore(other);
    // Issues the request through the session's client as a page would; if there is no client, the
    // task just ends.
    auto pending = f.rig.runtime.spawn([](session::SessionManager& m) -> rt::Task<void> {
        auto client = co_await m.client();
        if (!client) co_return;
        session::RequestOptions o;
        o.timeout = 60s;
        (void)co_await client->request(proto::v3_packet(other), o);
    }(*f.app.sessions));
    // The request must be in flight at the headset before start_upgrade asks for the lease.
    ASSERT_TRUE(wait_until([&] {
        auto c = f.rig.device->received_commands();
        return std::find(c.begin(), c.end(), other) != c.end();
    }));
    Call start(f.app, "start_upgrade", {{"branch_id", "file"}});
    ASSERT_TRUE(f.session_is(session::SessionStatus::Kind::Leased));
    // The abort is asked while the session shows Leased and before the pending request gets its
    // reply.
    EXPECT_EQ(f.call("abort"), nullptr);
    // Answering the pending request lets the lease step go on. The command then meets the abort,
    // returns the link, and leaves no task behind.
    headset_says(*f.rig.device,
                 proto::v3_packet(proto::v3_command_id(0x10, proto::PacketType::response, 5)));
    EXPECT_EQ(start.wait(), nullptr);
    EXPECT_EQ(f.errors(), std::vector<Json>{cancelled});
    EXPECT_TRUE(f.session_is(session::SessionStatus::Kind::Ready));
    EXPECT_FALSE(f.has_task());
    EXPECT_FALSE(f.active());
    // An empty upgrade trace shows the simulator saw no upgrade traffic at all.
    const auto trace = f.rig.device->upgrade_trace();
    EXPECT_TRUE(trace.empty()) << trace[0];
    (void)f.rig.runtime.block_on(pending.join());
}

TEST(StartUpgrade, AHeadsetThatGoesOrChangesWhileTheDriverIsBuiltEndsWithTheLinkBack) {
    // then_recorded is the id written into the device record, or nullopt to clear the record.
    // event says whether a cancelled error event is expected.
    struct Case {
        const char* what;
        std::optional<std::string> then_recorded;
        bool event;
    };
    const Case cases[] = {
        {"disconnected", std::nullopt, false},
        {"another connected", "aabbccddee02", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.connect();
        f.stage(image_of(5000));
        // The headset stops reading: the command waits for its first answer while the test
        // changes the record (no abort is asked for).
        f.rig.device->stall_reads(true);
        // The start waits on the stalled headset, which keeps it in preparation while the record
        // is changed.
        Call start(f.app, "start_upgrade", {{"branch_id", "file"}});
        ASSERT_TRUE(wait_until([&] { return f.preparing(); }));
        {
            // The change is applied under the state lock and released at the end of this scope,
            // before reads resume.
            StateHold hold(f.rig.runtime, *f.app.state, [&](AppStateInner& s) {
                if (c.then_recorded) {
                    s.device->id = *c.then_recorded;
                } else {
                    s.device.reset();
                }
            });
        }
        // Once reads resume, the command meets the changed record at a later checkpoint and ends
        // with a null answer, not an error.
        f.rig.device->stall_reads(false);
        EXPECT_EQ(start.wait(), nullptr);
        // The start was logged before the change was noticed, yet the headset saw no upgrade
        // traffic.
        EXPECT_EQ(f.rig.log.matching("starting firmware upgrade").size(), 1u);
        EXPECT_TRUE(f.session_is(session::SessionStatus::Kind::Ready));
        EXPECT_FALSE(f.has_task());
        EXPECT_TRUE(f.rig.device->upgrade_trace().empty());
        // A different headset id is treated as a cancel and emits the event. A cleared record is
        // logged as abandoned and emits no error.
        if (c.event) {
            EXPECT_EQ(f.errors(), std::vector<Json>{cancelled});
        } else {
            EXPECT_TRUE(f.errors().empty());
            EXPECT_EQ(
                f.rig.log.matching("firmware upgrade preparation abandoned: device disconnected")
                    .size(),
                1u);
        }
    }
}

// A link that reports a frame limit, around the simulator's socket link.
class LimitedConnector final : public transport::Connector {
  public:
    // Only send and disconnect reach the inner transport. max_frame_len reports the given limit
    // (nullopt means none), and stream() offers no batch stream.
    LimitedConnector(std::shared_ptr<transport::Connector> inner, std::optional<std::size_t> limit)
        : inner_(std::move(inner)), limit_(limit) {}
    rt::Task<transport::Result<transport::Link>> connect(std::string id, bool post) override {
        auto link = co_await inner_->connect(std::move(id), post);
        // A failed connect result is passed through unwrapped.
        if (link) link->transport = std::make_shared<Limited>(std::move(link->transport), limit_);
        co_return link;
    }

  private:
    class Limited final : public transport::Transport {
      public:
        Limited(std::shared_ptr<transport::Transport> inner, std::optional<std::size_t> limit)
            : inner_(std::move(inner)), limit_(limit) {}
        rt::Task<transport::Result<>> send(std::span<const std::uint8_t> frame) override {
            co_return co_await inner_->send(frame);
        }
        rt::Task<transport::Result<>> disconnect() override {
            co_return co_await inner_->disconnect();
        }
        std::optional<std::size_t> max_frame_len() const override { return limit_; }
        std::shared_ptr<transport::BatchStream> stream() const override { return nullptr; }

      private:
        std::shared_ptr<transport::Transport> inner_;
        std::optional<std::size_t> limit_;
    };
    std::shared_ptr<transport::Connector> inner_;
    std::optional<std::size_t> limit_;
};

TEST(StartUpgrade, TheLinksFrameLimitBoundsTheChunkSize) {
    // Max RX 262 negotiates a chunk of 250, 162 one of 150.
    struct Case {
        // limit is the frame limit the link reports, max_rx is what the simulator negotiates, and
        // chunk is the expected value in the start log.
        std::optional<std::size_t> limit;
        std::uint32_t max_rx;
        std::uint32_t chunk;
    };
    // By these rows, a limit L above 13 caps the chunk at L minus 13: 14 gives 1 and 200 gives
    // 187. With max RX 162 the smaller 150 wins. A limit of 13, or no limit, leaves the max-RX
    // chunk of 250.
    const Case cases[] = {
        {std::nullopt, 262, 250}, {13, 262, 250}, {14, 262, 1}, {200, 262, 187}, {200, 162, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "limit " << c.limit.value_or(0) << " max rx " << c.max_rx);
        Fixture f;
        // Max RX must be set before the session connects and negotiates.
        f.rig.device->set_max_rx(c.max_rx);
        auto connector = std::make_shared<LimitedConnector>(f.rig.connector, c.limit);
        auto link = f.rig.run(connector->connect(device_id, false));
        ASSERT_TRUE(link);
        // The session is built by hand so that it, and any reconnect, goes through the limited
        // connector.
        auto h =
            session::spawn_session(f.rig.runtime, session::NEXT_SESSION_ID.fetch_add(1), device_id,
                                   "Tovra HQZ70.3", std::move(*link), connector, upgrade_config());
        ASSERT_TRUE(f.rig.wait_status(h, session::SessionStatus::Kind::Ready));
        f.status = h.status;
        (void)f.rig.run(f.app.sessions->install(std::move(h)));
        f.record("Tovra HQZ70.3");
        // A question the headset asks at once keeps the update where the test can stop it.
        sim::UpgradeScript script;
        // The same warning later surfaces as a battery_low question. Left unanswered here, it
        // keeps the update open until the abort.
        script.warnings = {0x21};
        f.rig.device->set_upgrade(script);
        f.stage(image_of(3000));
        EXPECT_EQ(f.start("file"), nullptr);
        const auto started = f.rig.log.matching("starting firmware upgrade");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].field("chunk"), std::to_string(c.chunk));
        EXPECT_EQ(f.call("abort"), nullptr);
        EXPECT_TRUE(f.task_ended());
    }
}

TEST(StartUpgrade, APreparationThatFailsWhileTheStateIsHeldStillEnds) {
    Fixture f;
    f.connect();
    f.host.put(release_hqz703, manifest_with("stable", "3.5.0", "hqz703/stable.bin"));
    f.host.hold(true);
    Call start(f.app, "start_upgrade", {{"branch_id", "beta"}});
    ASSERT_TRUE(wait_until([&] { return !f.host.request_lines().empty(); }));
    {
        // Another task holds the state at the instant the preparation fails.
        StateHold hold(f.rig.runtime, *f.app.state);
        // The hold is taken before the host is released, so the failing preparation must clean up
        // while another task owns the state. The refusal is still answered inside the hold.
        f.host.hold(false);
        EXPECT_EQ(start.wait(), err("unknown_branch", "beta"));
    }
    // The command reports active until the hold is gone, so the wait_until is needed.
    EXPECT_TRUE(wait_until([&] { return !f.active(); }));
    EXPECT_FALSE(refuse_exit_if_upgrading(f.app, "close"));
    // A new start on the staged file completes, so the failed preparation left nothing behind that
    // would refuse it.
    f.stage(image_of(5000));
    EXPECT_EQ(f.start("file"), nullptr);
    answer_questions(f);
    EXPECT_EQ(f.app.payloads("upgrade://state").back()["state"], "completed");
}

// A session whose link to the headset is paced, so a transfer lasts while the test acts.
class PacedConnector final : public transport::Connector {
  public:
    // Each connect makes a new throttle, attaches its device end to the simulator and builds the
    // socket link on its host end. Throttles are kept under mutex_ so they last as long as the
    // connector.
    PacedConnector(rt::Runtime& runtime, std::shared_ptr<sim::Device> device)
        : runtime_(runtime), device_(std::move(device)) {}
    rt::Task<transport::Result<transport::Link>> connect(std::string, bool) override {
        auto throttle = std::make_shared<sim::Throttle>(40'000, 0us);
        device_->attach(throttle->take_device_fd());
        auto link = session::testing::socket_link(runtime_, throttle->take_host_fd());
        std::lock_guard lock(mutex_);
        throttles_.push_back(std::move(throttle));
        co_return link;
    }

  private:
    rt::Runtime& runtime_;
    std::shared_ptr<sim::Device> device_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<sim::Throttle>> throttles_;
};

TEST(StartUpgrade, AnAbortReachesTheNextUpdateAfterOneFailedWithAQuestionOpen) {
    Fixture f;
    auto connector = std::make_shared<PacedConnector>(f.rig.runtime, f.rig.device);
    auto link = f.rig.run(connector->connect(device_id, false));
    ASSERT_TRUE(link);
    auto h = session::spawn_session(f.rig.runtime, session::NEXT_SESSION_ID.fetch_add(1), device_id,
                                    "Tovra HQZ70.3", std::move(*link), connector, upgrade_config());
    ASSERT_TRUE(f.rig.wait_status(h, session::SessionStatus::Kind::Ready));
    f.status = h.status;
    (void)f.rig.run(f.app.sessions->install(std::move(h)));
    f.record("Tovra HQZ70.3");

    // A: the headset warns of a low battery, then fails while the page is asked.
    sim::UpgradeScript script;
    // A: the warning leaves a question open, and the injected error then ends the update before
    // the page answers it.
    script.warnings = {0x21};
    f.rig.device->set_upgrade(script);
    f.stage(image_of(4000));
    EXPECT_EQ(f.start("file"), nullptr);
    ASSERT_TRUE(wait_until([&] { return !f.app.payloads("upgrade://confirm").empty(); }));
    EXPECT_EQ(f.app.payloads("upgrade://confirm")[0]["kind"], "battery_low");
    // The error bytes {0x00, 0x30} are reported as the detail "0x0030" with reason device_error.
    headset_says(
        *f.rig.device,
        proto::v3_packet(vmu::UPGRADE_DATA_NOTIFICATION,
                         vmu::VmuPacket{vmu::opcode::ERROR_WARN_IND, {0x00, 0x30}}.encode()));
    ASSERT_TRUE(f.task_ended());
    ASSERT_EQ(f.errors().size(), 1u);
    EXPECT_EQ(f.errors()[0], (Json{{"reason", "device_error"}, {"detail", "0x0030"}}));
    ASSERT_TRUE(f.session_is(session::SessionStatus::Kind::Ready));

    // B: a large image on the paced link; the abort during its transfer stops B itself.
    f.rig.device->set_upgrade(sim::UpgradeScript{});
    // A different seed gives different bytes from A's image, and the size keeps the paced transfer
    // running while the abort is asked.
    f.stage(image_of(400'000, 9));
    EXPECT_EQ(f.start("file"), nullptr);
    // The abort is asked only after the simulator logs this line for B.
    ASSERT_TRUE(f.rig.device->wait_upgrade_line("rx 0x04", 30'000));
    EXPECT_EQ(f.call("abort"), nullptr);
    ASSERT_TRUE(f.task_ended());
    EXPECT_TRUE(f.rig.device->wait_upgrade_line("rx 0x07", 10'000));
    // The second error belongs to B. No state event was emitted, since neither update completed.
    ASSERT_EQ(f.errors().size(), 2u);
    EXPECT_EQ(f.errors()[1]["reason"], "user_aborted");
    EXPECT_TRUE(f.app.payloads("upgrade://state").empty());
}

TEST(StartUpgrade, AnExceptionInTheUpdateTaskIsReportedAsInternal) {
    Fixture f;
    f.connect();
    f.stage(image_of(20'000));
    // The first progress event throws inside the update task. The fault is reported as an internal
    // error with the exception's message, and the session is still handed back as Ready.
    f.app.throw_once_on("upgrade://progress");
    EXPECT_EQ(f.start("file"), nullptr);
    ASSERT_TRUE(f.task_ended());
    EXPECT_EQ(f.errors(),
              std::vector<Json>{(Json{{"reason", "internal"}, {"detail", "injected fault"}})});
    EXPECT_FALSE(f.active());
    EXPECT_TRUE(f.session_is(session::SessionStatus::Kind::Ready));
    EXPECT_EQ(f.rig.log.matching("firmware upgrade task ended abnormally").size(), 1u);
}

}  // namespace
}  // namespace tovra_app_lib::firmware::testing
