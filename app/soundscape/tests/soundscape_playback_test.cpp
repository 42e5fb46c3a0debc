// Playback in real time: the output and the player on a private PulseAudio's null sink, recorded
// from its monitor; the player commands through the dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>

#include "soundscape/loop_info.hpp"
#include "soundscape/loop_source.hpp"
#include "soundscape/output.hpp"
#include "soundscape/player.hpp"
#include "soundscape_app.hpp"
#include "soundscape_audio.hpp"
#include "tovra/audio_rig/rig.hpp"
#include "tovra/log/log.hpp"
#include "tovra/media_fixtures/fixtures.hpp"
#include "tovra/test_support/temp_dir.hpp"
#include "tovra/test_support/wait.hpp"

#if defined(__SANITIZE_THREAD__)
// libpulse, which the pulse plug-in loads, is not instrumented: its own threads' handovers are
// invisible to the race detector.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libpulse.so\ncalled_from_lib:libpulsecommon\n"
           "race:libpulse.so\nrace:libpulsecommon\nrace:libasound_module_pcm_pulse\n";
}
#endif

using namespace tovra_app_lib;
using namespace tovra_app_lib::soundscape;
using namespace std::chrono_literals;
using soundscape_test::Events;
using soundscape_test::SineSource;
using tovra::audio_rig::AlsaConfig;
using tovra::audio_rig::PulseServer;
using tovra::test_support::wait_until;
namespace media = tovra::media_fixtures;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A private PulseAudio and ALSA's default device pointed at it.
struct PulseRig {
    PulseServer server;
    AlsaConfig config{AlsaConfig::pulse(server.server())};
};

std::unique_ptr<Output> open_sine(std::shared_ptr<SineSource::Counters> counters, Events& events,
                                  std::uint32_t rate = 48000) {
    auto out = Output::open(std::make_unique<SineSource>(rate, std::move(counters)), 500ms,
                            std::make_shared<std::atomic<bool>>(false), events.callable());
    EXPECT_TRUE(out) << out.error();
    return out ? std::move(*out) : nullptr;
}

TEST(OutputRealTime, PlayedFollowsTheClockAndAPausedOutputRests) {
    PulseRig rig;
    auto counters = std::make_shared<SineSource::Counters>();
    Events events;
    auto out = open_sine(counters, events);
    ASSERT_TRUE(out);
    const auto rate = out->sample_rate();
    ASSERT_EQ(rate, 48000u);
    EXPECT_EQ(out->config().format, SampleFormat::F32);
    EXPECT_EQ(tovra::audio_rig::threads_named(std::string(feeder_thread_name)).size(), 1u);
    EXPECT_EQ(tovra::audio_rig::threads_named(std::string(device_thread_name)).size(), 1u);

    // The counter runs at the device's rate. It never runs ahead of the clock by more than the
    // device's buffer (100 ms) plus 5 %; it may fall behind only where the machine starves the
    // server (an underrun plays nothing), so from below it is held to a tenth of the clock.
    ASSERT_TRUE(wait_until([&] { return out->played_frames() > rate / 5; }));
    const auto t1 = Clock::now();
    const auto p1 = out->played_frames();
    ASSERT_TRUE(wait_until([&] { return out->played_frames() >= p1 + rate * 3 / 2; }));
    const auto p2 = out->played_frames();
    const double span = seconds(Clock::now() - t1);
    const double heard = static_cast<double>(p2 - p1) / rate;
    EXPECT_LE(heard, span + 0.1 + 0.05 * span) << heard << " s of audio in " << span << " s";
    EXPECT_GE(heard, span / 10) << heard << " s of audio in " << span << " s";

    // Paused: no callback, the counter stands, the feeder fills the ring and then sleeps.
    ASSERT_TRUE(out->pause());
    const auto paused_at = out->played_frames();
    const auto capacity = *ring_capacity(500ms, rate, 2);
    ASSERT_TRUE(wait_until([&] {
        const auto filled = 2 * (counters->frames.load() - out->played_frames());
        return capacity - filled < 2 * 1024;
    }));
    const auto feeder = tovra::audio_rig::threads_named(std::string(feeder_thread_name)).at(0);
    const auto v1 = tovra::audio_rig::voluntary_switches(feeder);
    const auto reads = counters->reads.load();
    const auto t2 = Clock::now();
    std::this_thread::sleep_for(1s);  // the span measured
    const double wakes = static_cast<double>(tovra::audio_rig::voluntary_switches(feeder) - v1) /
                         seconds(Clock::now() - t2);
    EXPECT_LE(wakes, 205.0);  // one per 5 ms sleep at most
    EXPECT_GT(wakes, 0.0);
    EXPECT_EQ(counters->reads.load(), reads);
    EXPECT_EQ(out->played_frames(), paused_at);

    out->close();
    EXPECT_TRUE(wait_until(
        [&] { return tovra::audio_rig::threads_named(std::string(feeder_thread_name)).empty(); }));
    EXPECT_TRUE(wait_until(
        [&] { return tovra::audio_rig::threads_named(std::string(device_thread_name)).empty(); }));
    EXPECT_EQ(events.stream_failed + events.source_ended, 0);

    // Resuming a fresh output after a pause plays again.
    auto again = open_sine(counters, events);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->pause());
    const auto before = again->played_frames();
    ASSERT_TRUE(again->play());
    EXPECT_TRUE(wait_until([&] { return again->played_frames() > before + rate / 10; }));
}

