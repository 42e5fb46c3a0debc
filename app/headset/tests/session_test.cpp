// The session actor against the headset simulator over real sockets: handshake, traffic,
// liveness, loss and reconnection, leases and closing.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "headset/session/handshake.hpp"
#include "headset/session/lease.hpp"
#include "headset/session/reconnect.hpp"
#include "headset/session/writer.hpp"
#include "session_rig.hpp"
#include "tovra/protocol/frame.hpp"
#include "tovra/protocol/requests.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::session::testing {
namespace {

namespace proto = tovra::protocol;
namespace c = tovra::protocol::command;
using SK = SessionStatus::Kind;
using K = SessionError::Kind;
using tovra::test_support::wait_until;

// A profile with four feature entries, two battery types, a current mode and only built-in
// presets, which gives the handshake the fixed request list the first test spells out.
sim::Profile handshake_profile() {
    auto p = sim::Profile::hqz703();
    p.features = {{5, 1}, {8, 1}, {13, 1}, {31, 2}};
    p.battery_types = {0, 1};
    p.current_mode = 2;
    p.presets = {0, 1, 2};  // no user set: no follow-up band reads
    return p;
}

// Default request options; individual tests change origin, timeout, klass or expect_drop.
RequestOptions user() {
    return RequestOptions{};
}

// ---------------------------------------------------------------------------------------------
// Handshake

TEST(SessionHandshake, SendsExactlyTheHandshakeRequestsInOrderAndBecomesReady) {
    Rig rig(handshake_profile());
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // The handshake's full request order. REGISTER_NOTIFICATION appears once per profile feature
    // entry, four times.
    std::vector<std::uint16_t> expected{proto::LEGACY_GET_API_VERSION,
                                        c::GET_SUPPORTED_FEATURES,
                                        c::GET_APPLICATION_VERSION,
                                        c::GET_SERIAL_NUMBER,
                                        c::GET_VARIANT,
                                        c::GET_SUPPORTED_BATTERIES,
                                        c::GET_BATTERY_LEVELS,
                                        c::REGISTER_NOTIFICATION,
                                        c::REGISTER_NOTIFICATION,
                                        c::REGISTER_NOTIFICATION,
                                        c::REGISTER_NOTIFICATION,
                                        c::GET_AC_STATE,
                                        c::GET_MODES_COUNT,
                                        c::GET_CURRENT_MODE,
                                        c::GET_LEAKTHROUGH_GAIN_CONFIGURATION,
                                        c::GET_LEAKTHROUGH_GAIN_STEP,
                                        c::GET_EQ_STATE,
                                        c::GET_AVAILABLE_PRESETS,
                                        c::GET_EQ_SET,
                                        c::GET_USER_SET_NUMBER_OF_BANDS,
                                        c::GET_PROMPT_VOLUME,
                                        c::BROADCAST_GET_STATE};
    // received_commands lists command ids in arrival order, so an extra, missing or reordered
    // request fails here.
    EXPECT_EQ(rig.device->received_commands(), expected);
    auto rx = rig.device->received();
    // Payloads that matter: battery types, the notification features, the AC feature.
    EXPECT_EQ(rx[6].packet.payload, (std::vector<std::uint8_t>{0, 1}));
    std::vector<std::uint8_t> registered;
    // Indices 7 to 10 are the four registrations; each payload's first byte matches one profile
    // feature id, in profile order.
    for (int i = 7; i < 11; ++i) {
        registered.push_back(rx[i].packet.payload.at(0));
    }
    EXPECT_EQ(registered, (std::vector<std::uint8_t>{5, 8, 13, 31}));
    // Index 11 is GET_AC_STATE.
    EXPECT_EQ(rx[11].packet.payload, (std::vector<std::uint8_t>{1}));

    auto snap = h.snapshot.borrow();
    EXPECT_EQ(snap->model, tovra::device::Model::Hqz703);
    EXPECT_EQ(snap->state.info.firmware_version, "3.4.0");
    EXPECT_EQ(snap->state.anc.leakthrough_step, 3);
    // The snapshot carries the id the handle was spawned with.
    EXPECT_EQ(snap->session_id, h.id);
    rig.close(std::move(h));
}

// With one feature per page and no end of pages, the session asks at most sixteen pages: one
// GET_SUPPORTED_FEATURES and fifteen GET_SUPPORTED_FEATURES_NEXT. Every reply is also delivered in
// two parts.
TEST(SessionHandshake, EndlessFeaturePagesStopAtSixteenAndSplitRepliesStillParse) {
    auto p = handshake_profile();
    p.features = {{5, 1}};
    p.features_per_page = 1;
    p.endless_pages = true;
    Rig rig(p);
    rig.device->split_replies_at(3);  // every reply arrives in two parts
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto cmds = rig.device->received_commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), c::GET_SUPPORTED_FEATURES), 1);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), c::GET_SUPPORTED_FEATURES_NEXT), 15);
    // The preset list is still read after the page limit, so the handshake carried on past the
    // unfinished paging.
    EXPECT_EQ(h.snapshot.borrow()->state.eq.presets, (std::vector<std::uint8_t>{0, 1, 2}));
    rig.close(std::move(h));
}

// A firmware version below the model's minimum ends the handshake after the identity reads: the
// last request is GET_BATTERY_LEVELS, nothing is registered, and the snapshot shows a blocked
// firmware gate while the status is still Ready.
TEST(SessionHandshake, GatedHeadsetStopsAfterIdentity) {
    auto p = handshake_profile();
    p.app_version = "3.1.0";  // below the HQZ70.3 minimum
    Rig rig(p);
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto cmds = rig.device->received_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), c::GET_BATTERY_LEVELS);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), c::REGISTER_NOTIFICATION), 0);
    ASSERT_TRUE(h.snapshot.borrow()->firmware_gate);
    EXPECT_TRUE(h.snapshot.borrow()->firmware_gate->blocked);
    rig.close(std::move(h));
}

