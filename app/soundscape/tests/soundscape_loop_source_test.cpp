// The loop source against one plain decode of every packet of the same file (no seeking, no
// trimming), made here with FFmpeg: each pass must be frames [start, start + frames) of it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "soundscape/loop_info.hpp"
#include "soundscape/loop_source.hpp"
#include "tovra/media_fixtures/fixtures.hpp"
#include "tovra/test_support/temp_dir.hpp"

namespace {

// The error text, or "" on success.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

namespace mf = tovra::media_fixtures;
using tovra_app_lib::soundscape::LoopInfo;
using tovra_app_lib::soundscape::LoopSource;
namespace loop_info = tovra_app_lib::soundscape::loop_info;

// Every packet of the first audio stream decoded in file order, planar per channel, with the
// timestamps of the raw media and nothing trimmed. Packets the decoder refuses as invalid are
// counted and left out.
struct Reference {
    std::vector<std::vector<float>> channels;
    int invalid_packets = 0;
    std::size_t frames() const { return channels.at(0).size(); }
};

Reference reference_decode(const std::filesystem::path& file) {
    Reference ref;
    AVFormatContext* fmt = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "ignore_editlist", "1", 0);
    EXPECT_EQ(avformat_open_input(&fmt, file.c_str(), nullptr, &opts), 0);
    av_dict_free(&opts);
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar);
    dec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    EXPECT_EQ(avcodec_open2(dec, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            int r = avcodec_send_packet(dec, pkt);
            if (r == AVERROR_INVALIDDATA) {
                ++ref.invalid_packets;
            } else {
                EXPECT_EQ(r, 0);
                while (avcodec_receive_frame(dec, frame) == 0) {
                    const int ch = frame->ch_layout.nb_channels;
                    ref.channels.resize(static_cast<std::size_t>(ch));
                    for (int c = 0; c < ch; ++c) {
                        const auto* p = reinterpret_cast<const float*>(frame->extended_data[c]);
                        ref.channels[static_cast<std::size_t>(c)].insert(
                            ref.channels[static_cast<std::size_t>(c)].end(), p,
                            p + frame->nb_samples);
                    }
                }
            }
        }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return ref;
}

// Frames [from, to) of the reference as the source delivers them: left, then right (the left
// again for a mono track).
std::vector<float> stereo(const Reference& ref, std::size_t from, std::size_t to) {
    const auto& left = ref.channels.at(0);
    const auto& right = ref.channels.at(ref.channels.size() > 1 ? 1 : 0);
    std::vector<float> out;
    for (std::size_t i = from; i < to; ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
    }
    return out;
}

std::vector<float> read_frames(LoopSource& src, std::size_t frames, std::size_t per_read = 1024) {
    std::vector<float> out(frames * 2);
    for (std::size_t at = 0; at < frames; at += per_read) {
        const std::size_t n = std::min(per_read, frames - at);
        auto r = src.read(std::span<float>(out).subspan(2 * at, 2 * n));
        EXPECT_TRUE(r) << r.error();
        if (!r) {
            break;
        }
    }
    return out;
}

// Bit-for-bit equality, with the first differing frame in the message.
::testing::AssertionResult same_bits(const std::vector<float>& got,
                                     const std::vector<float>& want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
            return ::testing::AssertionFailure() << "frame " << i / 2 << " channel " << i % 2
                                                 << ": " << got[i] << " against " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

LoopSource open_loop(const std::filesystem::path& file, LoopInfo& info) {
    auto i = loop_info::read(file);
    EXPECT_TRUE(i) << i.error();
    info = *i;
    auto src = LoopSource::open(file, info.start, info.frames);
    EXPECT_TRUE(src) << src.error();
    return std::move(*src);
}

}  // namespace