TEST(OutputRealTime, KillingTheServerSendsOneStreamFailed) {
    PulseRig rig;
    auto counters = std::make_shared<SineSource::Counters>();
    Events events;
    tovra::log::Capture logs;
    auto out = open_sine(counters, events);
    ASSERT_TRUE(out);
    ASSERT_TRUE(wait_until([&] { return out->played_frames() > 4800; }));
    rig.server.kill();
    ASSERT_TRUE(wait_until([&] { return events.stream_failed.load() > 0; }));
    // The layer's loop has ended: nothing more comes, whatever the owner does.
    EXPECT_FALSE(out->play());
    std::this_thread::sleep_for(300ms);  // a window in which a second report would show
    EXPECT_EQ(events.stream_failed, 1);
    EXPECT_EQ(events.source_ended, 0);
    EXPECT_EQ(logs.matching("audio output error").size(), 1u);
    out->close();
}

// The monitor's samples from `after` frames past the first sound to the last sound must never fall
// silent for a millisecond: a 480 Hz tone of amplitude 0.5 peaks near 0.5 in every 1 ms window
// (the encoder's start dips to 0.39), silence stays near 0.
std::size_t longest_quiet_run(const std::vector<float>& stereo, std::size_t window,
                              std::size_t after) {
    std::size_t first = stereo.size(), last = 0;
    for (std::size_t i = 0; i < stereo.size(); i += 2)
        if (std::abs(stereo[i]) > 0.25f) {
            first = std::min(first, i / 2);
            last = i / 2;
        }
    std::size_t worst = 0, run = 0;
    for (std::size_t f = first + after; f + window <= last; f += window) {
        float peak = 0;
        for (std::size_t k = f; k < f + window; ++k) peak = std::max(peak, std::abs(stereo[2 * k]));
        run = peak < 0.2f ? run + window : 0;
        worst = std::max(worst, run);
    }
    return worst;
}