TEST(SessionHandshake, SilentLegacyRequestIsSoftOnDirectLinksAndFatalBehindADongle) {
    {
        Rig rig(handshake_profile());
        // Leaves the legacy API version request unanswered.
        rig.device->ignore(proto::LEGACY_GET_API_VERSION);
        auto h = rig.spawn();
        EXPECT_TRUE(rig.wait_status(h, SK::Ready));
        auto silent = rig.log.matching("request timed out");
        ASSERT_EQ(silent.size(), 1u);
        // On a direct link the timeout is logged with silent=false and the handshake goes on to
        // Ready.
        EXPECT_EQ(silent[0].field("silent"), "false");
        rig.close(std::move(h));
    }
    {
        Rig rig(handshake_profile());
        rig.device->ignore(proto::LEGACY_GET_API_VERSION);
        auto config = fast_config();
        // The same silence behind a dongle is fatal to the handshake.
        config.via_dongle = true;
        auto h = rig.spawn(config, "dongle:1");
        EXPECT_TRUE(rig.wait_for(h, [](const SessionStatus& s) {
            return s == SessionStatus::lost("handshake_failed");
        }));
        // A handshake failure never reconnects.
        EXPECT_EQ(rig.device->links_attached(), 1u);
    }
}

TEST(SessionHandshake, DongleRouteDropsPacketsUntilTheLegacyAcknowledgement) {
    // A notification the device sends ahead of its legacy acknowledgement; the test expects it to
    // set the charging state when it is applied.
    auto charger =
        proto::v3_packet(proto::v3_command_id(0, proto::PacketType::notification, 0), {1});
    for (bool dongle : {false, true}) {
        Rig rig(handshake_profile());
        rig.device->before_legacy_answer({charger});
        auto config = fast_config();
        config.via_dongle = dongle;
        auto h = rig.spawn(config, dongle ? "dongle:1" : "00:11:22:33:44:aa");
        ASSERT_TRUE(rig.wait_status(h, SK::Ready)) << dongle;
        // The notification came first: applied on a direct link, discarded behind a dongle.
        EXPECT_EQ(h.snapshot.borrow()->state.info.charging.has_value(), !dongle);
        rig.close(std::move(h));
    }
}

TEST(SessionHandshake, UnreadableFeaturePageFailsTheSession) {
    Rig rig(handshake_profile());
    // A refused feature read cannot be skipped, so the handshake fails and the session ends as
    // lost.
    rig.device->refuse(c::GET_SUPPORTED_FEATURES, proto::V3Status::incorrect_state);
    auto h = rig.spawn();
    EXPECT_TRUE(rig.wait_for(
        h, [](const SessionStatus& s) { return s == SessionStatus::lost("handshake_failed"); }));
}

TEST(SessionHandshake, AFeaturePageThatDoesNotDecodeFailsTheSession) {
    struct Case {
        std::vector<std::uint8_t> page;
        std::string error;
    };
    for (const auto& k : std::vector<Case>{
             // an id without its version
             {{0, 5, 1, 8},
              "supported features: malformed message: supported features: dangling feature id"},
             {{}, "supported features: buffer too short: need 1, have 0"},  // not even the flag
         }) {
        auto profile = handshake_profile();
        // The device answers the feature request with exactly these bytes.
        profile.features_reply = k.page;
        Rig rig(profile);
        auto h = rig.spawn();
        EXPECT_TRUE(rig.wait_for(h, [](const SessionStatus& s) {
            return s == SessionStatus::lost("handshake_failed");
        }));
        const auto failed = rig.log.matching("handshake failed");
        ASSERT_EQ(failed.size(), 1u);
        // The logged error contains the decoder's message for the bad page.
        EXPECT_NE(failed[0].field("error").value_or("").find(k.error), std::string::npos)
            << failed[0].field("error").value_or("");
        // Nothing is asked after the unreadable page.
        EXPECT_EQ(
            rig.device->received_commands(),
            (std::vector<std::uint16_t>{proto::LEGACY_GET_API_VERSION, c::GET_SUPPORTED_FEATURES}));
    }
}

// ---------------------------------------------------------------------------------------------
// Requests, writer and liveness

rt::Task<ReplyResult> ask(GaiaClient client, proto::GaiaPacket packet, RequestOptions options) {
    // Wraps the client's request in a task so it can be spawned; the client and packet are taken
    // by value, so the task owns them for its whole run.
    co_return co_await client.request(std::move(packet), options);
}

rt::Task<Done> reset_task(GaiaClient client, proto::GaiaPacket packet) {
    co_return co_await client.reset(std::move(packet));
}

// Starts a request on the runtime without waiting for it.
rt::JoinHandle<ReplyResult> start(Rig& rig, const SessionHandle& h, proto::GaiaPacket packet,
                                  RequestOptions options = user()) {
    // Spawns the request and returns its join handle, so several requests can be in flight while
    // the test goes on.
    return rig.runtime.spawn(ask(h.client(), std::move(packet), options));
}

// Hands a request to the session and answers the receiver of its reply: once this returns, the
// command is queued ahead of anything the test sends next.
rt::Task<rt::oneshot::Receiver<ReplyResult>> submit(CmdSender cmd, proto::GaiaPacket packet,
                                                    RequestOptions options = user()) {
    // request_command splits the command from its reply receiver, so the test can wait for the
    // command to be queued without waiting for the reply.
    QueuedRequest queued = request_command(std::move(packet), options);
    (void)co_await cmd.send(std::move(queued.command));
    co_return std::move(queued.reply);
}

// Ends once the session has handled every command sent before it: a lease send without a lease
// is refused at once and changes nothing.
rt::Task<void> commands_handled(CmdSender cmd) {
    auto channel = rt::oneshot::channel<transport::Result<>>();
    auto rx = std::move(channel.second);
    // A send for lease generation 0 with no bytes, refused by a session that holds no lease; only
    // the reply's arrival matters, not its content.
    Cmd command = lease_send_cmd(0, {}, std::move(channel.first));
    (void)co_await cmd.send(std::move(command));
    (void)co_await rx.recv();
}

template <class T>
bool failed_with(const std::expected<T, SessionError>& r, SessionError::Kind k) {
    return !r.has_value() && r.error().is(k);
}

// Through the results of joins and block_on.
template <class T>
bool failed_with(const std::expected<T, rt::JoinError>& r, SessionError::Kind k) {
    // A join or block_on that failed in itself counts as not failing with k.
    return r.has_value() && failed_with(*r, k);
}