TEST(LoopSource, EveryPassIsTheLoopOfTheReferenceDecode) {
    struct Case {
        mf::Recipe recipe;
    };
    // 1024-frame reads cross every seam mid-read (no loop here is a multiple of 1024): the end of
    // one pass and the start of the next arrive in the same read.
    const mf::Recipe recipes[] = {
        {.rate = 44100, .channels = 2, .samples = 44100},
        {.rate = 48000, .channels = 2, .samples = 30000, .layout = mf::Layout::faststart},
        {.rate = 44100, .channels = 1, .samples = 20000},  // doubled
        {.rate = 48000, .channels = 6, .samples = 15000},  // the first two
    };
    for (const auto& recipe : recipes) {
        const auto file = mf::make(recipe);
        SCOPED_TRACE(file.filename().string());
        const Reference ref = reference_decode(file);
        ASSERT_EQ(ref.channels.size(), recipe.channels);
        LoopInfo info;
        LoopSource src = open_loop(file, info);
        EXPECT_EQ(src.sample_rate(), recipe.rate);
        EXPECT_EQ(src.channels(), 2u);
        ASSERT_GE(ref.frames(), info.start + info.frames);

        const auto pass = stereo(ref, info.start, info.start + info.frames);
        const auto got = read_frames(src, 3 * info.frames);
        for (std::size_t p = 0; p < 3; ++p) {
            SCOPED_TRACE("pass " + std::to_string(p));
            const auto begin = got.begin() + static_cast<std::ptrdiff_t>(2 * p * info.frames);
            EXPECT_TRUE(
                same_bits({begin, begin + static_cast<std::ptrdiff_t>(2 * info.frames)}, pass));
        }
    }
}

TEST(LoopSource, ReadAcrossTheSeamJoinsEndToStart) {
    const auto file = mf::make({.rate = 44100, .samples = 44100});
    const Reference ref = reference_decode(file);
    LoopInfo info;
    LoopSource src = open_loop(file, info);
    (void)read_frames(src, info.frames - 100, 4096);
    const auto across = read_frames(src, 1024, 1024);  // one read
    auto want = stereo(ref, info.start + info.frames - 100, info.start + info.frames);
    const auto next = stereo(ref, info.start, info.start + 924);
    want.insert(want.end(), next.begin(), next.end());
    EXPECT_TRUE(same_bits(across, want));
}

TEST(LoopSource, FileShorterThanTheLoop) {
    const auto src_file = mf::make({.rate = 44100, .samples = 44100});
    const Reference ref = reference_decode(src_file);
    const auto start = static_cast<std::size_t>(loop_info::read(src_file)->start);

    // The edit runs 5000 frames past the media: each pass ends at the last decoded frame.
    const auto longer = mf::with_edit_duration(src_file, 44100 + 5000);
    LoopInfo info;
    LoopSource src = open_loop(longer, info);
    ASSERT_GT(info.start + info.frames, ref.frames());
    const auto pass = stereo(ref, start, ref.frames());
    const std::size_t pass_frames = ref.frames() - start;
    const auto got = read_frames(src, 2 * pass_frames + 10);
    EXPECT_TRUE(
        same_bits({got.begin(), got.begin() + static_cast<std::ptrdiff_t>(2 * pass_frames)}, pass));
    EXPECT_TRUE(same_bits({got.begin() + static_cast<std::ptrdiff_t>(2 * pass_frames),
                           got.begin() + static_cast<std::ptrdiff_t>(4 * pass_frames)},
                          pass));

    // A file that ends before the loop starts has nothing to play.
    auto empty = LoopSource::open(src_file, ref.frames() + 10, 1000);
    ASSERT_TRUE(empty) << empty.error();
    std::vector<float> buf(2048);
    EXPECT_EQ(error_of(empty->read(buf)), "no audio");
}

TEST(LoopSource, SeekLandsOnTheLoopFrame) {
    const auto file = mf::make({.rate = 44100, .samples = 44100});
    const Reference ref = reference_decode(file);
    LoopInfo info;
    LoopSource a = open_loop(file, info);
    LoopSource b = open_loop(file, info);
    ASSERT_TRUE(a.seek(info.frames + 10));
    ASSERT_TRUE(b.seek(10));
    EXPECT_TRUE(same_bits(read_frames(a, 5000), read_frames(b, 5000)));

    // Wherever it lands, the frames match the plain decode within a decoder's start-up error:
    // near the start (less than 2048 frames of pre-roll), mid-loop, and just before the seam.
    for (const std::uint64_t p :
         {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{20000}, info.frames - 50}) {
        SCOPED_TRACE("seek to " + std::to_string(p));
        ASSERT_TRUE(a.seek(p));
        const auto got = read_frames(a, 2000);
        std::vector<float> want;
        for (std::uint64_t i = 0; i < 2000; ++i) {
            const auto f = info.start + (p + i) % info.frames;
            const auto one = stereo(ref, f, f + 1);
            want.insert(want.end(), one.begin(), one.end());
        }
        float worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            worst = std::max(worst, std::abs(got[i] - want[i]));
        }
        EXPECT_LT(worst, 1e-4f);
    }
}