// A silent stretch in a run where the output counted an underrun may be the machine's doing (the
// feeder or the server was starved); such a run is recorded again, a bounded number of times.
// Silence in a run without an underrun is a gap in the audio itself. The stream's first moments
// are no seam and are not judged: the device starts with one period in it, and a server starved
// then underruns without the client hearing of it.
TEST(OutputRealTime, TheMonitorHoldsTheToneAcrossLoopSeams) {
    PulseRig rig;
    tovra::test_support::TempDir dir("tovra-monitor");
    // Half a second of whole 100-frame periods: each seam joins the tone without a jump.
    const auto file = media::make(media::Recipe{.rate = 48000, .channels = 2, .samples = 24000});
    auto info = loop_info::read(file);
    ASSERT_TRUE(info);
    constexpr int attempts = 6;
    for (int attempt = 1;; ++attempt) {
        auto recording = PulseServer::Recording(rig.server, dir.path / "monitor.raw");
        ASSERT_TRUE(recording.started());
        auto source = LoopSource::open(file, info->start, info->frames);
        ASSERT_TRUE(source);
        Events events;
        auto out = Output::open(std::make_unique<LoopSource>(std::move(*source)), 500ms,
                                std::make_shared<std::atomic<bool>>(false), events.callable());
        ASSERT_TRUE(out) << out.error();
        ASSERT_TRUE(wait_until([&] { return (*out)->played_frames() >= 48000 * 17 / 10; }));
        (*out)->close();
        const auto underruns = (*out)->underruns();
        const auto samples = recording.stop();
        // At least three seams were recorded, and the tone never stopped.
        std::size_t loud = 0;
        for (std::size_t i = 0; i < samples.size(); i += 2) loud += std::abs(samples[i]) > 0.25f;
        EXPECT_GT(loud, 48000u / 2);
        EXPECT_EQ(events.stream_failed + events.source_ended, 0);
        const auto quiet = longest_quiet_run(samples, 48, info->frames / 2);
        if (quiet == 0) break;
        ASSERT_GT(underruns, 0u) << quiet << " frames of silence with no underrun";
        ASSERT_LT(attempt, attempts) << "starved in every run: " << quiet << " frames of silence, "
                                     << underruns << " underruns in the last";
        std::cerr << "run " << attempt << ": " << quiet << " frames of silence after " << underruns
                  << " underruns; recording again\n";
    }
}

// The player with the real opener, its state events recorded with their times.
struct PlayerRig {
    struct Event {
        Clock::time_point at;
        PlayerState state;
    };
    std::mutex mutex;
    std::vector<Event> events;
    std::optional<PlayerState> last;  // the newest state sent
    std::unique_ptr<Player> player = Player::start(
        [this](std::string_view, const nlohmann::ordered_json& j) {
            PlayerState s;
            if (!j["id"].is_null()) s.id = j["id"].get<std::string>();
            s.playing = j["playing"].get<bool>();
            s.position_ms = j["positionMs"].get<std::uint64_t>();
            s.duration_ms = j["durationMs"].get<std::uint64_t>();
            std::lock_guard lock(mutex);
            events.push_back({Clock::now(), s});
            last = s;
        },
        open_output);

    // Whether the player's state is the newest one sent.
    bool sent_current() {
        const auto now = player->state();
        std::lock_guard lock(mutex);
        return last == now;
    }
    // Waits until the newest state has been sent, then forgets the events so far.
    void quiet() {
        EXPECT_TRUE(wait_until([&] { return sent_current(); }))
            << player->state().to_json().dump() << " not yet sent";
        take();
    }
    std::vector<Event> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    void play(const std::string& id, const fs::path& file) {
        auto info = loop_info::read(file);
        ASSERT_TRUE(info);
        player->send(Cmd{Cmd::Play{Track{id, file, *info}}});
    }
    // Waits for a state that `want` accepts.
    template <class F>
    PlayerState settle(F&& want) {
        PlayerState s;
        EXPECT_TRUE(wait_until([&] { return want(s = player->state()); })) << s.to_json().dump();
        return s;
    }
};

fs::path loop_fixture(double tone_hz = 0) {
    return media::make(
        media::Recipe{.rate = 48000, .channels = 2, .samples = 48000, .tone_hz = tone_hz});
}

