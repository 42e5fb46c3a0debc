#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "soundscape/player.hpp"
#include "soundscape_app.hpp"
#include "tovra/log/log.hpp"
#include "tovra/test_support/wait.hpp"

using namespace tovra_app_lib;
using namespace tovra_app_lib::soundscape;
using soundscape_test::App;
using soundscape_test::call;

namespace {

// Threads of this process whose kernel name is the player's (the kernel keeps 15 bytes).
int player_threads() {
    const std::string name(player_thread_name.substr(0, 15));
    int n = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (auto* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    ::closedir(tasks);
    return n;
}

constexpr const char* idle_state = R"({"id":null,"playing":false,"positionMs":0,"durationMs":0})";

TEST(SoundscapeState, FirstCallStartsOnePlayerThreadAndAnswersTheIdleState) {
    ASSERT_EQ(player_threads(), 0);
    {
        App app;
        app.manage(std::make_shared<Soundscapes>());
        for (int i = 0; i < 2; ++i) {
            auto reply = call(app, "soundscape_state");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->kind, tovra::shell::Reply::Kind::ok);
            EXPECT_EQ(reply->body, idle_state);  // keys in their fixed order
            EXPECT_EQ(player_threads(), 1);
        }
        // Idle: the publications every 500 ms send nothing.
        std::this_thread::sleep_for(publish_interval + std::chrono::milliseconds(200));
        EXPECT_TRUE(app.events(state_event).empty());
    }
    // The state going away ends the thread.
    EXPECT_EQ(player_threads(), 0);
}

TEST(SoundscapeState, ConcurrentFirstUsesStartOneThread) {
    App app;
    auto state = app.manage(std::make_shared<Soundscapes>());
    std::vector<std::thread> callers;
    std::vector<Player*> seen(6);
    for (std::size_t i = 0; i < seen.size(); ++i)
        callers.emplace_back([&, i] { seen[i] = &state->player(app); });
    for (auto& t : callers) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(player_threads(), 1);
}

TEST(SoundscapeState, ATrackThatCannotOpenLeavesThePlayerIdle) {
    App app;
    auto state = app.manage(std::make_shared<Soundscapes>());
    tovra::log::Capture logs;
    auto& player = state->player(app);
    player.send(Cmd{Cmd::Play{Track{"rethymno", "/nonexistent.m4a", {0, 44100, 44100}}}});
    player.send(Cmd{Cmd::Seek{1000}});
    player.send(Cmd{Cmd::Pause{}});
    ASSERT_TRUE(tovra::test_support::wait_until(
        [&] { return !logs.matching("soundscape output failed").empty(); }));
    auto reply = call(app, "soundscape_state");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, idle_state);
}

// An output that plays nothing and writes what the player does with it to a shared log.
struct Script {
    std::mutex mutex;
    std::vector<std::string> log;
    std::set<std::string> refused;         // ids whose output does not open
    std::atomic<std::uint64_t> played{0};  // the newest output's played frames
    void add(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(log, {});
    }
};

class ScriptOutput : public PlayerOutput {
  public:
    ScriptOutput(Script& s, std::string id) : s_(s), id_(std::move(id)) {}
    std::expected<void, std::string> play() override {
        s_.add("play " + id_);
        return {};
    }
    std::expected<void, std::string> pause() override {
        s_.add("pause " + id_);
        return {};
    }
    std::uint64_t played_frames() const override { return s_.played.load(); }
    std::uint32_t sample_rate() const override { return 48000; }
    void close() override { s_.add("close " + id_); }

  private:
    Script& s_;
    std::string id_;
};