TEST(SessionWriter, DurationTextsAndAStalledSendFailsOnceAndDropsWhatFollows) {
    // Durations render in the largest whole unit, as shown by 22s staying in seconds and 250ms in
    // milliseconds.
    EXPECT_EQ(debug_duration(5s), "5s");
    EXPECT_EQ(debug_duration(22s), "22s");
    EXPECT_EQ(debug_duration(250ms), "250ms");

    Rig rig;  // logging and signal set-up
    auto& runtime = rig.runtime;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds),
              0);  // fds[1] is never read
    auto link = socket_link(runtime, fds[0]);
    auto jobs = rt::mpsc::unbounded_channel<WriteJob>();
    auto failures = rt::mpsc::unbounded_channel<WriterFailed>();
    // Generation 7 is a label that the failure report must carry back; the limit per write is 100
    // ms.
    auto writer =
        spawn_writer(runtime, 100ms, std::move(jobs.second), link.transport, failures.first, 7);
    auto big = rt::oneshot::channel<transport::Result<>>();
    auto behind = rt::oneshot::channel<transport::Result<>>();
    // 8 MiB to a peer that never reads, so the write cannot finish and the 100 ms limit cuts it.
    ASSERT_TRUE(jobs.first.send(WriteJob{transport::Bytes(8 << 20, 0x55), std::move(big.first)}));
    ASSERT_TRUE(jobs.first.send(WriteJob{transport::Bytes{1, 2, 3}, std::move(behind.first)}));

    // The stalled job is answered with the timeout error.
    auto first = big.second.blocking_recv();
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->has_value());
    EXPECT_EQ(first->error().message(), "send failed: write did not complete within 100ms");
    // One WriterFailed report, tagged with the writer's generation.
    auto report = failures.second.blocking_recv();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->error, "send failed: write did not complete within 100ms");
    EXPECT_EQ(report->generation, 7u);
    EXPECT_FALSE(behind.second.blocking_recv().has_value());  // dropped unsent: its reply closed
    EXPECT_FALSE(failures.second.try_recv().has_value());     // reported once
    // The writer task ends after its failure, so the join returns.
    runtime.block_on(writer.join());
    ::close(fds[1]);
}

// A link whose every send takes `each`; an empty frame's send never ends.
class PacedLink final : public transport::Transport {
  public:
    explicit PacedLink(rt::Duration each) : each_(each) {}
    rt::Task<transport::Result<>> send(std::span<const std::uint8_t> frame) override {
        // An empty frame sleeps for an hour, which the writer's limit has to cut.
        const rt::Duration takes = frame.empty() ? rt::Duration(std::chrono::hours(1)) : each_;
        co_await rt::sleep(takes);
        co_return transport::Result<>();
    }
    rt::Task<transport::Result<>> disconnect() override { co_return transport::Result<>(); }
    // No frame length limit and no batch stream, so the writer uses plain send calls.
    std::optional<std::size_t> max_frame_len() const override { return std::nullopt; }
    std::shared_ptr<transport::BatchStream> stream() const override { return nullptr; }

  private:
    rt::Duration each_;
};

TEST(SessionWriter, TheLimitHoldsPerSendThroughARunLongerThanItAndStillCutsAStallAfterIt) {
    Rig rig;
    auto& runtime = rig.runtime;
    auto jobs = rt::mpsc::unbounded_channel<WriteJob>();
    auto failures = rt::mpsc::unbounded_channel<WriterFailed>();
    // Forty sends of 25 ms back to back last twice the limit; none comes near it alone.
    auto writer = spawn_writer(runtime, 500ms, std::move(jobs.second),
                               std::make_shared<PacedLink>(25ms), failures.first, 3);
    std::vector<rt::oneshot::Receiver<transport::Result<>>> replies;
    // All forty jobs are queued before any finishes, so they run back to back for 40 × 25 ms = 1
    // s, twice the 500 ms limit.
    for (int i = 0; i < 40; ++i) {
        auto reply = rt::oneshot::channel<transport::Result<>>();
        ASSERT_TRUE(jobs.first.send(WriteJob{transport::Bytes{1}, std::move(reply.first)}));
        replies.push_back(std::move(reply.second));
    }
    // Every send succeeds, so the limit is measured per send and not over the run.
    for (auto& reply : replies) {
        auto got = reply.blocking_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->has_value()) << got->error().message();
    }
    auto stalled = rt::oneshot::channel<transport::Result<>>();
    // The empty frame stalls in PacedLink, and the writer cuts it at 500 ms.
    ASSERT_TRUE(jobs.first.send(WriteJob{transport::Bytes{}, std::move(stalled.first)}));
    auto cut = stalled.second.blocking_recv();
    ASSERT_TRUE(cut.has_value());
    ASSERT_FALSE(cut->has_value());
    EXPECT_EQ(cut->error().message(), "send failed: write did not complete within 500ms");
    auto report = failures.second.blocking_recv();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->generation, 3u);
    auto ended = runtime.block_on(writer.join());  // it ends with the failure it reported
    ASSERT_TRUE(ended.has_value());
    // The writer's task returned normally after reporting the failure.
    EXPECT_TRUE(ended->has_value());
}

