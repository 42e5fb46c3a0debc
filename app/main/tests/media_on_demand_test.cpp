// The media functions the executable links in place of FFmpeg: nothing of the library is mapped
// until the first call, which opens it and decodes as the library itself does.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tovra/media_fixtures/fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// A plain substring search of the process's mapping table, so a versioned file name matches its
// unversioned prefix.
bool mapped(const std::string& library) {
    std::ifstream in("/proc/self/maps");
    const std::string maps{std::istreambuf_iterator<char>(in), {}};
    return maps.find(library) != std::string::npos;
}

TEST(MediaOnDemand, OpensTheLibrariesOnFirstUseAndDecodesThroughThem) {
    const auto file = tovra::media_fixtures::make({.rate = 48000, .channels = 2, .samples = 4800});
    // Passes only if nothing earlier in this test process has already called a media function.
    ASSERT_FALSE(mapped("libavformat.so")) << "linked at start-up";
    ASSERT_FALSE(mapped("libavcodec.so")) << "linked at start-up";

    AVFormatContext* format = nullptr;
    // The first forwarded call opens all three libraries together, because library() initialises
    // its three statics on its first call, whichever library is asked for.
    ASSERT_EQ(avformat_open_input(&format, file.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(mapped("libavformat.so"));
    ASSERT_EQ(format->nb_streams, 1u);
    const AVCodecParameters* params = format->streams[0]->codecpar;
    EXPECT_EQ(params->sample_rate, 48000);

    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    ASSERT_NE(codec, nullptr);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_parameters_to_context(decoder, params), 0);
    ASSERT_EQ(avcodec_open2(decoder, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int frames = 0;
    while (av_read_frame(format, packet) == 0) {
        EXPECT_EQ(avcodec_send_packet(decoder, packet), 0);
        av_packet_unref(packet);
        while (avcodec_receive_frame(decoder, frame) == 0) {
            EXPECT_EQ(frame->nb_samples, 1024);
            ++frames;
            av_frame_unref(frame);
        }
    }
    // 4800 samples at 1024 per frame is 4.69 frames, so at least four full frames must come out.
    EXPECT_GE(frames, 4);  // 4800 frames of audio in frames of 1024

    char text[128] = {};
    // av_strerror also goes through a forwarder, into the util library.
    EXPECT_EQ(av_strerror(AVERROR_EOF, text, sizeof text), 0);
    EXPECT_STREQ(text, "End of file");

    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    // The close call nulls the caller's pointer, which shows the real function ran.
    EXPECT_EQ(format, nullptr);
}

}  // namespace