TEST(SoundscapePlayer, CommandsDriveTheLoadedTrack) {
    Script script;
    std::mutex events_mutex;
    std::vector<std::string> events;
    auto player = Player::start(
        [&](std::string_view name, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(events_mutex);
            events.push_back(std::string(name) + " " + payload.dump());
        },
        [&](const Track& t, std::uint64_t frame, std::shared_ptr<CmdQueue>)
            -> std::expected<std::unique_ptr<PlayerOutput>, std::string> {
            if (script.refused.count(t.id)) return std::unexpected(std::string("no device"));
            script.played = 0;
            script.add("open " + t.id + " " + std::to_string(frame));
            return std::make_unique<ScriptOutput>(script, t.id);
        });
    tovra::log::Capture logs;
    const LoopInfo info{0, 44100ull * 10, 44100};  // a 10 s loop at 44.1 kHz, played at 48 kHz
    auto play = [&](std::string id) {
        player->send(Cmd{Cmd::Play{Track{std::move(id), "/x.m4a", info}}});
    };
    auto settle = [&](PlayerState want) {
        EXPECT_TRUE(tovra::test_support::wait_until([&] { return player->state() == want; }))
            << player->state().to_json().dump() << " wanted " << want.to_json().dump();
        return script.take();
    };
    using L = std::vector<std::string>;

    play("a");
    EXPECT_EQ(settle({"a", true, 0, 10000}), L{"open a 0"});
    script.played = 48000 * 2;  // two seconds on the device: published within 500 ms
    EXPECT_EQ(settle({"a", true, 2000, 10000}), L{});
    play("a");  // the loaded track is not restarted
    player->send(Cmd{Cmd::Pause{}});
    EXPECT_EQ(settle({"a", false, 2000, 10000}), L{"pause a"});
    // Paused, and past the loop's end: the frame goes on unreduced and is logged so; the position
    // is that of the wrapped frame.
    player->send(Cmd{Cmd::Seek{12500}});
    EXPECT_EQ(settle({"a", false, 2500, 10000}), (L{"close a", "open a 551250", "pause a"}));
    const auto opened = logs.matching("soundscape playing");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].field("start"), "551250");
    script.played = 48000;  // a device error reopens paused at the current loop frame
    player->send(Cmd{Cmd::DeviceLost{}});
    EXPECT_EQ(settle({"a", false, 3500, 10000}), (L{"close a", "open a 154350", "pause a"}));
    play("a");  // paused: resumed, not reopened
    EXPECT_EQ(settle({"a", true, 3500, 10000}), L{"play a"});
    play("b");
    EXPECT_EQ(settle({"b", true, 0, 10000}), (L{"close a", "open b 0"}));
    script.refused.insert("c");
    play("c");
    EXPECT_EQ(settle({}), L{"close b"});
    EXPECT_EQ(logs.matching("soundscape output failed").size(), 1u);
    for (auto cmd : {Cmd{Cmd::Stop{}}, Cmd{Cmd::Resume{}}, Cmd{Cmd::SourceEnded{}}})
        player->send(cmd);
    play("b");
    EXPECT_EQ(settle({"b", true, 0, 10000}), L{"open b 0"});
    player->send(Cmd{Cmd::SourceEnded{}});
    EXPECT_EQ(settle({}), L{"close b"});
    EXPECT_EQ(logs.matching("soundscape source failed, stopped").size(), 1u);

    player.reset();  // the thread ends
    std::lock_guard lock(events_mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), std::string("soundscape://state ") + idle_state);
}

TEST(PlayerPosition, FollowsTheLoopAndTheRates) {
    struct Case {
        std::uint64_t played;
        std::uint32_t loop_rate, device_rate;
        std::uint64_t start, length, want_ms;
    };
    const std::uint64_t loop30 = 44100ull * 30 + 1;
    const auto max = std::numeric_limits<std::uint64_t>::max();  // 15615 mod 48000
    for (const auto& c : std::vector<Case>{
             {44100ull * 2999 / 100, 44100, 44100, 0, loop30, 29990},
             {loop30, 44100, 44100, 0, loop30, 0},  // wraps at the loop length
             {loop30 + 441, 44100, 44100, 0, loop30, 10},
             {48000, 44100, 48000, 0, loop30, 1000},           // device frames in loop frames
             {0, 44100, 44100, loop30 + 44100, loop30, 1000},  // a start past the loop reduces too
             {48000, 48000, 48000, max, 48000, 325},  // a start near 2^64 does not wrap the sum
             {100, 44100, 0, 0, 0, 0},                // zero rates and lengths never divide by 0
         }) {
        auto frame = loop_frame(c.played, c.loop_rate, c.device_rate, c.start, c.length);
        EXPECT_EQ(position_ms(frame, c.loop_rate), c.want_ms) << c.played << " " << c.start;
    }
    EXPECT_EQ(duration_ms(loop30, 44100), 30000u);
    EXPECT_EQ(duration_ms(44100 + 22050, 44100), 1500u);
    EXPECT_EQ(duration_ms(44100 + 22, 44100), 1000u);  // rounded, not truncated upward
    EXPECT_EQ(duration_ms(44100 + 23, 44100), 1001u);
    EXPECT_EQ(duration_ms(10, 0), 10000u);
}

TEST(PlayerPosition, SeekFramesGoOnUnreducedWhileTheyFit) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t ms;
        std::uint32_t rate;
        std::uint64_t length, want;
    };
    for (const auto& c : std::vector<Case>{
             {12500, 44100, 441000, 551250},           // past the first pass
             {999, 44100, 441000, 44055},              // truncated
             {max / 48, 48000, 48000, max / 48 * 48},  // just fits in 64 bits
             {max, 48000, 48000, max % 1000 * 48},     // beyond: reduced to its loop frame
             {max, 48000, 0, 0},                       // no loop divides by 1
         }) {
        EXPECT_EQ(seek_frame(c.ms, c.rate, c.length), c.want) << c.ms << " " << c.length;
    }
}

}  // namespace