TEST(SessionLoop, StalledWriteIsALinkLossWithWriteFailed) {
    Rig rig(handshake_profile());
    auto config = fast_config();
    // The write limit is 5 s, and each request gets 20 s, so the write failure rather than a
    // request timeout ends the link.
    config.write_timeout = 5s;
    auto h = rig.spawn(config);
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // The device stops reading, so four 65000-byte writes fill the socket and the writer stalls.
    rig.device->stall_reads(true);
    std::vector<rt::JoinHandle<ReplyResult>> pending;
    for (int i = 0; i < 4; ++i) {
        auto o = user();
        o.timeout = 20s;
        pending.push_back(
            start(rig, h, proto::v3_packet(c::SET_NAME, std::vector<std::uint8_t>(65000, 'x')), o));
    }
    ASSERT_TRUE(
        wait_until([&] { return !rig.log.matching("write to the headset failed").empty(); }, 10s));
    auto failed = rig.log.matching("write to the headset failed");
    // The logged failure names the configured 5 s limit.
    EXPECT_EQ(failed[0].field("error"), "send failed: write did not complete within 5s");
    // The loss is logged just after the failed write.
    ASSERT_TRUE(
        wait_until([&] { return !rig.log.matching("link to the headset lost").empty(); }, 10s));
    auto lost = rig.log.matching("link to the headset lost");
    ASSERT_EQ(lost.size(), 1u);
    // One loss, with reason write_failed.
    EXPECT_EQ(lost[0].field("reason"), "write_failed");
    for (auto& p : pending) {
        // Every pending request is answered LinkLost with the loss.
        EXPECT_TRUE(failed_with(rig.runtime.block_on(p.join()), K::LinkLost));
    }
    rig.device->stall_reads(false);
    // Once reads resume, the session reconnects and reaches Ready again.
    EXPECT_TRUE(rig.wait_status(h, SK::Ready));
    rig.close(std::move(h));
}

TEST(SessionLoop, ReaderEndAndWriterFailureOfOneLinkCountOnce) {
    Rig rig(handshake_profile());
    auto config = fast_config();
    config.write_timeout = 2s;
    auto h = rig.spawn(config);
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    rig.device->stall_reads(true);
    auto o = user();
    o.timeout = 20s;
    std::vector<rt::JoinHandle<ReplyResult>> pending;
    for (int i = 0; i < 4; ++i) {
        pending.push_back(
            start(rig, h, proto::v3_packet(c::SET_NAME, std::vector<std::uint8_t>(65000, 'y')), o));
    }
    // Waits until a send is actually blocked in the kernel before the link drops, so both the
    // reader's end and the writer's failure happen on the same link.
    ASSERT_TRUE(wait_until([&] { return rig.connector->send_stuck(); }));
    rig.device->drop_link();  // the read side ends and the stuck send fails
    rig.device->stall_reads(false);
    // A second link shows the reconnect happened.
    ASSERT_TRUE(wait_until([&] { return rig.device->links_attached() == 2; }));
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // A late report of the old link must not matter. Once the old link is gone its writer is too,
    // so a report it made is queued, and the session takes reports ahead of commands.
    ASSERT_TRUE(wait_until([&] { return rig.connector->links_alive() == 1; }));
    // Every queued writer report has been handled by the time this returns.
    rig.run(commands_handled(h.cmd));
    // The reader's end and the writer's failure were counted as one loss.
    EXPECT_EQ(rig.log.matching("link to the headset lost").size(), 1u);
    EXPECT_TRUE(h.status.borrow().is(SK::Ready));
    EXPECT_EQ(rig.device->links_attached(), 2u);
    rig.close(std::move(h));
}

TEST(SessionLoop, SilentHeadsetGetsOneProbeThenIsUnresponsive) {
    Rig rig(handshake_profile());
    auto config = fast_config();
    // Short timeouts make the silent request and the probe that follows it each time out in 200
    // ms.
    config.request_timeout = 200ms;
    auto h = rig.spawn(config);
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // Clears earlier traffic, so the command list starts with this test's request.
    rig.device->clear_received();
    rig.device->set_silent(true);
    auto cl = h.client();
    // The user request times out; the session then sends one probe before declaring the link lost.
    auto r = rig.run(cl.request(proto::v3_packet(c::GET_EQ_SET), user()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(K::Timeout));
    ASSERT_TRUE(wait_until([&] { return !rig.log.matching("link to the headset lost").empty(); }));
    EXPECT_EQ(rig.log.matching("link to the headset lost")[0].field("reason"), "unresponsive");
    auto cmds = rig.device->received_commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], c::GET_EQ_SET);
    // GET_APPLICATION_VERSION is the probe.
    EXPECT_EQ(cmds[1], c::GET_APPLICATION_VERSION);  // the probe, once
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), c::GET_APPLICATION_VERSION), 1);
    auto timeouts = rig.log.matching("request timed out");
    // Two timeouts are logged: the user request, then the probe with origin Probe.
    ASSERT_EQ(timeouts.size(), 2u);
    EXPECT_EQ(timeouts[1].field("origin"), "Probe");
    rig.device->set_silent(false);
    // When the device answers again, the session reconnects to Ready.
    EXPECT_TRUE(rig.wait_status(h, SK::Ready));
    rig.close(std::move(h));
}

TEST(SessionLoop, UserRequestsWaitForReadyAndRejectionsReachTheInterfaceOnlyForUsers) {
    Rig rig(handshake_profile());
    rig.device->ignore(proto::LEGACY_GET_API_VERSION);  // keeps the handshake going for a while
    auto h = rig.spawn();
    auto cl = h.client();
    // A user request made during the handshake fails at once with NotReady.
    auto early = rig.run(cl.request(proto::v3_packet(c::GET_EQ_SET), user()));
    ASSERT_FALSE(early.has_value());
    EXPECT_TRUE(early.error().is(K::NotReady));
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));

    // Subscribes before the refusals, so any CommandRejected update the two requests cause is
    // seen.
    auto updates = h.updates.subscribe();
    rig.device->refuse(c::SET_MULTIPOINT, proto::V3Status::invalid_parameter);
    auto internal = user();
    internal.origin = Origin::Internal;
    // An internal request gets the rejection error back, but the interface is not told.
    auto hidden = rig.run(cl.request(proto::set_multipoint_req(true), internal));
    ASSERT_FALSE(hidden.has_value());
    EXPECT_EQ(hidden.error().message(), "the device rejected the command (invalid_parameter)");
    auto shown = rig.run(cl.request(proto::set_multipoint_req(true), user()));
    ASSERT_FALSE(shown.has_value());
    int rejected = 0;
    while (auto u = updates.try_recv()) {
        rejected += std::holds_alternative<tovra::device::DeviceUpdate::CommandRejected>(u->value);
    }
    // Only the user request produced a CommandRejected update.
    EXPECT_EQ(rejected, 1);
    rig.close(std::move(h));
}

