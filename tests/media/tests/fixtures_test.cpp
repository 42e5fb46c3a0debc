// The rig checked against ffprobe: a fixture holds what its recipe asks for, and each patched
// copy differs from its source in the one field it names.

#include "tovra/media_fixtures/fixtures.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mf = tovra::media_fixtures;

namespace {

// Answers one field of the first audio stream as ffprobe prints it with "nw=1:nk=1", that is the
// bare value with no section wrapper and no key, so it can be compared with plain text.
std::string stream_field(const std::filesystem::path& f, const std::string& field) {
    std::string v = mf::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                             "stream=" + field, "-of", "default=nw=1:nk=1", f.string()});
    // Strips every trailing line ending, so both "\n" and "\r\n" go; empty output stays empty.
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) {
        v.pop_back();
    }
    return v;
}

}  // namespace

TEST(MediaFixtures, FixturesHoldWhatTheirSpecAsks) {
    struct Case {
        mf::Recipe recipe;
        const char* layout;
        bool moov_first;
    };
    // The faststart recipe is the only case that expects "moov" ahead of "mdat"; the others keep
    // the default order, "mdat" first.
    const Case cases[] = {
        {{.rate = 48000, .channels = 2, .samples = 48000}, "stereo", false},
        {{.rate = 44100, .channels = 1, .samples = 22050, .layout = mf::Layout::faststart},
         "mono",
         true},
        {{.rate = 44100, .channels = 6, .samples = 4410}, "5.1", false},
    };
    for (const auto& c : cases) {
        const auto file = mf::make(c.recipe);
        SCOPED_TRACE(file.string());
        EXPECT_EQ(stream_field(file, "sample_rate"), std::to_string(c.recipe.rate));
        EXPECT_EQ(stream_field(file, "channel_layout"), c.layout);
        // The media timescale is expected to equal the sample rate; for example, 44100 gives
        // "1/44100".
        EXPECT_EQ(stream_field(file, "time_base"), "1/" + std::to_string(c.recipe.rate));
        const auto edit = mf::probe_edit(file);
        ASSERT_TRUE(edit);
        // The edit spans exactly the recipe's sample count, counted in samples because the
        // timescale is the rate.
        EXPECT_EQ(edit->duration, c.recipe.samples);
        EXPECT_GT(edit->media_time, 0);  // the encoder's priming

        const auto boxes = mf::top_level_boxes(file);
        // Each index ends as the position of the last box of that type among the top-level boxes.
        std::size_t moov = 0, mdat = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].type == "moov") {
                moov = i;
            } else if (boxes[i].type == "mdat") {
                mdat = i;
            }
        }
        EXPECT_EQ(moov < mdat, c.moov_first);
        EXPECT_EQ(mf::make(c.recipe), file);  // the second call finds it made
    }
    // A recipe without an edit list yields a file for which probe_edit answers empty.
    EXPECT_FALSE(mf::probe_edit(mf::make({.samples = 4410, .edit_list = false})));
}

TEST(MediaFixtures, PatchedCopiesChangeOneField) {
    const auto src = mf::make({.rate = 44100, .samples = 44100});
    // Only the edit's duration is patched; the test checks that media_time is still the source's.
    const auto longer = mf::with_edit_duration(src, 90000);
    ASSERT_TRUE(mf::probe_edit(longer));
    EXPECT_EQ(mf::probe_edit(longer)->duration, 90000u);
    EXPECT_EQ(mf::probe_edit(longer)->media_time, mf::probe_edit(src)->media_time);

    // The media timescale is set to half the rate, while the sample rate ffprobe reports from the
    // stream stays 44100.
    const auto slow = mf::with_media_timescale(src, 22050);
    EXPECT_EQ(stream_field(slow, "time_base"), "1/22050");
    EXPECT_EQ(stream_field(slow, "sample_rate"), "44100");

    const auto packets = mf::probe_packets(src);
    ASSERT_GT(packets.size(), 10u);
    // Neighbouring packets lie 1024 ticks apart, one packet's worth of samples at a timescale
    // equal to the rate.
    EXPECT_EQ(packets[1].pts - packets[0].pts, 1024);
    // The corruption happens in place: the size, the packet count and packet 10's byte position
    // all stay as in the source.
    const auto corrupt = mf::with_corrupt_packet(src, 10);
    EXPECT_EQ(std::filesystem::file_size(corrupt), std::filesystem::file_size(src));
    const auto after = mf::probe_packets(corrupt);
    ASSERT_EQ(after.size(), packets.size());
    EXPECT_EQ(after[10].pos, packets[10].pos);
}