TEST(LoopSource, CorruptPacketIsSkipped) {
    const auto clean = mf::make({.rate = 44100, .samples = 44100});
    const auto file = mf::with_corrupt_packet(clean, 10);
    const Reference ref = reference_decode(file);
    ASSERT_EQ(ref.invalid_packets, 1);  // the fixture does break exactly one packet
    ASSERT_EQ(ref.frames() + 1024, reference_decode(clean).frames());

    // Its frames are missing from each pass and nothing stands in for them; the pass takes the
    // frames after it and wraps as usual.
    LoopInfo info;
    LoopSource src = open_loop(file, info);
    const std::size_t end = std::min<std::size_t>(ref.frames(), info.start + info.frames);
    const auto pass = stereo(ref, info.start, end);
    const std::size_t n = end - info.start;
    const auto got = read_frames(src, 3 * n);
    for (std::size_t p = 0; p < 3; ++p) {
        const auto begin = got.begin() + static_cast<std::ptrdiff_t>(2 * p * n);
        EXPECT_TRUE(same_bits({begin, begin + static_cast<std::ptrdiff_t>(2 * n)}, pass))
            << "pass " << p;
    }
}

TEST(LoopSource, BufferSizes) {
    const auto file = mf::make({.rate = 44100, .samples = 44100});
    const Reference ref = reference_decode(file);
    LoopInfo info;
    LoopSource src = open_loop(file, info);

    std::vector<float> one{42.0f};
    ASSERT_TRUE(src.read(one));
    EXPECT_EQ(one[0], 42.0f);

    std::vector<float> odd(2049, 42.0f);
    ASSERT_TRUE(src.read(odd));
    EXPECT_EQ(odd.back(), 42.0f);
    odd.pop_back();
    EXPECT_TRUE(same_bits(odd, stereo(ref, info.start, info.start + 1024)));
}

TEST(LoopSource, OpenFailures) {
    EXPECT_EQ(error_of(LoopSource::open("/nonexistent/a.m4a", 0, 1)),
              std::system_category().message(ENOENT));
    tovra::test_support::TempDir dir("loop-source");
    const auto text = dir.path / "not-media.m4a";
    tovra::test_support::write_file(text, "plain text, not a media file\n");
    EXPECT_FALSE(LoopSource::open(text, 0, 1));
}

namespace {

// Where a looped tone shows a gap or a click: a run of near-silence, or a step between samples
// larger than the tone itself makes.
std::string seam_defects(const std::vector<float>& interleaved, float max_tone_step) {
    int quiet = 0;
    for (std::size_t i = 0; i + 2 < interleaved.size(); i += 2) {
        const float step = std::abs(interleaved[i + 2] - interleaved[i]);
        if (step > max_tone_step) {
            return "a step of " + std::to_string(step) + " at frame " + std::to_string(i / 2);
        }
        quiet = std::abs(interleaved[i]) < 0.01f ? quiet + 1 : 0;
        if (quiet >= 4) {
            return "a silent run at frame " + std::to_string(i / 2);
        }
    }
    return "";
}

}  // namespace

TEST(LoopSource, ToneLoopsWithoutGapOrClick) {
    // 441 Hz at 44.1 kHz: a period of 100 frames, 441 of them in the loop. At the encoder's
    // default rate its first frame strays by most of the amplitude (a start-up artefact of
    // ffmpeg's encoder, the same in every pass); 320 kbit/s keeps it close to the tone.
    const mf::Recipe recipe{
        .rate = 44100, .channels = 2, .samples = 44100, .amplitude = 0.5, .bitrate_kbps = 320};
    const auto file = mf::make(recipe);
    LoopInfo info;
    LoopSource src = open_loop(file, info);
    const auto ten_seams = read_frames(src, 10 * info.frames + 1000);
    const float tone_step = 0.5f * 2 * std::sin(static_cast<float>(M_PI) / 100);
    // The encoder's own error moves a step by a few thousandths; a gap or a misplaced seam by
    // a large part of the amplitude.
    const float tolerance = 0.01f;
    EXPECT_EQ(seam_defects(ten_seams, tone_step + tolerance), "");

    // The same check sees the gap when the whole decoded stream loops, priming and padding in.
    const Reference ref = reference_decode(file);
    std::vector<float> naive;
    for (int i = 0; i < 10; ++i) {
        const auto all = stereo(ref, 0, ref.frames());
        naive.insert(naive.end(), all.begin(), all.end());
    }
    EXPECT_NE(seam_defects(naive, tone_step + tolerance), "");
}