TEST(PlayerRealTime, CommandsOnRealOutputs) {
    PulseRig rig;
    tovra::log::Capture logs;
    PlayerRig p;
    const auto a = loop_fixture(), b = loop_fixture(300);
    const auto feeders = [] {
        return tovra::audio_rig::threads_named(std::string(feeder_thread_name)).size();
    };

    p.play("a", a);
    p.settle([](const PlayerState& s) { return s.id == "a" && s.playing && s.position_ms > 100; });
    p.play("a", a);  // not restarted
    p.play("b", b);  // the old output closed first
    const auto sb = p.settle([](const PlayerState& s) { return s.id == "b"; });
    EXPECT_EQ(sb.duration_ms, 1000u);
    EXPECT_EQ(logs.matching("soundscape playing").size(), 2u);
    EXPECT_EQ(feeders(), 1u);

    p.player->send(Cmd{Cmd::Pause{}});
    const auto paused = p.settle([](const PlayerState& s) { return !s.playing; });
    EXPECT_EQ(p.settle([](const PlayerState& s) { return !s.playing; }), paused);
    p.player->send(Cmd{Cmd::Resume{}});
    p.settle(
        [&](const PlayerState& s) { return s.playing && s.position_ms != paused.position_ms; });

    // Seeks while paused stay paused, at the frame reduced modulo the loop. Between the open and
    // the pause the device may take up to its buffer.
    p.player->send(Cmd{Cmd::Pause{}});
    p.settle([](const PlayerState& s) { return !s.playing; });
    const auto seek_to = [&](std::uint64_t ms, std::uint64_t want_ms) {
        p.quiet();
        const auto before = logs.matching("soundscape playing").size();
        p.player->send(Cmd{Cmd::Seek{ms}});
        // Reopened once and published, paused, at the new position. (Should the position before
        // the seek already be in range, the new one is too.)
        PlayerState st;
        EXPECT_TRUE(wait_until([&] {
            st = p.player->state();
            return logs.matching("soundscape playing").size() > before && st.id && !st.playing &&
                   st.position_ms >= want_ms && st.position_ms <= want_ms + 200 && p.sent_current();
        })) << ms
            << " " << st.to_json().dump();
        EXPECT_EQ(logs.matching("soundscape playing").size(), before + 1) << ms;
        EXPECT_EQ(feeders(), 1u);
    };
    seek_to(250, 250);
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(position_ms(seek_frame(max, 48000, 48000), 48000), max % 1000);
    seek_to(max, max % 1000);
    seek_to(1000 + 100, 100);  // past the loop's end

    // Paused: events only on change, so none now.
    p.quiet();
    std::this_thread::sleep_for(1200ms);  // two publications would fall in here
    EXPECT_TRUE(p.take().empty());
    // Playing: an event every 500 ms, held to ten times that (a loaded machine may run the
    // player's thread late), where a paused player sends none.
    p.player->send(Cmd{Cmd::Resume{}});
    p.settle([](const PlayerState& s) { return s.playing; });
    p.take();
    decltype(p.take()) playing;
    ASSERT_TRUE(wait_until([&] {
        for (auto& e : p.take()) playing.push_back(std::move(e));
        return playing.size() >= 3;
    }));
    for (std::size_t i = 1; i < playing.size(); ++i)
        EXPECT_LE(playing[i].at - playing[i - 1].at, 10 * publish_interval);

    // A track whose timescale is not its audio's rate is refused: idle.
    p.play("ts", media::with_media_timescale(a, 44100));
    p.settle([](const PlayerState& s) { return !s.id; });
    const auto failed = logs.matching("soundscape output failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].field("error")->find("differs from the loop's timescale"),
              std::string::npos);
    EXPECT_EQ(feeders(), 0u);
}

TEST(PlayerRealTime, ALostDeviceWithNoOtherLeavesThePlayerIdle) {
    PulseRig rig;
    tovra::log::Capture logs;
    PlayerRig p;
    p.play("a", loop_fixture());
    p.settle([](const PlayerState& s) { return s.playing && s.position_ms > 100; });
    rig.server.kill();
    p.settle([](const PlayerState& s) { return !s.id; });
    EXPECT_EQ(logs.matching("audio output error").size(), 1u);
    EXPECT_EQ(logs.matching("soundscape output device lost, paused").size(), 1u);
    EXPECT_TRUE(wait_until(
        [&] { return tovra::audio_rig::threads_named(std::string(feeder_thread_name)).empty(); }));
}