TEST(SessionLoop, LivePollingPollsStatisticsAndStopsWhenOff) {
    Rig rig(sim::Profile::hqz703());
    auto config = fast_config();
    // Keepalives every three poll periods, 300 ms with fast_config.
    config.keepalive_interval = 3 * config.live_poll_interval;
    auto h = rig.spawn(config);
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto cl = h.client();
    rig.device->clear_received();
    ASSERT_TRUE(rig.run(cl.send_cmd(Cmd{cmd::SetLivePolling{true}})));
    // The streaming state fills in once a statistics poll has been answered.
    ASSERT_TRUE(wait_until([&] { return h.snapshot.borrow()->state.streaming.has_value(); }));
    EXPECT_TRUE(h.snapshot.borrow()->live_polling);
    ASSERT_TRUE(rig.run(cl.send_cmd(Cmd{cmd::SetLivePolling{false}})));
    ASSERT_TRUE(wait_until([&] { return !h.snapshot.borrow()->live_polling; }));
    // A poll written before the stop reaches the headset ahead of this request.
    ASSERT_TRUE(rig.run(cl.request(proto::v3_packet(c::GET_EQ_SET), user())).has_value());
    auto count = [&](std::uint16_t command) {
        auto cmds = rig.device->received_commands();
        return std::count(cmds.begin(), cmds.end(), command);
    };
    auto polls = count(c::GET_ALL_STATISTICS_IN_CATEGORY);
    EXPECT_GE(polls, 1);
    // Two keepalives on, the session's own timers have run at least three poll periods past the
    // stop; a poll still due would have been written by then, at the latest with the second
    // keepalive, and the request after it comes back behind it.
    auto keepalives = count(c::GET_BATTERY_LEVELS);
    // Waits for two more keepalives past the stop.
    ASSERT_TRUE(wait_until([&] { return count(c::GET_BATTERY_LEVELS) >= keepalives + 2; }));
    ASSERT_TRUE(rig.run(cl.request(proto::v3_packet(c::GET_EQ_SET), user())).has_value());
    // No poll was sent after the stop.
    EXPECT_EQ(count(c::GET_ALL_STATISTICS_IN_CATEGORY), polls);
    rig.close(std::move(h));
}

// ---------------------------------------------------------------------------------------------
// Loss and reconnection

TEST(SessionReconnect, DropReconnectsAndHandshakesAgain) {
    Rig rig(handshake_profile());
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // The snapshot before the drop, compared afterwards to show that a new handshake replaced it.
    auto before = h.snapshot.borrow();
    rig.device->drop_link();
    ASSERT_TRUE(wait_until([&] { return rig.device->links_attached() == 2; }));
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto trail = rig.status_trail();
    std::vector<std::string> expected{"Ready", "Reconnecting", "Handshaking", "Ready"};
    ASSERT_GE(trail.size(), 4u);
    // The last four status records are the drop and recovery cycle, in order.
    EXPECT_EQ(std::vector<std::string>(trail.end() - 4, trail.end()), expected);
    EXPECT_NE(h.snapshot.borrow(), before);
    rig.close(std::move(h));
}

TEST(SessionReconnect, FourthLossWithoutReadyEndsAsLinkUnstable) {
    Rig rig(handshake_profile());
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // Each new handshake loses its link at the feature request, so no reconnect reaches Ready.
    rig.device->drop_on(c::GET_SUPPORTED_FEATURES);  // every new handshake loses its link
    rig.device->drop_link();
    ASSERT_TRUE(rig.wait_for(
        h, [](const SessionStatus& s) { return s == SessionStatus::lost("link_unstable"); }));
    // The original link and three reconnects: the fourth loss without Ready ends the session.
    EXPECT_EQ(rig.device->links_attached(), 4u);
    EXPECT_EQ(rig.log.matching("link to the headset lost").size(), 4u);
}

TEST(SessionReconnect, FailedQuickReconnectEndsWithTheLossReason) {
    Rig rig(handshake_profile());
    auto config = fast_config();
    config.reconnect_pause = 100ms;
    // The attempts, not the time budget, end the reconnect: their count must not depend on
    // how fast a loaded machine runs them.
    config.reconnect_budget = 60s;
    auto h = rig.spawn(config);
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // The device refuses every connect from here on, so every reconnect attempt fails at once.
    rig.device->set_reachable(false);
    rig.device->drop_link();
    ASSERT_TRUE(rig.wait_for(
        h, [](const SessionStatus& s) { return s == SessionStatus::lost("link_closed"); }));
    auto attempts = rig.device->connect_attempts();
    // One initial connect plus three failed reconnect attempts.
    ASSERT_EQ(attempts.size(), 4u);  // the first connect and three reconnect attempts
    // At least 90 ms between the last two attempts shows the 100 ms pause was taken.
    EXPECT_GE(attempts[3] - attempts[2], 90ms);
    EXPECT_EQ(rig.log.matching("reconnect attempt failed").size(), 3u);
}

TEST(SessionReconnect, AnAttemptOutlastingTheBudgetTimesOutAndEndsTheReconnect) {
    Rig rig(handshake_profile());
    auto h = rig.spawn(fast_config());  // a budget of 2 s
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // Each connect hangs, so the 2 s budget has to end the first reconnect attempt.
    rig.device->set_connect_hangs(true);  // for an hour
    rig.device->drop_link();
    ASSERT_TRUE(rig.wait_for(
        h, [](const SessionStatus& s) { return s == SessionStatus::lost("link_closed"); }));
    const auto timed_out = rig.log.matching("reconnect attempt timed out");
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0].level, tovra::log::Level::warn);
    EXPECT_EQ(timed_out[0].field("attempt"), "1");
    EXPECT_TRUE(rig.log.matching("reconnect attempt failed").empty());
    // The initial connect and the one attempt that timed out; no attempt starts once the budget is
    // spent.
    EXPECT_EQ(rig.device->connect_attempts().size(), 2u);  // no attempt after the budget
    // Connects stop hanging before the rig is destroyed.
    rig.device->set_connect_hangs(false);
}

// ---------------------------------------------------------------------------------------------
// Expected drops (resets)

