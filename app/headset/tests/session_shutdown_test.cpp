// A session ended by the runtime's shutdown, as when the application or a test bench stops with a
// headset connected: the tasks the shutdown ends are not failures and log nothing at error level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_rig.hpp"
#include "tovra/test_support/wait.hpp"

namespace tovra_app_lib::session::testing {
namespace {

std::vector<std::string> errors(const tovra::log::Capture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.level == tovra::log::Level::error) out.push_back(r.message);
    return out;
}

// Where the session is when the runtime stops: its handshake still waiting for a silent headset,
// ready, or reconnecting to a headset whose link dropped and whose connects hang.
enum class Phase { Handshake, Ready, Reconnecting };

TEST(SessionShutdown, ARuntimeStoppedWhereverTheSessionIsLogsNoError) {
    for (Phase phase : {Phase::Handshake, Phase::Ready, Phase::Reconnecting}) {
        // Each a few times: which task the shutdown ends first varies.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(phase) << " " << round);
            auto rig = std::make_unique<Rig>();
            rig->device->set_silent(phase == Phase::Handshake);
            auto config = fast_config();
            config.request_timeout = 1h;
            config.api_version_timeout = 1h;
            config.probe_timeout = 1h;
            config.reconnect_budget = 1h;
            auto handle = rig->spawn(config);
            // The actor has started the handshake task.
            ASSERT_TRUE(tovra::test_support::wait_until(
                [&] { return !rig->log.matching("device session started").empty(); }));
            if (phase != Phase::Handshake) {
                ASSERT_TRUE(rig->wait_status(handle, SessionStatus::Kind::Ready));
            }
            if (phase == Phase::Reconnecting) {
                rig->device->set_connect_hangs(true);
                rig->device->drop_link();
                ASSERT_TRUE(rig->wait_status(handle, SessionStatus::Kind::Reconnecting));
            }
            rig->runtime.shutdown();
            EXPECT_EQ(errors(rig->log), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace tovra_app_lib::session::testing