TEST(PlayerRealTime, AFailingSourceStopsThePlayer) {
    tovra::test_support::TempDir dir("tovra-capture");
    AlsaConfig config(AlsaConfig::file_over_null(dir.path / "x.raw"));
    tovra::log::Capture logs;
    PlayerRig p;
    // Loop points past the file's end: the source opens, and its first read fails.
    const auto file = loop_fixture();
    p.player->send(Cmd{Cmd::Play{Track{"a", file, {480000, 48000, 48000}}}});
    ASSERT_TRUE(
        wait_until([&] { return !logs.matching("soundscape source failed, stopped").empty(); }));
    p.settle([](const PlayerState& s) { return !s.id; });
    const auto ended = logs.matching("audio source ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].field("error"), "no audio");
    EXPECT_EQ(logs.matching("soundscape source failed, stopped").size(), 1u);
}

// The catalogue with one track per fixture, each of the fixture's size and digest.
struct CommandRig {
    soundscape_test::App app;
    std::shared_ptr<Soundscapes> state = app.manage(std::make_shared<Soundscapes>());
    fs::path root = *app.folders().cache / "soundscapes";
    // The player emits through the handle: idle and quiet before the handle goes.
    ~CommandRig() {
        state->player(app).send(Cmd{Cmd::Stop{}});
        EXPECT_TRUE(wait_until([&] {
            const auto sent = app.events(state_event);
            return !state->player(app).state().id &&
                   (sent.empty() || nlohmann::json::parse(sent.back())["id"].is_null());
        }));
    }

    catalog::ManifestTrack add(const std::string& id, const fs::path& file,
                               std::vector<catalog::ManifestTrack>& tracks) {
        catalog::ManifestTrack t;
        t.id = id;
        t.title = id;
        t.audio = {"https://127.0.0.1/" + id + ".m4a", fs::file_size(file),
                   media::run({"sha256sum", file.string()}).substr(0, 64)};
        tracks.push_back(t);
        return t;
    }
    void load(std::vector<catalog::ManifestTrack> tracks) {
        state->with_inner([&](Soundscapes::Inner& i) {
            i.manifest = catalog::Manifest{1, std::move(tracks)};
        });
    }
    void put(const catalog::ManifestTrack& t, const fs::path& file) {
        fs::create_directories(root);
        fs::copy_file(file, audio_path(root, t.id, t.audio), fs::copy_options::overwrite_existing);
    }
    nlohmann::json answer(const std::string& name, nlohmann::json args, bool ok) {
        auto reply = soundscape_test::call(app, name, std::move(args));
        EXPECT_TRUE(reply);
        if (!reply) return nullptr;
        EXPECT_EQ(reply->kind,
                  ok ? tovra::shell::Reply::Kind::ok : tovra::shell::Reply::Kind::error)
            << name << " " << reply->body;
        return nlohmann::json::parse(reply->body);
    }
};

nlohmann::json api_error(const std::string& code, const std::string& detail) {
    return {{"code", code}, {"detail", detail}};
}

TEST(PlayerCommands, PlayChecksTheTrackBeforeAnythingIsQueued) {
    CommandRig r;
    tovra::log::Capture logs;
    const auto good = loop_fixture();
    const auto plain =
        media::make(media::Recipe{.rate = 48000, .samples = 48000, .edit_list = false});
    const auto skewed = media::with_media_timescale(good, 44100);
    std::vector<catalog::ManifestTrack> tracks;
    const auto g = r.add("good", good, tracks);
    const auto m = r.add("missing", good, tracks);
    const auto s = r.add("short", good, tracks);
    const auto n = r.add("plain", plain, tracks);
    const auto k = r.add("skewed", skewed, tracks);
    r.load(tracks);
    r.put(n, plain);
    r.put(k, skewed);
    fs::create_directories(r.root);
    std::ofstream(audio_path(r.root, s.id, s.audio)) << "partial";

    const auto play = [&](const std::string& id) {
        return r.answer("soundscape_play", {{"id", id}}, false);
    };
    EXPECT_EQ(play("nope"), api_error("invalid_argument", "id: nope"));
    EXPECT_EQ(play("missing"), api_error("soundscape_not_downloaded", "missing"));
    EXPECT_EQ(play("short"), api_error("soundscape_not_downloaded", "short"));
    EXPECT_EQ(play("plain"),
              api_error("soundscape_play_failed", "no edit list, the loop would not be gapless"));
    const auto warned = logs.matching("soundscape has no usable loop");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("id"), "plain");
    const auto skew = play("skewed");
    EXPECT_EQ(skew["code"], "soundscape_play_failed");
    EXPECT_NE(skew["detail"].get<std::string>().find("differs from the loop's timescale"),
              std::string::npos);
    {
        r.app.folders().cache = std::unexpected(std::string("no cache folder here"));
        EXPECT_EQ(play("good"), api_error("soundscape_not_downloaded", "no cache folder here"));
        r.app.folders().cache = r.root.parent_path();
    }
    // Nothing was queued: the player is idle and has said nothing.
    EXPECT_EQ(r.answer("soundscape_state", nlohmann::json::object(), true)["id"], nullptr);
    std::this_thread::sleep_for(publish_interval + 100ms);  // a publication falls in here
    EXPECT_TRUE(r.app.events(state_event).empty());
    EXPECT_TRUE(logs.matching("soundscape playing").empty());
    (void)g;
    (void)m;
}