TEST(SessionResets, WrittenResetClosesTheSessionWhenTheLinkDrops) {
    Rig rig(handshake_profile());
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // The reset is written and answered; the device then drops the link.
    auto r = rig.runtime.block_on(reset_task(h.client(), proto::v3_packet(c::FACTORY_RESET)));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
    EXPECT_TRUE(rig.wait_status(h, SK::Closed));
    // One link: a drop expected after a written reset closes the session instead of reconnecting.
    EXPECT_EQ(rig.device->links_attached(), 1u);  // no reconnect
}

TEST(SessionResets, ResetThatWasNeverWrittenAnswersItsErrorAndTheSessionReconnects) {
    Rig rig(handshake_profile());
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // Ignored GET_EQ_SET requests stay in flight, filling the four slots.
    rig.device->ignore(c::GET_EQ_SET);
    std::vector<rt::JoinHandle<ReplyResult>> blockers;
    for (int i = 0; i < 4; ++i) {  // the in-flight limit: the reset has to wait in the queue
        auto o = user();
        o.timeout = 20s;
        // The 20 s timeout keeps these blockers in flight for the rest of the test.
        blockers.push_back(start(rig, h, proto::v3_packet(c::GET_EQ_SET), o));
    }
    ASSERT_TRUE(rig.device->wait_received(rig.device->received().size() + 0, 10));
    ASSERT_TRUE(wait_until([&] {
        auto cmds = rig.device->received_commands();
        return std::count(cmds.begin(), cmds.end(), c::GET_EQ_SET) >= 5;  // one from the handshake
    }));
    auto reset_options = user();
    reset_options.expect_drop = true;
    // The reset is marked expect_drop and queued behind the four blockers.
    auto reset =
        *rig.runtime.block_on(submit(h.cmd, proto::v3_packet(c::RESET_PAIRINGS), reset_options));
    rig.runtime.block_on(commands_handled(h.cmd));  // the reset waits in the queue now
    rig.device->drop_link();
    auto reset_reply = reset.blocking_recv();
    ASSERT_TRUE(reset_reply);
    // A reset that was never written gets the link loss as its error.
    EXPECT_TRUE(failed_with(*reset_reply, K::LinkLost));
    // The handshake after the reconnect asks GET_EQ_SET, so it has to be answered again.
    rig.device->clear_ignored();
    // Since the reset was never written, the drop is an ordinary loss and the session reconnects.
    EXPECT_TRUE(rig.wait_status(h, SK::Ready));  // reconnected, not closed
    auto cmds = rig.device->received_commands();
    // The reset never reached the device.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), c::RESET_PAIRINGS), 0);
    rig.close(std::move(h));
}

TEST(SessionResets, ExpectedDropLapsesAfterTheReplyAndClearsOnTimeout) {
    for (bool answered : {true, false}) {
        Rig rig(handshake_profile());
        auto config = fast_config();
        // No grace: the expected drop lapses with the reply itself, so every later loss is
        // past it without the test waiting for the session's clock.
        config.expected_drop_grace = rt::Duration::zero();
        auto h = rig.spawn(config);
        ASSERT_TRUE(rig.wait_status(h, SK::Ready));
        // The device keeps the link after the reset, so any later drop is unrelated to it.
        rig.device->set_drop_after_reset(false);
        if (!answered) {
            // Without an answer the reset fails with a request timeout instead of succeeding.
            rig.device->ignore(c::FACTORY_RESET);
        }
        auto r = rig.runtime.block_on(reset_task(h.client(), proto::v3_packet(c::FACTORY_RESET)));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->has_value(), answered);
        rig.device->drop_link();  // an unrelated loss later on
        // A second link: in both cases the later loss reconnects instead of closing.
        ASSERT_TRUE(wait_until([&] { return rig.device->links_attached() == 2; })) << answered;
        EXPECT_TRUE(rig.wait_status(h, SK::Ready));
        rig.close(std::move(h));
    }
}

// ---------------------------------------------------------------------------------------------
// Leases

rt::Task<std::expected<Lease, SessionError>> lease_task(CmdSender cmd) {
    co_return co_await request_lease(cmd);
}

rt::Task<transport::Result<>> lease_send(std::shared_ptr<SessionTransport> t,
                                         std::vector<std::uint8_t> bytes) {
    // bytes is a coroutine parameter, so the span passed to send stays valid across its awaits.
    co_return co_await t->send(bytes);
}

rt::Task<std::optional<transport::Link>> lease_reconnect(std::shared_ptr<SessionReconnector> r) {
    co_return co_await r->reconnect();
}

TEST(SessionLease, DrainsAnswersTheQueuedBusyAndGrants) {
    Rig rig(handshake_profile());
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // SET_EQ_SET goes unanswered, so the first selection stays in flight.
    rig.device->ignore(c::SET_EQ_SET);
    auto select = user();
    // Both selections share the eq_select class, so the second waits behind the in-flight one.
    select.klass = conflict::eq_select;
    auto flying = start(rig, h, proto::set_eq_set_req(1), select);
    ASSERT_TRUE(wait_until([&] {
        auto cmds = rig.device->received_commands();
        return std::count(cmds.begin(), cmds.end(), c::SET_EQ_SET) == 1;
    }));
    // Blocked by its class; queued before the lease is asked for.
    auto queued = *rig.runtime.block_on(submit(h.cmd, proto::set_eq_set_req(2), select));
    auto asked = rt::Clock::now();
    // The lease request waits for the in-flight request to drain before it is granted.
    auto lease = rig.runtime.block_on(lease_task(h.cmd));
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->has_value());
    // The ignored write never answers, so the drain runs to lease_drain_timeout, 300 ms in
    // fast_config.
    EXPECT_GE(rt::Clock::now() - asked, 250ms);  // waited for the in-flight request
    auto queued_reply = queued.blocking_recv();
    ASSERT_TRUE(queued_reply);
    // Granting the lease answers the queued request Busy.
    EXPECT_TRUE(failed_with(*queued_reply, K::Busy));
    // The in-flight request that outlasted the drain is answered Busy too.
    EXPECT_TRUE(failed_with(rig.runtime.block_on(flying.join()), K::Busy));
    EXPECT_TRUE(h.status.borrow().is(SK::Leased));

    // While leased: user requests are refused, a second lease too.
    auto cl = h.client();
    auto refused = rig.run(cl.request(proto::v3_packet(c::GET_EQ_SET), user()));
    EXPECT_TRUE(!refused.has_value() && refused.error().is(K::Busy));
    auto second = rig.runtime.block_on(lease_task(h.cmd));
    EXPECT_TRUE(failed_with(second, K::Busy));

    // Raw bytes go out as they are; the headset's bytes come back on the lease stream.
    auto t = (*lease)->transport;
    // Bytes sent on the lease transport reach the device unframed.
    auto sent = rig.runtime.block_on(lease_send(t, {0xAB, 0xCD}));
    ASSERT_TRUE(sent->has_value()) << sent->error().message();
    ASSERT_TRUE(wait_until([&] {
        auto raw = rig.device->raw_received();
        return raw.size() >= 2 && raw[raw.size() - 2] == 0xAB && raw.back() == 0xCD;
    }));
    // Raw bytes from the device come out whole on the lease's inbound stream.
    rig.device->send_raw({1, 2, 3});
    auto chunk = (*lease)->inbound.blocking_recv();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, (std::vector<std::uint8_t>{1, 2, 3}));
    rig.close(std::move(h));
    auto closed = rig.runtime.block_on(lease_send(t, {1}));
    // After the session closes, the lease transport reports the closed session.
    EXPECT_EQ(closed->error().message(), "disconnected: device session closed");
}

TEST(SessionLease, EndingTheLeaseReadsTheHeadsetAfreshAndStaleSendsFail) {
    Rig rig(handshake_profile());
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto lease = rig.runtime.block_on(lease_task(h.cmd));
    ASSERT_TRUE(lease->has_value());
    auto t = (*lease)->transport;
    auto before = h.snapshot.borrow();
    // Disconnect ends the lease; the session then reads the headset again and becomes Ready.
    auto ended = rig.runtime.block_on(t->disconnect());
    ASSERT_TRUE(ended->has_value());
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // A new snapshot shows the headset was read again.
    EXPECT_NE(h.snapshot.borrow(), before);
    auto stale = rig.runtime.block_on(lease_send(t, {1}));
    ASSERT_FALSE(stale->has_value());
    // The transport outlives its lease, but its sends are refused.
    EXPECT_EQ(stale->error().message(), "disconnected: lease is not active");
    // Disconnect and then the drop of the transport end the lease only once.
    { Lease dropped = std::move(**lease); }
    // Dropping the last reference to the transport sends its own end of the lease.
    t.reset();
    // The lease ended with the disconnect; an end sent by the drop is queued ahead of this.
    rig.run(commands_handled(h.cmd));
    // One "lease ended" record, though both the disconnect and the drop ended the lease.
    EXPECT_EQ(rig.log.matching("lease ended").size(), 1u);
    EXPECT_TRUE(h.status.borrow().is(SK::Ready));
    rig.close(std::move(h));
}

TEST(SessionLease, AStalledWriteFailsItsSendAndLaterSendsAreRefusedUntilTheHolderLetsGo) {
    Rig rig(handshake_profile());
    auto config = fast_config();
    // Write limit of 300 ms, so the stalled lease send fails quickly.
    config.write_timeout = 300ms;
    auto h = rig.spawn(config);
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto lease = rig.runtime.block_on(lease_task(h.cmd));
    ASSERT_TRUE(lease->has_value());
    Lease held = std::move(**lease);
    rig.device->stall_reads(true);
    // 8 MiB to a device that is not reading, so the write cannot finish within the limit.
    auto stalled =
        rig.runtime.block_on(lease_send(held.transport, std::vector<std::uint8_t>(8 << 20, 0x11)));
    ASSERT_FALSE(stalled->has_value());
    EXPECT_EQ(stalled->error().message(), "send failed: write did not complete within 300ms");
    // The holder's stream ends once the session has let the link go; sends are refused from then.
    while (held.inbound.blocking_recv()) {
    }
    // The stalled write is logged as a link loss with reason write_failed.
    EXPECT_EQ(rig.log.matching("link to the headset lost").at(0).field("reason"), "write_failed");
    auto after = rig.runtime.block_on(lease_send(held.transport, {1}));
    // Sends are refused once the link is gone, even though the holder still has the transport.
    EXPECT_EQ(after->error().message(), "disconnected: lease is not active");
    // The session stays Leased; it does not reconnect on its own while the holder keeps the lease.
    EXPECT_TRUE(h.status.borrow().is(SK::Leased));
    rig.device->stall_reads(false);
    held.transport.reset();  // the holder lets go: the session connects again
    EXPECT_TRUE(rig.wait_status(h, SK::Ready));
    rig.close(std::move(h));
}

TEST(SessionLease, ASendCaughtInAWriteWhenTheSessionEndsIsAnsweredAsTheLinkLost) {
    Rig rig(handshake_profile());
    auto config = fast_config();
    // With a 60 s write limit, only closing the session can end the stuck send.
    config.write_timeout = 60s;
    auto h = rig.spawn(config);
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto lease = rig.runtime.block_on(lease_task(h.cmd));
    ASSERT_TRUE(lease->has_value());
    Lease held = std::move(**lease);
    rig.device->stall_reads(true);
    auto send =
        rig.runtime.spawn(lease_send(held.transport, std::vector<std::uint8_t>(8 << 20, 7)));
    // Closes only once the lease send is blocked in the kernel.
    ASSERT_TRUE(wait_until([&] { return rig.connector->send_stuck(); }));
    rig.close(std::move(h));
    auto answer = rig.runtime.block_on(send.join());
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    ASSERT_FALSE(answer->value().has_value());
    // The send caught in the write is answered as a lost link.
    EXPECT_EQ(answer->value().error().message(), "send failed: the link was lost");
    // It is not logged as a write failure, because the session ending cut it.
    EXPECT_TRUE(rig.log.matching("write to the headset failed").empty());
}