TEST(PlayerCommands, PauseResumeAndSeekWithNothingLoadedChangeNothing) {
    CommandRig r;
    for (auto [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"soundscape_pause", nlohmann::json::object()},
             {"soundscape_resume", nlohmann::json::object()},
             {"soundscape_seek", {{"position_ms", 1500u}}},
             {"soundscape_seek", {{"position_ms", std::numeric_limits<std::uint64_t>::max()}}}})
        EXPECT_EQ(r.answer(name, args, true), nullptr) << name;
    std::this_thread::sleep_for(publish_interval + 100ms);  // a publication falls in here
    EXPECT_EQ(
        r.answer("soundscape_state", nlohmann::json::object(), true),
        nlohmann::json::parse(R"({"id":null,"playing":false,"positionMs":0,"durationMs":0})"));
    EXPECT_TRUE(r.app.events(state_event).empty());
}

TEST(PlayerCommands, ADownloadedTrackPlaysAndStateEventsFollow) {
    PulseRig rig;
    CommandRig r;
    const auto good = loop_fixture();
    std::vector<catalog::ManifestTrack> tracks;
    const auto g = r.add("good", good, tracks);
    r.load(tracks);
    r.put(g, good);
    EXPECT_EQ(r.answer("soundscape_play", {{"id", "good"}}, true), nullptr);
    ASSERT_TRUE(wait_until([&] { return r.app.events(state_event).size() >= 3; }));
    const auto last = nlohmann::json::parse(r.app.events(state_event).back());
    EXPECT_EQ(last["id"], "good");
    EXPECT_EQ(last["playing"], true);
    EXPECT_EQ(last["durationMs"], 1000);
    EXPECT_EQ(r.answer("soundscape_pause", nlohmann::json::object(), true), nullptr);
    EXPECT_TRUE(wait_until([&] {
        return r.answer("soundscape_state", nlohmann::json::object(), true)["playing"] == false;
    }));
    EXPECT_EQ(r.answer("soundscape_seek", {{"position_ms", 500u}}, true), nullptr);
    EXPECT_TRUE(wait_until([&] {
        auto s = r.answer("soundscape_state", nlohmann::json::object(), true);
        return s["positionMs"].get<std::uint64_t>() >= 500 && s["playing"] == false;
    }));
    EXPECT_EQ(r.answer("soundscape_resume", nlohmann::json::object(), true), nullptr);
    EXPECT_TRUE(wait_until([&] {
        return r.answer("soundscape_state", nlohmann::json::object(), true)["playing"] == true;
    }));
}

}  // namespace