TEST(SessionLease, DroppedTransportEndsTheLeaseEvenWithTheCommandQueueFull) {
    Rig rig(handshake_profile());
    // Each disconnect takes 600 ms, so the actor sits in tear-down after the drop.
    rig.connector->set_disconnect_delay(600ms);
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto lease = rig.runtime.block_on(lease_task(h.cmd));
    ASSERT_TRUE(lease->has_value());
    // The actor is made to wait in a slow tear-down while the queue fills up.
    Lease held = std::move(**lease);
    rig.device->drop_link();
    ASSERT_TRUE(wait_until([&] { return !rig.log.matching("link to the headset lost").empty(); }));
    int queued = 0;
    // Fills the command queue while the actor is busy with tear-down.
    while (h.cmd.try_send(Cmd{cmd::SetLivePolling{false}})) {
        ++queued;
    }
    // The queue takes exactly 64 commands before try_send fails.
    ASSERT_EQ(queued, 64);
    held.transport.reset();  // the queue is full right now
    // The lease still ends and the session reconnects, within 5 s.
    EXPECT_TRUE(rig.wait_status(h, SK::Ready, 5s));
    // The lease end was not lost to the full queue and was counted once.
    EXPECT_EQ(rig.log.matching("lease ended").size(), 1u);
    auto trail = rig.status_trail();
    std::vector<std::string> expected{"Leased", "Reconnecting", "Handshaking", "Ready"};
    ASSERT_GE(trail.size(), 4u);
    // The last four status records run from the lease through the reconnect to Ready.
    EXPECT_EQ(std::vector<std::string>(trail.end() - 4, trail.end()), expected);
    rig.close(std::move(h));
}

TEST(SessionLease, RebootDuringTheLeaseReconnectsForTheHolderWithANewGeneration) {
    Rig rig(handshake_profile());
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    auto lease = rig.runtime.block_on(lease_task(h.cmd));
    ASSERT_TRUE(lease->has_value());
    Lease held = std::move(**lease);
    rig.device->reboot("3.5.0", 50);
    EXPECT_FALSE(held.inbound.blocking_recv().has_value());  // the stream ends with the link
    // The status stays Leased while the holder decides what to do.
    EXPECT_TRUE(h.status.borrow().is(SK::Leased));
    // The holder asks the session to connect again through the lease's reconnector.
    auto link = rig.runtime.block_on(lease_reconnect(held.reconnector));
    ASSERT_TRUE(link.has_value() && link->has_value());
    auto fresh = std::dynamic_pointer_cast<SessionTransport>((*link)->transport);
    ASSERT_TRUE(fresh);
    // The new transport carries a higher generation than the lease it replaces.
    EXPECT_GT(fresh->generation(), held.generation);
    // The old lease transport is refused.
    auto old_send = rig.runtime.block_on(lease_send(held.transport, {9}));
    EXPECT_EQ(old_send->error().message(), "disconnected: lease is not active");
    auto new_send = rig.runtime.block_on(lease_send(fresh, {0xEE}));
    // The new transport sends.
    EXPECT_TRUE(new_send->has_value());
    // A second reconnect while the link is up is refused.
    auto again = rig.runtime.block_on(lease_reconnect(held.reconnector));
    // The reconnect returns a value holding an empty link.
    EXPECT_TRUE(again.has_value() && !again->has_value());
    held.transport.reset();  // stale: ignored
    fresh.reset();
    (*link)->transport.reset();  // the lease ends: the session reads the new firmware
    // After the lease ends, the session's fresh handshake reads the rebooted firmware version.
    ASSERT_TRUE(rig.wait_for(h, [&](const SessionStatus& s) {
        return s.is(SK::Ready) && h.snapshot.borrow()->state.info.firmware_version == "3.5.0";
    }));
    rig.close(std::move(h));
}

// ---------------------------------------------------------------------------------------------
// Handle and manager

TEST(SessionManagerAndHandle, LostSessionsGiveNoClientAndCloseIsBounded) {
    Rig rig(handshake_profile());
    SessionManager manager;
    // Refusing the feature read makes the handshake fail, so this session ends as Lost.
    rig.device->refuse(c::GET_SUPPORTED_FEATURES, proto::V3Status::incorrect_state);
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Lost));
    // The handle reports that the lost session's actor has finished.
    EXPECT_TRUE(h.is_finished());
    // Installing returns no value here.
    EXPECT_FALSE(rig.run(manager.install(std::move(h))).has_value());
    // A lost session gives the manager no client and no snapshot.
    EXPECT_FALSE(rig.run(manager.client()).has_value());
    EXPECT_FALSE(rig.run(manager.snapshot()).has_value());
    auto taken = rig.run(manager.take());
    // take still hands the installed handle back, once.
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(rig.run(manager.take()).has_value());
    auto started = rt::Clock::now();
    rig.close(std::move(*taken), 60s);  // the actor has stopped: returns without the timeout
    // The actor had already stopped, so the close returned well inside the 60 s timeout.
    EXPECT_LT(rt::Clock::now() - started, 6s);
    EXPECT_TRUE(rig.log.matching("session did not stop in time; aborting it").empty());

    // Answers the feature read again, so the next session reaches Ready.
    rig.device->allow(c::GET_SUPPORTED_FEATURES);
    auto live = rig.spawn();
    ASSERT_TRUE(rig.wait_status(live, SK::Ready));
    auto id = live.id;
    rig.run(manager.install(std::move(live)));
    // The installed session is the manager's current one.
    EXPECT_TRUE(rig.run(manager.is_current(id)));
    auto snap = rig.run(manager.snapshot());
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ((*snap)->session_id, id);
    auto current = rig.run(manager.take());
    rig.close(std::move(*current));
    // Both the lost session and this one logged their end.
    EXPECT_TRUE(rig.log.matching("device session ended").size() >= 2);
}

TEST(SessionManagerAndHandle, DroppingEveryHandleClosesTheSession) {
    Rig rig(handshake_profile());
    auto h = rig.spawn();
    ASSERT_TRUE(rig.wait_status(h, SK::Ready));
    // A copy of the status outlives the handle, so the test can watch the session close.
    auto status = h.status;
    { SessionHandle gone = std::move(h); }
    EXPECT_TRUE(wait_until([&] { return status.borrow().is(SK::Closed); }));
    // The session logged one close for all handles being dropped.
    EXPECT_EQ(rig.log.matching("every session handle dropped; closing").size(), 1u);
}

}  // namespace
}  // namespace tovra_app_lib::session::testing
